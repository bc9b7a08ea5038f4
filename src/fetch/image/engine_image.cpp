/*
 * Resolves an image reference to something the engine can run, trying the cheapest answer first:
 * the name itself, a recorded alias, a LAN pull, then an upstream pull. Staging carries one pull
 * attempt, with its copied environment and optional progress reporter shared by both pull routes.
 * A LAN pull goes through a temporary registry name, which is swapped for the canonical tag once
 * the image id is known. LAN errors are collected rather than returned, so they surface only when
 * the upstream pull fails too. Callers must run the returned string, which may be an id instead of
 * the name they passed.
 */
#include "fetch/image/engine_image.hpp"

#include "base/text/ascii.hpp"
#include "base/text/hex.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "identity.hpp"
#include "workloads/image_use.hpp"
#include "module.hpp"
#include "workloads/docker_session.hpp"
#include "registry/image_inventory.hpp"
#include "registry/image_reference.hpp"
#include "fetch/image/records.hpp"
#include "fetch/peer/grant.hpp"
#include "fetch/progress_errors.hpp"

#include <fmt/format.h>

namespace gpuz::fetch {

namespace {

constexpr std::string_view kEngineImageLog = "gpu_zorvane_worker::staging::image";
constexpr std::string_view kLanPhase = "pulling from LAN image registry";
constexpr std::string_view kUpstreamPhase = "pulling from registry";
constexpr std::string_view kDigestTag = "gpuz-digest";
constexpr std::string_view kRegistryUser = "registry";

// The engine's answer to a refused registry credential.
bool is_unauthorized(std::string_view failure) {
  // The engine gives only text, so either the status number or the word counts. The word is
  // matched in lower case, so "Unauthorized" and "unauthorized" both match.
  return failure.find("401") != std::string_view::npos ||
         ascii_lower(failure).find("unauthorized") != std::string_view::npos;
}

// The engine's id of an inspected image; empty when it names none.
std::string image_id_of(const Json& inspection) {
  // A missing key and a value that is not a string both give the empty id, which from_lan turns
  // into an error.
  auto it = inspection.find("Id");
  if (it == inspection.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Both pull and from_lan are coroutines that read these fields through this, so the object must
// outlive them; stage_engine_image_with keeps it in its own frame while it awaits.
struct Staging {
  EngineImageStaging env;
  std::string image;
  // Set only when the staging has an operation id; without it phases are reported through
  // report_staging_activity and per-item pull progress is dropped.
  std::optional<ActivityReporter> reporter;

  void announce(std::string_view phase) const {
    if (reporter) {
      begin_activity_phase(*reporter, phase);
    } else {
      report_staging_activity(env.outbound, env.node_id, "pulling_image", phase, "", image, std::nullopt);
    }
  }

  // Pulls `ref` to the end of its progress stream. The failure is the engine's
  // own text, unprefixed, so that the caller can tell a refused credential.
  awaitable<Result<void, std::string>> pull(std::string ref, std::optional<std::string> auth) const {
    // The engine takes the image and its tag as separate arguments, so the one reference string is
    // split first.
    const PullOptions options = pull_options_for_reference(ref);
    auto stream = co_await env.docker->pull_image(options.from_image, options.tag, std::move(auth));
    if (!stream) co_return Err{std::move(stream).error()};
    for (;;) {
      // Two levels to check: a failed result is a broken pull, while a successful result holding
      // no item is the normal end of the stream. Returning before that end would report an image
      // as pulled while layers may still be arriving.
      auto item = co_await next_pull_progress(**stream);
      if (!item) co_return Err{std::move(item).error()};
      if (!*item) co_return Result<void, std::string>{};
      if (reporter) report_pull_progress(*reporter, pull_progress_text(**item));
    }
  }

  // Steps through the LAN registry; the image id on success.
  awaitable<Result<std::string, std::string>> from_lan(const LanRegistrySource& source) const {
    announce(kLanPhase);
    // The host becomes a folder name under the certificate base and the front of an image
    // reference, so path separators are refused before either is built. The explicit length 3
    // keeps the NUL in the set; without it the view would end before that character.
    if (source.host.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      co_return Err{std::string("invalid registry host")};
    // The path is captured by value, so the job handed to blocking carries its own copy.
    auto load = [dir = env.identity_dir] { return load_worker_identity(dir); };
    auto identity = co_await blocking(std::move(load));
    if (!identity) co_return Err{fmt::format("load worker identity: {}", identity.error().message())};
    const std::string address = lan_registry_address(source.host, source.port);
    auto install = [base = env.certs_base, address, id = *identity] {
      return install_registry_certificates(base, address, id.ca_pem, id.cert_pem, id.key_pem);
    };
    // The certificates must be in place before the pull, because the engine looks them up by
    // registry address when it connects. The same address string names the folder and starts the
    // reference, so the two cannot differ.
    auto installed = co_await blocking(std::move(install));
    if (!installed) co_return Err{std::move(installed).error()};
    const ImageReference parsed = parse_image_reference(image);
    auto repository = lan_repository(parsed.repository);
    if (!repository) co_return Err{std::string("image repository is too long for the LAN registry encoding")};
    // A digest is joined with "@" and a tag with ":". Only the repository part is encoded; the tag
    // or digest is passed on as parsed.
    const std::string lan_ref = parsed.is_digest ? fmt::format("{}/{}@{}", address, *repository, parsed.reference)
                                                 : fmt::format("{}/{}:{}", address, *repository, parsed.reference);
    std::string auth = registry_auth_header(kRegistryUser, source.grant);
    auto pulled = co_await pull(lan_ref, auth);
    // Only a refused credential earns a second try, and only one. Any other failure, or a second
    // refusal, drops to the shared error below and lets the caller go upstream.
    if (!pulled && is_unauthorized(pulled.error())) {
      PeerGrantHolder holder(source.serving_node_id, "registry", std::nullopt, std::nullopt, source.grant);
      auto fresh = co_await request_grant_refresh(holder, env.node_id, env.outbound, source.grant,
                                                  env.grant_refresh_timeout);
      if (!fresh) co_return Err{std::move(fresh).error()};
      auth = registry_auth_header(kRegistryUser, *fresh);
      pulled = co_await pull(lan_ref, auth);
    }
    if (!pulled) co_return Err{fmt::format("pull {}: {}", lan_ref, pulled.error())};
    // The image is known only by its LAN name at this point, so its id has to be read before that
    // name is removed.
    auto inspected = co_await env.docker->inspect_image(lan_ref);
    if (!inspected) co_return Err{fmt::format("inspect pulled LAN image: {}", inspected.error())};
    std::string id = image_id_of(*inspected);
    // The id is both the return value and what the alias records, so an image without one cannot
    // count as staged.
    if (id.empty()) co_return Err{std::string("pulled LAN image has no immutable id")};
    const CanonicalTag canonical = canonical_tag(image);
    // The canonical tag is added before the LAN name is removed. In the other order the engine
    // could delete the image along with its last name.
    auto tagged = co_await env.docker->tag_image(lan_ref, canonical.repository, canonical.tag);
    if (!tagged) co_return Err{fmt::format("tag canonical image: {}", tagged.error())};
    // Only the LAN name goes; the image stays under its canonical name.
    (void)co_await env.docker->remove_image(lan_ref);
    // The result of the removal is ignored: a leftover LAN name does not change the id.
    co_return id;
  }
};

}  // namespace

std::string lan_registry_address(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<std::string> lan_repository(std::string_view normalized_repository) {
  // Each byte becomes two hex digits, so "ab" gives "gpuz/6162". The prefix takes 5 of the 255
  // characters, which leaves room for a repository of at most 125 bytes.
  std::string out = "gpuz/" + lower_hex(normalized_repository);
  if (out.size() > kLanRepositoryLimit) return std::nullopt;
  return out;
}

CanonicalTag canonical_tag(std::string_view image) {
  const ImageReference parsed = parse_image_reference(image);
  if (!parsed.is_digest) return {parsed.repository, parsed.reference};
  // The digest has a colon of its own, so it is cut off before the search for a tag.
  const std::string_view name = image.substr(0, image.rfind('@'));
  const auto slash = name.rfind('/');
  const auto colon = name.rfind(':');
  std::string tag;
  // A colon before the last slash belongs to a registry port. "host:5000/app@sha256:..." therefore
  // has no tag and gets the fallback, while "host:5000/app:v1@sha256:..." keeps "v1".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash))
    tag = std::string(name.substr(colon + 1));
  // An empty tag is no name the engine takes.
  if (tag.empty()) tag = std::string(kDigestTag);
  return {parsed.repository, std::move(tag)};
}

std::string pull_progress_text(const DockerPullItem& item) {
  std::string out;
  for (const char* key : {"status", "id", "progress"}) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) continue;
    // The separator goes in only after some text, so skipped fields leave no stray dot: a status
    // and a progress without an id give one separator.
    if (!out.empty()) out += " \u00b7 ";
    out += text;
  }
  if (out.empty()) out = "pulling image layers";
  return out;
}

void report_pull_progress(const ActivityReporter& reporter, std::string_view text) {
  note_activity_phase(reporter, text);
}

awaitable<Result<std::string, std::string>> stage_engine_image_with(EngineImageStaging env, std::string image,
                                                                   std::optional<LanRegistrySource> source,
                                                                   std::optional<std::string> operation_id) {
  using R = Result<std::string, std::string>;
  // Runs before the first lookup, so the use is marked even when the image is already present and
  // the function returns early.
  auto touch = [dir = env.runtime_dir, image] { touch_image_use_marker(dir, image); };
  co_await blocking(std::move(touch));
  auto present = co_await env.docker->inspect_image(image);
  if (present) co_return R(image);

  auto read_alias = [dir = env.runtime_dir, image] { return read_image_alias(dir, image); };
  auto alias = co_await blocking(std::move(read_alias));
  if (alias) {
    // The record may outlive the image, so the engine is asked for the id before it is trusted. If
    // it no longer has it, the staging goes on to pull.
    auto aliased = co_await env.docker->inspect_image(alias->image_id);
    if (aliased) co_return R(alias->image_id);
  }

  // The environment is copied, not moved, since the code below still uses it for the alias, the
  // inventory and the engine.
  Staging staging{env, image, std::nullopt};
  if (operation_id)
    staging.reporter = new_activity_progress(env.node_id, env.outbound, *operation_id, "image", image);
  std::vector<std::string> failures;
  if (source) {
    auto lan = co_await staging.from_lan(*source);
    if (lan) {
      ImageAlias record{image, *lan};
      auto write = [dir = env.runtime_dir, record] { return write_image_alias(dir, record); };
      auto written = co_await blocking(std::move(write));
      // The image is already usable here, so a failed write is only logged. The cost is that a
      // later staging cannot find the image through the alias.
      if (!written) log::warn(kEngineImageLog, "could not persist LAN image alias", {{"image", image}, {"error", written.error()}});
      co_await publish_image_inventory_from(*env.docker, env.node_id, env.outbound);
      // Returns the id, not the name, because a reference with a digest may not resolve locally
      // after a LAN pull that only added a tag.
      co_return R(std::move(lan).value());
    }
    log::warn(kEngineImageLog, "LAN image pull failed; falling back upstream", {{"image", image}, {"error", lan.error()}});
    failures.push_back(fmt::format("LAN registry: {}", lan.error()));
  }

  staging.announce(kUpstreamPhase);
  // No credential goes along: the grant belongs to the LAN registry alone.
  auto upstream = co_await staging.pull(image, std::nullopt);
  if (upstream) {
    co_await publish_image_inventory_from(*env.docker, env.node_id, env.outbound);
    co_return R(image);
  }
  failures.push_back(fmt::format("upstream registry: pull {}: {}", image, upstream.error()));
  std::string joined;
  // With both routes failed the text reads "LAN registry: ...; upstream registry: pull ...", in
  // the order they were tried; without a LAN source only the second part appears.
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
  co_return Err{fmt::format("All engine image sources failed for {}: {}", image, joined)};
}

awaitable<Result<std::string, std::string>> stage_engine_image(const ModuleContext& ctx, std::string image,
                                                              std::optional<LanRegistrySource> source,
                                                              std::optional<std::string> operation_id) {
  // Connects anew for each call, and a failure ends the staging before any source is tried.
  auto client = workloads::connect_docker_socket();
  if (!client) co_return Err{client.error().text()};
  EngineImageStaging env;
  env.docker = std::move(client).value();
  env.node_id = ctx.worker_id;
  env.outbound = ctx.outbound;
  env.runtime_dir = ctx.config.paths.runtime_dir;
  env.identity_dir = ctx.config.paths.identity_dir;
  env.certs_base = docker_certs_base();
  co_return co_await stage_engine_image_with(std::move(env), std::move(image), std::move(source),
                                             std::move(operation_id));
}

}  // namespace gpuz::fetch
