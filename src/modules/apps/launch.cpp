/*
 * Turns a launch payload into a running container, and pulls images for such containers. A launch
 * reads and checks the payload, makes the data folder on the blocking pool, builds the engine's
 * JSON body, sees that the network exists, then creates and starts the container. The folder comes
 * before the body because the bind mount needs its resolved path. A pull reads the engine's
 * progress stream to its end before it marks the image as used and publishes the inventory.
 * Nothing is kept between commands.
 */
#include "modules/apps/launch.hpp"

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "host/host_path_policy.hpp"
#include "workloads/docker_cli.hpp"
#include "modules/apps/rules.hpp"
#include "workloads/docker_session.hpp"
#include "registry/image_inventory.hpp"
#include "registry/image_reference.hpp"
#include "node/manifest.hpp"
#include "workloads/image_use.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace gpuz::modules::apps {

namespace fs = std::filesystem;
using json::Need;
using json::Node;
using Status = Result<void, json::ReadError>;

namespace {

// Compared exactly with the payload's text, which then goes to the engine unchanged. "on-failure"
// is sent with no retry count, since the payload has no field for one.
constexpr std::array<std::string_view, 4> kRestartPolicies = {"unless-stopped", "always", "on-failure", "no"};

// Opens one directory below dirfd and refuses a symbolic link as the last component. A failure
// gives a negative descriptor and leaves the cause in errno, so the caller has to save errno
// before its next system call.
int open_dir_at(int dirfd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A refused bind source: a path that cannot be resolved for another cause than
// its absence is the worker's own fault; every other refusal is the payload's.
ModuleError map_bind_source_error(const workloads::appcontainer::BindSourceError& e) {
  std::string text = workloads::appcontainer::bind_source_error_text(e);
  if (const auto* u = std::get_if<workloads::appcontainer::BindSourceUnresolvable>(&e)) {
    // The error carries its cause as text, so absence is recognised by comparing with the message
    // the standard library gives for ENOENT.
    if (u->error != std::make_error_code(std::errc::no_such_file_or_directory).message()) {
      return ModuleError::internal(std::move(text));
    }
  }
  return ModuleError::failed(std::move(text));
}

}  // namespace

// Reads types and presence only; launch_app applies the rules on the values. The reader callback
// gets a field's position in the spec, so the spec's order and the switch cases must change
// together: "dataSubdir" is entry 6 and lands in case 6.
Result<LaunchPayload, ModuleError> read_launch_payload(const Json& payload) {
  static const json::RecordSpec spec{"struct LaunchPayload",
                                     {{"name", Need::Required},
                                      {"image", Need::Required},
                                      {"hostPort", Need::Optional},
                                      {"containerPort", Need::Optional},
                                      {"network", Need::Optional},
                                      {"networkAlias", Need::Optional},
                                      {"dataSubdir", Need::Required},
                                      {"containerDataPath", Need::Required},
                                      {"env", Need::Required},
                                      {"extraHosts", Need::Required},
                                      {"restartPolicy", Need::Required},
                                      {"command", Need::Optional}}};
  LaunchPayload p;
  auto r = read_payload(payload, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(p.name, json::read_string(v));
      case 1: return json::into(p.image, json::read_string(v));
      case 2: return json::into(p.host_port, json::read_optional(v, json::read_u16));
      case 3: return json::into(p.container_port, json::read_optional(v, json::read_u16));
      case 4: return json::into(p.network, json::read_optional(v, json::read_string));
      case 5: return json::into(p.network_alias, json::read_optional(v, json::read_string));
      case 6: return json::into(p.data_subdir, json::read_string(v));
      case 7: return json::into(p.container_data_path, json::read_string(v));
      case 8: return json::into(p.env, json::read_map(v, json::read_string));
      case 9: return json::into(p.extra_hosts, json::read_list(v, json::read_string));
      case 10: return json::into(p.restart_policy, json::read_string(v));
      // Position 11, "command". An absent command stays unset, which app_container_spec tells
      // apart from an empty list: only a set one is written as "Cmd".
      default: {
        auto list = [](const Node& n) { return json::read_list(n, json::read_string); };
        return json::into(p.command, json::read_optional(v, list));
      }
    }
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}

// Walks down from the apps root holding an open descriptor for the folder reached so far, so each
// open or mkdir is relative to a folder already checked, not to a path that may have changed. The
// subfolder text must already have passed check_app_data_subdir, because its prefix is cut off
// here without another look.
Result<std::string, ModuleError> prepare_app_data_dir(const std::string& data_root, const std::string& data_subdir) {
  const std::string dir = (fs::path(data_root) / data_subdir).string();
  const fs::path apps = apps_root(data_root);
  auto cannot_create = [&](int e) { return Err{ModuleError::failed(fmt::format("cannot create {}: {}", dir, errno_text(e)))}; };
  // The data root and its apps folder are the operator's; only what lies below
  // the apps folder may have been written by an application.
  std::error_code ec;
  fs::create_directories(apps, ec);
  // An error counts only if there is still no directory at that path afterwards.
  if (ec && !fs::is_directory(apps)) return Err{ModuleError::failed(fmt::format("cannot create {}: {}", dir, ec.message()))};
  char buf[PATH_MAX];
  // The operator may have put links in the data root. Resolving them once gives the real prefix
  // against which link targets found further down are compared.
  if (::realpath(apps.c_str(), buf) == nullptr) return cannot_create(errno);
  const std::string apps_real(buf);
  UniqueFd at(open_dir_at(AT_FDCWD, apps_real.c_str()));
  if (!at) return cannot_create(errno);
  std::string current = apps_real;
  // dataSubdir is "apps/" followed by canonical components.
  std::string_view rest = std::string_view(data_subdir).substr(kAppsDirPrefix.size());
  // For "apps/chat/data" the rest is "chat/data": the first round opens "chat", the second "data",
  // and then the rest is empty and the loop ends.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    int fd = open_dir_at(at.get(), name.c_str());
    int err = fd < 0 ? errno : 0;
    // Opening comes first, and mkdir follows only when the name is absent. EEXIST is accepted
    // because a concurrent launch may have made the folder in between; the second open then
    // applies the same no-link rule to whatever is there now.
    if (fd < 0 && err == ENOENT) {
      if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return cannot_create(errno);
      fd = open_dir_at(at.get(), name.c_str());
      err = fd < 0 ? errno : 0;
    }
    std::string next_path = current + "/" + name;
    // Either error can mean a link, but ENOTDIR also comes from a plain file. The fstatat call
    // looks at the entry itself, so anything other than a link is reported with the original
    // error.
    if (fd < 0 && (err == ELOOP || err == ENOTDIR)) {
      struct stat st{};
      if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return cannot_create(err);
      }
      // A link is followed only when where it leads stays inside the apps root.
      if (::realpath(next_path.c_str(), buf) == nullptr) return cannot_create(errno);
      // From here on the canonical path stands for this component, so later components are
      // appended to the link's real location and not to the link's name.
      next_path = buf;
      if (!canonical_path_starts_with(apps_real, next_path)) {
        return Err{ModuleError::failed(
            fmt::format("refusing to bind {}: it resolves outside {}", next_path, apps.string()))};
      }
      fd = open_dir_at(AT_FDCWD, next_path.c_str());
      err = fd < 0 ? errno : 0;
    }
    if (fd < 0) return cannot_create(err);
    // Moves the walk one level down; the next component is opened relative to this folder.
    at = UniqueFd(fd);
    current = std::move(next_path);
  }
  // Only the last folder gets 0700. Folders made on the way keep the mkdir mode as cut by the
  // process umask.
  if (::fchmod(at.get(), 0700) != 0) {
    return Err{ModuleError::failed(fmt::format("cannot secure {}: {}", dir, errno_text(errno)))};
  }
  at.reset();
  // The engine gets a path and not the descriptor, so the path is resolved afresh and held against
  // the apps root once more before it is returned.
  auto resolved = workloads::appcontainer::resolve_host_path(dir);
  if (!resolved) return Err{map_bind_source_error(resolved.error())};
  if (!path_within_roots(*resolved, {apps})) {
    return Err{ModuleError::failed(fmt::format("refusing to bind {}: it resolves outside {}", *resolved, apps.string()))};
  }
  return std::move(resolved).value();
}

// Optional parts are left out of the body when the payload lacks them, so without a command the
// image's own one applies. Environment entries come from a sorted map, which gives equal payloads
// the same list order.
Json app_container_spec(const LaunchPayload& p, const std::string& data_dir) {
  Json spec = Json::object();
  spec["Image"] = p.image;
  if (p.command) spec["Cmd"] = *p.command;
  Json env = Json::array();
  for (const auto& [k, v] : p.env) env.push_back(fmt::format("{}={}", k, v));
  spec["Env"] = std::move(env);
  Json host = Json::object();
  // Container port 8080 with host port 18080 gives the key "8080/tcp" under both ExposedPorts and
  // PortBindings, the latter with HostPort "18080" as text, as the engine's API wants it. Without
  // a container port there is no key to bind to, so a host port alone has no effect.
  if (p.container_port) {
    const std::string key = fmt::format("{}/tcp", *p.container_port);
    spec["ExposedPorts"] = Json::object({{key, Json::object()}});
    if (p.host_port) {
      Json binding = Json::object();
      binding["HostIp"] = "0.0.0.0";
      binding["HostPort"] = std::to_string(*p.host_port);
      host["PortBindings"] = Json::object({{key, Json::array({binding})}});
    }
  }
  // A structured mount, not a "source:target" text: the engine cuts such a text at
  // every ":", so no part of either path may ever be read as a separator.
  Json mount = Json::object();
  mount["Type"] = "bind";
  mount["Source"] = data_dir;
  mount["Target"] = p.container_data_path;
  mount["ReadOnly"] = false;
  host["Mounts"] = Json::array({std::move(mount)});
  host["RestartPolicy"] = Json::object({{"Name", p.restart_policy}});
  // Log rotation bounds the disk use of a container's output: three files of at most 10 MB each,
  // so about 30 MB.
  host["LogConfig"] = Json::object({{"Type", "json-file"}, {"Config", Json::object({{"max-size", "10m"}, {"max-file", "3"}})}});
  if (!p.extra_hosts.empty()) host["ExtraHosts"] = p.extra_hosts;
  if (p.network) host["NetworkMode"] = *p.network;
  spec["HostConfig"] = std::move(host);
  // The endpoint's key must be the same name as NetworkMode above, as this entry carries the
  // settings for that very network. An alias without a network is not used.
  if (p.network) {
    Json endpoint = Json::object();
    if (p.network_alias) endpoint["Aliases"] = Json::array({*p.network_alias});
    spec["NetworkingConfig"] = Json::object({{"EndpointsConfig", Json::object({{*p.network, std::move(endpoint)}})}});
  }
  return spec;
}

// Only the name differs from one companion network to another; all other fields are fixed here.
Json companion_network_spec(const std::string& name) {
  Json n = Json::object();
  n["Name"] = name;
  n["CheckDuplicate"] = false;
  n["Driver"] = "";
  n["Internal"] = false;
  n["Attachable"] = false;
  n["Ingress"] = false;
  n["IPAM"] = Json::object();
  n["EnableIPv6"] = false;
  n["Options"] = Json::object();
  n["Labels"] = Json::object();
  return n;
}

// A failure after the folder is made leaves the folder in place, and a network created here also
// stays when the container cannot be created or started. A repeated launch finds both and uses
// them again.
awaitable<ModuleResult> launch_app(Json payload, const ModuleContext& ctx) {
  auto read = read_launch_payload(payload);
  if (!read) co_return Err{std::move(read).error()};
  LaunchPayload p = std::move(read).value();
  if (auto r = check_app_name(p.name); !r) co_return Err{std::move(r).error()};
  if (auto r = check_app_data_subdir(p.data_subdir); !r) co_return Err{std::move(r).error()};
  // Trimming serves this test only; the path goes into the mount as it was sent.
  if (trim_unicode_space(p.container_data_path).empty()) {
    co_return Err{ModuleError::bad_payload("containerDataPath is required")};
  }
  if (auto r = check_mount_path_text(p.data_subdir, "dataSubdir"); !r) co_return Err{std::move(r).error()};
  if (auto r = check_mount_path_text(p.container_data_path, "containerDataPath"); !r) {
    co_return Err{std::move(r).error()};
  }
  if (std::find(kRestartPolicies.begin(), kRestartPolicies.end(), p.restart_policy) == kRestartPolicies.end()) {
    co_return Err{ModuleError::bad_payload(fmt::format("unsupported restartPolicy {}", quoted_literal(p.restart_policy)))};
  }
  // Manifest and folder work can block on the file system, so it runs off the coroutine's thread.
  // The lambda owns copies of both strings and returns a ModuleError, which keeps the difference
  // between internal and failed causes that map_bind_source_error makes.
  auto prepare = [manifest_path = ctx.config.paths.manifest_path,
                  subdir = p.data_subdir]() -> Result<std::string, ModuleError> {
    auto m = read_node_manifest(manifest_path);
    if (!m) return Err{ModuleError::failed(std::move(m).error())};
    const std::string root = trimmed_data_root(m->dataRoot);
    if (root.empty()) {
      return Err{ModuleError::failed("the node manifest declares no dataRoot — cannot place the app's data")};
    }
    return prepare_app_data_dir(root, subdir);
  };
  auto dir = co_await blocking(std::move(prepare));
  if (!dir) co_return Err{std::move(dir).error()};
  Json spec = app_container_spec(p, *dir);
  auto client = workloads::connect_docker_socket();
  if (!client) co_return Err{std::move(client).error()};
  const DockerClient& docker = **client;
  if (p.network) {
    if (auto r = check_app_name(*p.network); !r) co_return Err{std::move(r).error()};
    // A network that already has this name is used as it is; its settings are not compared with
    // companion_network_spec.
    if (!co_await network_exists(docker, *p.network)) {
      auto created = co_await docker.create_network(companion_network_spec(*p.network));
      // Another launch may have made the same network meanwhile.
      if (!created && !co_await network_exists(docker, *p.network)) {
        co_return Err{ModuleError::failed(fmt::format("cannot create the network {}: {}", *p.network, created.error()))};
      }
    }
  }
  auto id = co_await docker.create_container(p.name, std::move(spec));
  if (!id) co_return Err{ModuleError::failed(fmt::format("create_container: {}", id.error()))};
  // The engine binds host ports at start and not at create, so a port conflict shows up here. The
  // new container is removed by force first, because it would otherwise keep the name and block
  // the next launch.
  if (auto started = co_await docker.start_container(*id); !started) {
    (void)co_await docker.remove_container(*id, true);
    // The conflict is known only by the engine's wording, so two phrases are looked for regardless
    // of case. Any other text is passed on under "start_container".
    const std::string lower = ascii_lower(started.error());
    if (lower.find("address already in use") != std::string::npos ||
        lower.find("port is already allocated") != std::string::npos) {
      co_return Err{ModuleError::failed(fmt::format("host port {} is already in use", p.host_port.value_or(0)))};
    }
    co_return Err{ModuleError::failed(fmt::format("start_container: {}", started.error()))};
  }
  Json answer = Json::object();
  answer["containerId"] = *id;
  co_return answer;
}

// The image name is trimmed before anything else, so the pull, the use marker and the error texts
// all carry the same reference.
awaitable<ModuleResult> pull_app_image(Json payload, const ModuleContext& ctx) {
  static const json::RecordSpec spec{"struct PullPayload", {{"image", Need::Required}}};
  std::string image;
  auto read = read_payload(payload, spec, [&](std::size_t, const Node& v) -> Status {
    return json::into(image, json::read_string(v));
  });
  if (!read) co_return Err{std::move(read).error()};
  image = std::string(trim_unicode_space(image));
  if (image.empty()) co_return Err{ModuleError::bad_payload("image is required")};
  auto client = workloads::connect_docker_socket();
  if (!client) co_return Err{std::move(client).error()};
  const PullOptions options = pull_options_for_reference(image);
  auto failed = [&](const std::string& why) { return Err{ModuleError::failed(fmt::format("pull {}: {}", image, why))}; };
  // Getting the stream means only that the pull has begun. A failure can still arrive as an item
  // of the stream, which is why each one is checked in the loop below.
  auto stream = co_await (*client)->pull_image(options.from_image, options.tag);
  if (!stream) co_return failed(stream.error());
  // The engine ends the stream when the pull is over; its items are dropped.
  for (;;) {
    auto item = co_await next_pull_progress(**stream);
    if (!item) co_return failed(item.error());
    if (!*item) break;
  }
  // Reached only when the stream ended without an error, so a failed pull neither marks the image
  // as used nor publishes an inventory. The marker is a file operation and goes to the blocking
  // pool.
  auto touch = [dir = ctx.config.paths.runtime_dir, image] { touch_image_use_marker(dir, image); };
  co_await blocking(std::move(touch));
  co_await publish_image_inventory(ctx);
  Json answer = Json::object();
  answer["ok"] = true;
  co_return answer;
}

}  // namespace gpuz::modules::apps
