/*
 * Replaces the host application container by driving the docker tool through a fixed order of
 * steps: check the manifest, take the lock, prepare paths and image, undo an interrupted run,
 * rename the old container aside, create the new one, snapshot the database, start, probe, then
 * drop the old one and update the proxy. Before the start a failure only needs the old container
 * put back; after it, rollback_app_update also deals with the database. The container names are
 * the state that survives a killed run, so the order of renames and removals matters as much as
 * the commands.
 */
#include "workloads/hostapp/apply.hpp"

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace gpuz::workloads::appcontainer {

namespace {

constexpr std::string_view kApplyLog = "gpu_zorvane_worker::appcontainer";

// Held for a whole apply: the process-wide mutex, then the exclusive flock on the
// lock file, which the "apply" subcommand and the daemon share.
class ApplyLock {
 public:
  // Waits without a time limit until both locks are held. Threads of this process queue on the
  // mutex, so only one of them at a time waits on the file; an error return releases the mutex
  // through its guard.
  static Result<ApplyLock, std::string> take(const std::filesystem::path& runtime_dir) {
    static std::mutex process_wide;
    std::unique_lock<std::mutex> guard(process_wide);
    std::error_code ec;
    std::filesystem::create_directories(runtime_dir, ec);
    const auto path = apply_lock_path(runtime_dir);
    // O_CLOEXEC keeps the descriptor out of the docker children, where an inherited copy would
    // hold the flock after this object is gone. O_NOFOLLOW makes the open fail when the path is a
    // symbolic link. A failure to create the directory also surfaces here.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Err{fmt::format("cannot open the apply lock {}: {}", path.string(), errno_text(errno))};
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int e = errno;
      ::close(fd);
      return Err{fmt::format("cannot lock {}: {}", path.string(), errno_text(e))};
    }
    return ApplyLock(fd, std::move(guard));
  }
  // The moved-from object gets -1, so the descriptor is closed once and the lock is not dropped
  // when the temporary dies.
  ApplyLock(ApplyLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), guard_(std::move(o.guard_)) {}
  ApplyLock& operator=(ApplyLock&&) = delete;
  // Closing drops the flock; the mutex follows when the members are destroyed, after this body.
  // The lock file itself stays.
  ~ApplyLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  ApplyLock(int fd, std::unique_lock<std::mutex> guard) : fd_(fd), guard_(std::move(guard)) {}
  int fd_;
  std::unique_lock<std::mutex> guard_;
};

json::Value container_member(const ContainerInspection& c) {
  if (!c.present) return nullptr;
  json::Value v = json::Value::object();
  v["exists"] = true;
  v["running"] = c.running;
  v["status"] = c.status;
  v["health"] = c.health ? json::Value(*c.health) : json::Value(nullptr);
  v["image"] = c.image ? json::Value(*c.image) : json::Value(nullptr);
  return v;
}

}  // namespace

std::filesystem::path apply_lock_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / "app-apply.lock";
}

Result<std::map<std::string, std::string>, std::string> read_secret_environment(const Manifest& m) {
  std::map<std::string, std::string> out;
  for (const auto& [name, path] : m.secretsRef) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      const int e = errno;
      // Only a missing file is forgiven, and only for this name; one that exists but cannot be
      // opened still fails the apply.
      if (e == ENOENT && name == "GPUZ_CLAIM_CODE") continue;
      return Err{fmt::format("{}: {}", path, errno_text(e))};
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return Err{fmt::format("{}: {}", path, errno_text(EIO))};
    const std::string value = text.str();
    if (!is_valid_utf8(value)) return Err{fmt::format("{}: stream did not contain valid UTF-8", path)};
    out[name] = trimmed(value);
  }
  return out;
}

// Pure assembly: it runs nothing. The options must all come before the image, since docker reads
// what follows the image as the container's command.
CreateCommand build_create_command(const Manifest& m, const std::filesystem::path& runtime_dir,
                                   const std::map<std::string, std::string>& secrets) {
  CreateCommand c;
  auto& a = c.args;
  a = {"create", "--name", m.containerName};
  if (!m.restartPolicy.empty() && m.restartPolicy != "no") {
    a.push_back("--restart");
    a.push_back(m.restartPolicy);
  }
  a.push_back("--network");
  a.push_back(m.networkMode);
  // An empty list and the text "none" both mean that no --gpus option is passed.
  if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&m.gpus)) {
    if (!list->empty()) {
      a.push_back("--gpus");
      a.push_back(fmt::format("device={}", fmt::join(*list, ",")));
    }
  } else if (const auto& text = std::get<std::string>(m.gpus); text != "none") {
    a.push_back("--gpus");
    a.push_back(text);
  }
  a.push_back("-v");
  a.push_back("/var/run/docker.sock:/var/run/docker.sock");
  a.push_back("-v");
  // Mounted at the same path on both sides, as is dataRoot, so a path means the same directory
  // inside the container and on the host; plan_database relies on that for the database directory.
  a.push_back(fmt::format("{0}:{0}", runtime_dir.string()));
  a.push_back("-v");
  a.push_back(fmt::format("{0}:{0}", m.dataRoot));
  for (const auto& disk : m.cacheDisks) {
    const char* suffix = disk.readOnly ? ":ro" : "";
    a.push_back("-v");
    if (disk.containerPath && is_non_blank(*disk.containerPath)) {
      a.push_back(fmt::format("{}:{}{}", disk.hostPath, *disk.containerPath, suffix));
    } else {
      a.push_back(fmt::format("{0}:{0}{1}", disk.hostPath, suffix));
    }
  }
  for (const auto& [k, v] : m.env) {
    a.push_back("-e");
    a.push_back(fmt::format("{}={}", k, v));
  }
  for (const auto& [k, v] : secrets) {
    a.push_back("-e");
    // In the tool's own environment such a name would steer the tool itself: DOCKER_HOST, for
    // example, would send the create to another daemon.
    if (k.starts_with("DOCKER_")) {
      a.push_back(fmt::format("{}={}", k, v));
    } else {
      a.push_back(k);
      c.secret_env[k] = v;
    }
  }
  // On the host network the container uses the host's ports directly and there is nothing to map.
  // Otherwise a spec "8080/tcp" with host port 80 becomes "80:8080/tcp".
  if (m.networkMode != "host") {
    for (const auto& [spec, host_port] : m.ports) {
      a.push_back("-p");
      a.push_back(fmt::format("{}:{}", host_port, spec));
    }
  }
  a.push_back(m.image);
  return c;
}

std::string fatal_line_note(std::string_view logs) {
  while (!logs.empty()) {
    // Both clamps serve a last line without a newline: for "ab" nl is 2, the line is "ab", and
    // min(3, 2) empties the text so that the loop ends.
    const std::size_t nl = std::min(logs.find('\n'), logs.size());
    std::string_view line = logs.substr(0, nl);
    logs.remove_prefix(std::min(nl + 1, logs.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("[controller] FATAL:") != std::string_view::npos) return "\n" + trimmed(line);
  }
  return "";
}

Result<ApplyOutcome, std::string> apply_app_container(const Manifest& m, const std::filesystem::path& runtime_dir,
                                                      ApplyMode mode, const HealthProbe& probe,
                                                      const ApplyOptions& options) {
  const DockerCli& cli = options.cli;
  if (auto valid = validate_node_manifest(m); !valid) return Err{valid.error()};
  if (!is_non_blank(m.image)) return Err{std::string("manifest has no app container image")};
  // The image and the container names become arguments of the docker tool: a
  // value beginning with "-" would be read as one of its options.
  const std::pair<std::string_view, const std::string*> tool_arguments[] = {
      {"image", &m.image},
      {"containerName", &m.containerName},
      {"proxy.containerName", m.proxy ? &m.proxy->containerName : nullptr}};
  for (const auto& [field, value] : tool_arguments) {
    if (value && value->starts_with('-')) return Err{fmt::format("manifest {} must not begin with '-'", field)};
  }

  auto lock = ApplyLock::take(runtime_dir);
  if (!lock) return Err{lock.error()};

  {
    std::error_code ec;
    std::filesystem::create_directories(m.dataRoot, ec);
    if (ec) return Err{fmt::format("cannot create dataRoot {}: {}", m.dataRoot, ec.message())};
  }
  if (auto r = resolve_host_path(m.dataRoot); !r) return Err{bind_source_error_text(r.error())};
  for (const auto& disk : m.cacheDisks) {
    std::error_code ec;
    // Unlike dataRoot, a cache disk is not created when missing: with the disk unmounted, a new
    // directory would take the data onto the file system underneath.
    if (!std::filesystem::is_directory(disk.hostPath, ec)) {
      return Err{fmt::format("cache disk path does not exist: {} (is the disk mounted?)", disk.hostPath)};
    }
    if (auto r = resolve_host_path(disk.hostPath); !r) return Err{bind_source_error_text(r.error())};
  }
  // Fetched before the previous container is touched, so a slow or failed pull causes no downtime.
  if (!docker_image_present(cli, m.image)) {
    if (auto pulled = docker_cli_pull(cli, m.image); !pulled) return Err{pulled.error()};
  }

  const std::string& name = m.containerName;
  const std::string old_name = name + "-old";
  const std::string failed_name = name + "-failed";

  // A "-old" container means an earlier apply did not finish (it was killed, or
  // could not run docker, at any step from the rename to the health gate): that
  // container is the previous release, and whatever stands under the name never
  // passed the gate. The new one is set aside (kept as "-failed" when it ever
  // started, removed when it was only created) and the previous release goes back
  // under its name, serving, before anything is planned: the plan then sees the
  // real previous release and takes its snapshot, and no "-old" is removed whose
  // successor was not checked.
  bool kept_interrupted = false;
  if (const auto stranded = docker_cli_inspect(cli, old_name); stranded.present) {
    const auto unchecked = docker_cli_inspect(cli, name);
    if (unchecked.present) {
      if (unchecked.status == "created") {
        (void)run_docker_cli(cli, {"rm", "-f", name});
      } else {
        (void)run_docker_cli(cli, {"rm", "-f", failed_name});
        kept_interrupted = !keep_failed_container(cli, name, failed_name).empty();
      }
    }
    // The results of the commands above were ignored, so the state is checked instead: a container
    // still under the name would block the rename back.
    if (docker_cli_inspect(cli, name).present) {
      return Err{fmt::format(
          "an interrupted apply left {} and {}, and {} could not be set aside; remove or rename it, then apply again",
          name, old_name, name)};
    }
    log::warn(kApplyLog, "putting back the previous container left aside by an interrupted apply",
              {{"container", name}, {"unchecked_kept_as", kept_interrupted ? failed_name : std::string()}});
    docker_cli_rename(cli, name, old_name, true, true);
    if (docker_cli_inspect(cli, old_name).present) {
      return Err{fmt::format("an interrupted apply left the previous release as {}, and it could not be put back as {}; "
                             "rename it back, then apply again",
                             old_name, name)};
    }
  }
  // An older failed container is cleared so that its name is free for this run, unless the repair
  // above has just put one there.
  if (!kept_interrupted) (void)run_docker_cli(cli, {"rm", "-f", failed_name});

  // Read after the repair and before the rename: the plan compares this image, and every later
  // undo uses the two flags taken from it.
  const ContainerInspection previous = docker_cli_inspect(cli, name);
  const bool existed = previous.present;
  const bool was_running = previous.running;
  const DatabasePlan plan = plan_database(m, previous, mode);
  auto put_back = [&] { docker_cli_rename(cli, name, old_name, existed, was_running); };

  if (existed) {
    // A rename leaves the container running, so the previous release goes on serving while the new
    // one is created.
    auto renamed = run_docker_cli(cli, {"rename", name, old_name});
    if (!renamed) return Err{renamed.error()};
    if (!renamed->success) return Err{fmt::format("docker rename failed: {}", trimmed_stderr(*renamed))};
  }

  auto secrets = read_secret_environment(m);
  if (!secrets) {
    put_back();
    return Err{fmt::format("cannot read secret files: {}", secrets.error())};
  }

  const CreateCommand create = build_create_command(m, runtime_dir, *secrets);
  auto created = run_docker_cli(cli, create.args, create.secret_env);
  if (!created) {
    put_back();
    return Err{created.error()};
  }
  if (!created->success) {
    put_back();
    return Err{fmt::format("docker create failed: {}", trimmed_stderr(*created))};
  }

  // The new container is created but not yet running, so downtime begins here. The old one must
  // stop if its files are to be copied, or if both would want the same host ports; otherwise it
  // runs on beside the new one.
  if (existed && (plan.kind == DatabasePlan::Kind::Snapshot || m.networkMode == "host" || !m.ports.empty())) {
    (void)run_docker_cli(cli, {"stop", old_name});
  }

  json::Value database = nullptr;
  std::optional<SnapshotRecord> snapshot;
  switch (plan.kind) {
    case DatabasePlan::Kind::None:
      break;
    case DatabasePlan::Kind::Skip:
      log::info(kApplyLog, "no database snapshot before this update", {{"reason", plan.reason}});
      database = json::Value::object();
      database["skipped"] = plan.reason;
      break;
    case DatabasePlan::Kind::Snapshot: {
      // This mode declares that the release has no migration. The snapshot variable stays empty,
      // so a rollback will restore only the container.
      if (mode == ApplyMode::UpdateNoSnapshot) {
        log::info(kApplyLog, "the release adds no database migration: no snapshot before this update");
        database = json::Value::object();
        database["skipped"] = "the release adds no migration to this database";
        break;
      }
      auto taken = take_database_snapshot(plan.pgdata, options.cp);
      // The new container has to be removed first, since the old one needs its name back. The new
      // release has not touched the database yet.
      if (!taken) {
        (void)run_docker_cli(cli, {"rm", "-f", name});
        put_back();
        log::error(kApplyLog, "database snapshot failed; update refused", {{"error", taken.error()}});
        return Err{fmt::format(
            "update refused: the database could not be snapshotted before the new release: {}; the previous "
            "container is back",
            taken.error())};
      }
      snapshot = *taken;
      database = json::Value::object();
      database["snapshot"] = taken->snapshot;
      break;
    }
  }

  auto started = run_docker_cli(cli, {"start", name});
  if (!started) {
    (void)run_docker_cli(cli, {"rm", "-f", name});
    put_back();
    return Err{started.error()};
  }
  if (!started->success) {
    // The order matters: the logs are read while the container still has this name, then it moves
    // to "-failed", and that frees the name for the rollback.
    const std::string logs = docker_cli_logs_tail(cli, name);
    const std::string kept = keep_failed_container(cli, name, failed_name);
    const RollbackReport report =
        rollback_app_update(cli, name, old_name, existed, was_running, snapshot, m, probe);
    return Err{fmt::format("docker start failed: {}{}{}\n{}", trimmed_stderr(*started), kept, recovery_note(report),
                           logs)};
  }

  const HealthVerdict verdict = probe(m, name);
  if (verdict.failed) {
    const std::string logs = docker_cli_logs_tail(cli, name);
    const std::string kept = keep_failed_container(cli, name, failed_name);
    const RollbackReport report =
        rollback_app_update(cli, name, old_name, existed, was_running, snapshot, m, probe);
    return Err{fmt::format("new container failed health check: {}{}{}{}\n--- last lines of the container ---\n{}",
                           verdict.text, fatal_line_note(logs), kept, recovery_note(report), logs)};
  }

  // From here there is no way back to the old container. It must go, because the next apply would
  // read a leftover "-old" as an interrupted run and restore it.
  if (existed) (void)run_docker_cli(cli, {"rm", "-f", old_name});

  ApplyOutcome outcome;
  json::Value proxy = nullptr;
  if (auto proxy_plan = workloads::proxycontainer::plan_proxy_container(m)) {
    auto step = workloads::proxycontainer::apply_proxy_step(cli, m, *proxy_plan, options.proxy);
    if (!step) return Err{fmt::format("the app container is up, but the proxy was not applied: {}", step.error())};
    proxy = std::move(step->member);
    // Handed to the caller, so the lock is not held for the length of the drain.
    outcome.draining = step->draining;
    outcome.drain_timeout = proxy_plan->drain_timeout;
  }

  json::Value result = json::Value::object();
  result["ok"] = true;
  result["note"] = verdict.text;
  result["container"] = container_member(docker_cli_inspect(cli, name));
  result["database"] = std::move(database);
  result["proxy"] = std::move(proxy);
  outcome.result = std::move(result);
  return outcome;
}

Result<ApplyOutcome, std::string> apply_app_container_for_command(const Manifest& m,
                                                                  const std::filesystem::path& runtime_dir,
                                                                  const ApplyOptions& options) {
  // Captures options by reference, so the probe must not outlive this function; the call below
  // uses it only while it runs.
  HealthProbe probe = [&options](const Manifest& manifest, const std::string& container) {
    return probe_worker_container_health(options.cli, manifest, container, options.health);
  };
  return apply_app_container(m, runtime_dir, ApplyMode::Apply, probe, options);
}

}  // namespace gpuz::workloads::appcontainer
