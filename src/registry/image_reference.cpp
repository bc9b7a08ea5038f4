/*
 * Splits image names into repository and reference by the positions of "@", ":" and "/" alone,
 * without asking a registry. Both branches of the parser pass the repository through
 * normalize_repository, and pull_options_for_reference then shapes the parsed result for the
 * engine.
 */
#include "registry/image_reference.hpp"

namespace gpuz {

ImageReference parse_image_reference(std::string_view name) {
  ImageReference out;
  // The digest form is looked for first because a digest holds a colon itself: "app@sha256:ab"
  // would otherwise split into "app@sha256" and "ab".
  if (const auto at = name.rfind('@'); at != std::string_view::npos) {
    std::string_view repo = name.substr(0, at);
    const auto colon = repo.rfind(':');
    const auto slash = repo.rfind('/');
    // A tag written together with a digest is dropped; a colon before the last
    // "/" belongs to a registry port.
    if (colon != std::string_view::npos &&
        (slash == std::string_view::npos ? colon != 0 : colon > slash)) {
      repo = repo.substr(0, colon);
    }
    out.repository = normalize_repository(repo);
    out.reference = std::string(name.substr(at + 1));
    out.is_digest = true;
    return out;
  }
  const auto colon = name.rfind(':');
  const auto slash = name.rfind('/');
  // In "host:5000/app" the last colon stands before the slash, so it is a port and the tag becomes
  // "latest"; "app:2" splits at its colon.
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) {
    out.repository = normalize_repository(name);
    out.reference = std::string(kDefaultImageTag);
    return out;
  }
  out.repository = normalize_repository(name.substr(0, colon));
  out.reference = std::string(name.substr(colon + 1));
  return out;
}

std::string normalize_repository(std::string_view repository) {
  const auto slash = repository.find('/');
  // Without a slash this is the whole text. "ubuntu" becomes "docker.io/library/ubuntu",
  // "team/engine" becomes "docker.io/team/engine".
  const std::string_view first = repository.substr(0, slash);
  if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") return std::string(repository);
  std::string out(kDefaultRegistryHost);
  out += slash == std::string_view::npos ? "/library/" : "/";
  out += repository;
  return out;
}

bool is_tagged_image_ref(std::string_view repo_tag) { return repo_tag != "<none>:<none>"; }

PullOptions pull_options_for_reference(std::string_view image) {
  ImageReference r = parse_image_reference(image);
  if (r.is_digest) return PullOptions{r.repository + "@" + r.reference, ""};
  return PullOptions{std::move(r.repository), std::move(r.reference)};
}

}  // namespace gpuz
