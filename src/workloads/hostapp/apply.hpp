// Applying the host application container: make the running container match the
// node manifest. The previous container waits under "{name}-old" while the new one
// is created, started and passes the health gate; the database is protected
// around it; on failure the previous container is put back and the failed one
// kept as "{name}-failed". Then the proxy of a controller node is brought up to
// date. Everything goes through the docker command-line tool and blocks for
// minutes: run it on the blocking pool. Applies are serialised, in the process and
// between processes, by a lock file in the runtime directory.
#pragma once

#include "base/json_record.hpp"
#include "node/manifest.hpp"
#include "workloads/hostapp/database.hpp"
#include "workloads/docker_cli.hpp"
#include "workloads/hostapp/health_gate.hpp"
#include "workloads/hostapp/proxy.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::workloads::appcontainer {

struct ApplyOptions {
  DockerCli cli;
  HealthGateTiming health;
  workloads::proxycontainer::ProxyTiming proxy;
  std::string cp = "cp";
};

struct ApplyOutcome {
  json::Value result;  // {"ok","note","container","database","proxy"}
  // A retired proxy generation whose drain the caller watches
  // (`workloads::proxycontainer::wait_proxy_drain`), with its window.
  std::optional<std::string> draining;
  std::chrono::seconds drain_timeout{0};
};

// The docker arguments that create the new container. Secret values are not in
// them: a secret is passed as "-e NAME" and its value put in `secret_env`, the
// docker process's own environment, so that no process listing shows it. (A name
// the docker tool itself reads, "DOCKER_...", keeps the "-e NAME=VALUE" form.)
struct CreateCommand {
  std::vector<std::string> args;
  std::map<std::string, std::string> secret_env;
};
CreateCommand build_create_command(const Manifest& m, const std::filesystem::path& runtime_dir,
                                   const std::map<std::string, std::string>& secrets);

// The secret environment: each secretsRef file read whole and trimmed; a missing
// "GPUZ_CLAIM_CODE" file is left out.
Result<std::map<std::string, std::string>, std::string> read_secret_environment(const Manifest& m);

// The first log line holding "[controller] FATAL:", trimmed, after a line break;
// empty when there is none.
std::string fatal_line_note(std::string_view logs);

// The lock file that serialises applies.
std::filesystem::path apply_lock_path(const std::filesystem::path& runtime_dir);

Result<ApplyOutcome, std::string> apply_app_container(const Manifest& m, const std::filesystem::path& runtime_dir,
                                                      ApplyMode mode, const HealthProbe& probe,
                                                      const ApplyOptions& options = {});

// The Apply mode with the container health gate as the probe.
Result<ApplyOutcome, std::string> apply_app_container_for_command(const Manifest& m,
                                                                  const std::filesystem::path& runtime_dir,
                                                                  const ApplyOptions& options = {});

}  // namespace gpuz::workloads::appcontainer
