// Image references as the controller and operators write them ("ubuntu",
// "team/engine:2.1", "myregistry:5000/team/engine@sha256:..."), turned into a
// repository that always names its registry and a tag or a digest. Every pull the
// worker asks of the engine takes its parameters from here.
#pragma once

#include <string>
#include <string_view>

namespace gpuz {

// The registry the engine itself assumes for names without one.
inline constexpr std::string_view kDefaultRegistryHost = "docker.io";
inline constexpr std::string_view kDefaultImageTag = "latest";

struct ImageReference {
  std::string repository;  // always with a registry component
  std::string reference;   // the tag, or the digest (as written) when is_digest
  bool is_digest = false;
};

// Never fails: any text yields a repository and a reference. The text is not
// trimmed, lower-cased or validated; the engine refuses what it cannot use.
ImageReference parse_image_reference(std::string_view name);

// The repository with its registry: unchanged when its first component names a
// registry (holds "." or ":", or is "localhost"), else under the default registry
// ("library/" in front of a single component).
std::string normalize_repository(std::string_view repository);

// False exactly for the engine's untagged marker "<none>:<none>".
bool is_tagged_image_ref(std::string_view repo_tag);

// The engine's pull parameters: "{repository}@{digest}" with an empty tag for a
// digest reference, else the repository and the tag.
struct PullOptions {
  std::string from_image;
  std::string tag;
};
PullOptions pull_options_for_reference(std::string_view image);

}  // namespace gpuz
