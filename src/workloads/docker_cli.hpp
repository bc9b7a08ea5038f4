// The docker command-line tool as the host application apply drives it: small
// blocking operations (run them on the blocking pool), each one "docker" process
// started through the process runner with argv entries, never a shell, and the
// check that a host path may serve as a bind-mount source.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gpuz::workloads::appcontainer {

// How the tool is reached. The defaults are the daemon's; tests hand in a stand-in
// program and shorter limits.
struct DockerCli {
  std::string program = "docker";            // looked up on the search path
  std::map<std::string, std::string> env;    // added to the tool's environment
  std::chrono::milliseconds pull_limit{600'000};
};

struct DockerCliOutput {
  std::string out;   // invalid UTF-8 replaced
  std::string err;
  bool success = false;  // exit status 0 (a signal counts as failure)
};

// "docker" followed by `args`; stdin empty, both streams captured. `secret_env`
// is added to this one process's environment only. Fails with
// "failed to exec docker: {}" when the process cannot be started.
Result<DockerCliOutput, std::string> run_docker_cli(const DockerCli& cli, const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& secret_env = {});

// A CLI output or an operator's text without the white space at either end.
std::string trimmed(std::string_view s);

// Trimmed stderr of an output, as quoted in failure texts.
std::string trimmed_stderr(const DockerCliOutput& out);

// True only when "docker image inspect" ran and succeeded.
bool docker_image_present(const DockerCli& cli, const std::string& image);

// "docker pull"; stderr is read while it runs, and a pull still running at the
// limit is killed: "docker pull gave up after {}s". A failing pull gives
// "docker pull failed: {}" with the trimmed stderr.
Result<void, std::string> docker_cli_pull(const DockerCli& cli, const std::string& image);

struct ContainerInspection {
  bool present = false;
  bool running = false;
  std::string status;
  std::optional<std::string> health;
  std::optional<std::string> image;
  std::optional<std::string> ip_address;
  std::optional<std::uint64_t> restart_count;  // restarts the engine made of it (its "RestartCount")
};

// Reads the stdout of "docker inspect" (an absent inspection when it is not a
// non-empty JSON array).
ContainerInspection parse_container_inspection(std::string_view stdout_text);
ContainerInspection docker_cli_inspect(const DockerCli& cli, const std::string& name);

// The last 40 log lines: stdout then stderr, trimmed; empty when docker cannot run.
std::string docker_cli_logs_tail(const DockerCli& cli, const std::string& name);

// Stops the container and keeps it under `failed_name`; gives the note that says so,
// or removes it and gives the empty note when the rename fails.
std::string keep_failed_container(const DockerCli& cli, const std::string& name, const std::string& failed_name);

// Puts a previous container back under its name (and starts it when it ran).
void docker_cli_rename(const DockerCli& cli, const std::string& name, const std::string& old_name, bool existed,
                       bool was_running);

struct BindSourceEmpty {};
struct BindSourceUnresolvable {
  std::string path;
  std::string error;
};
struct BindSourceRefused {
  std::string reason;
};
using BindSourceError = std::variant<BindSourceEmpty, BindSourceUnresolvable, BindSourceRefused>;

// The canonical path of a host path usable as a bind-mount source, or why not.
Result<std::string, BindSourceError> resolve_host_path(std::string_view text);
std::string bind_source_error_text(const BindSourceError& e);

}  // namespace gpuz::workloads::appcontainer
