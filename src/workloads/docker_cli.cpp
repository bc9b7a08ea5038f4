/*
 * Runs the docker tool as child processes and turns exit status and output into plain results.
 * Most operations go through run_docker_cli, while the pull builds its own command because it
 * needs a time limit and an output cap. Inspection hands the tool's stdout to a parser that
 * tolerates missing sections. The bind-mount check starts no process: it trims the text, resolves
 * it on the file system and lets the host path policy judge the result.
 */
#include "workloads/docker_cli.hpp"

#include "base/json_record.hpp"
#include "base/process.hpp"
#include "base/text/utf8.hpp"
#include "host/host_path_policy.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace gpuz::workloads::appcontainer {

namespace {

CommandSpec docker_spec(const DockerCli& cli, const std::vector<std::string>& args) {
  CommandSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(cli.program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = cli.env;
  return spec;
}

}  // namespace

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

Result<DockerCliOutput, std::string> run_docker_cli(const DockerCli& cli, const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& secret_env) {
  CommandSpec spec = docker_spec(cli, args);
  // A secret replaces a cli.env variable of the same name; only this call's copy of the
  // environment changes.
  for (const auto& [k, v] : secret_env) spec.env[k] = v;
  auto ran = run_command_blocking(spec);
  if (!ran) return Err{fmt::format("failed to exec docker: {}", ran.error().message())};
  // A command that ran and exited non-zero is still a value here, not an Err, so callers have to
  // test success as well.
  return DockerCliOutput{utf8_lossy(ran->out), utf8_lossy(ran->err), ran->exit_code == 0};
}

std::string trimmed_stderr(const DockerCliOutput& out) { return trimmed(out.err); }

bool docker_image_present(const DockerCli& cli, const std::string& image) {
  auto r = run_docker_cli(cli, {"image", "inspect", image});
  // False also covers docker failing to start, so it does not prove that the image is missing.
  return r && r->success;
}

Result<void, std::string> docker_cli_pull(const DockerCli& cli, const std::string& image) {
  // The tool's progress goes to stdout and is dropped; stderr is drained while the
  // pull runs, so a chatty failure cannot fill the pipe and stall it until the limit.
  CommandSpec spec = docker_spec(cli, {"pull", image});
  spec.timeout = cli.pull_limit;
  spec.output_cap = 1u << 20;
  auto ran = run_command_blocking(spec);
  if (!ran) return Err{fmt::format("failed to exec docker: {}", ran.error().message())};
  // Tested before the exit code, so a pull stopped at the limit is reported as such and not as an
  // ordinary failure.
  if (ran->timed_out) {
    // The cast drops fractions: 600000 ms reads as 600s, 1500 ms as 1s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(cli.pull_limit).count();
    return Err{fmt::format("docker {} gave up after {}s", "pull", secs)};
  }
  if (ran->exit_code != 0) return Err{fmt::format("docker pull failed: {}", trimmed(utf8_lossy(ran->err)))};
  return {};
}

ContainerInspection parse_container_inspection(std::string_view stdout_text) {
  ContainerInspection r;
  auto parsed = json::parse(stdout_text);
  if (!parsed || !parsed->is_array() || parsed->empty()) return r;
  const json::Value& c = (*parsed)[0];
  if (!c.is_object()) return r;
  // Gives null for a missing key or a non-object, so lookups can be chained; the pointer refers
  // into `parsed` and must not outlive it.
  auto member = [](const json::Value& v, const char* key) -> const json::Value* {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  auto text = [&](const json::Value* v) -> std::optional<std::string> {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  if (const auto* ns = member(c, "NetworkSettings")) {
    if (const auto* nets = member(*ns, "Networks"); nets && nets->is_object()) {
      for (const auto& [name, net] : nets->items()) {
        auto ip = text(member(net, "IPAddress"));
        // An attached network can carry an empty address, so the search goes on to the first
        // non-empty one.
        if (ip && !ip->empty()) {
          r.ip_address = *ip;
          break;
        }
      }
    }
    // Unlike the loop, this keeps an empty string, so a set ip_address may still be empty.
    if (!r.ip_address) r.ip_address = text(member(*ns, "IPAddress"));
  }
  if (const auto* state = member(c, "State")) {
    const auto* running = member(*state, "Running");
    r.running = running && running->is_boolean() && running->get<bool>();
    r.status = text(member(*state, "Status")).value_or("");
    if (const auto* health = member(*state, "Health")) r.health = text(member(*health, "Status"));
  }
  if (const auto* config = member(c, "Config")) r.image = text(member(*config, "Image"));
  // A negative, fractional or textual count leaves restart_count unset, which differs from a count
  // of 0.
  if (const auto* restarts = member(c, "RestartCount"); restarts && restarts->is_number_unsigned()) {
    r.restart_count = restarts->get<std::uint64_t>();
  }
  // Reached once the first array element is an object, even if all the sections above were
  // missing.
  r.present = true;
  return r;
}

ContainerInspection docker_cli_inspect(const DockerCli& cli, const std::string& name) {
  auto r = run_docker_cli(cli, {"inspect", name});
  // A docker that cannot run looks the same as an absent container.
  if (!r || !r->success) return {};
  return parse_container_inspection(r->out);
}

std::string docker_cli_logs_tail(const DockerCli& cli, const std::string& name) {
  auto r = run_docker_cli(cli, {"logs", "--tail", "40", name});
  if (!r) return "";
  // The exit status is not consulted, so a failed call yields docker's own error text in place of
  // log lines.
  return trimmed(r->out + r->err);
}

std::string keep_failed_container(const DockerCli& cli, const std::string& name, const std::string& failed_name) {
  (void)run_docker_cli(cli, {"stop", name});
  // The rename alone decides the outcome; a failed stop is ignored.
  auto renamed = run_docker_cli(cli, {"rename", name, failed_name});
  if (!renamed || !renamed->success) {
    (void)run_docker_cli(cli, {"rm", "-f", name});
    return "";
  }
  // Starts with a newline so that it can be appended to a failure text.
  return fmt::format(
      "\nthe failed container is kept, stopped, as {0} \u2014 full log: docker logs {0} (replaced by the next apply, "
      "removed by gpuz uninstall --purge)",
      failed_name);
}

void docker_cli_rename(const DockerCli& cli, const std::string& name, const std::string& old_name, bool existed,
                       bool was_running) {
  if (!existed) return;
  (void)run_docker_cli(cli, {"rename", old_name, name});
  // Comes after the rename because it addresses the container by its restored name.
  if (was_running) (void)run_docker_cli(cli, {"start", name});
}

Result<std::string, BindSourceError> resolve_host_path(std::string_view text) {
  const std::string path = trimmed(text);
  if (path.empty()) return Err{BindSourceError{BindSourceEmpty{}}};
  // realpath reads a C string and would stop at the NUL, so "/data", NUL, "/x" would be resolved
  // as "/data" alone.
  if (path.find('\0') != std::string::npos) {
    return Err{BindSourceError{BindSourceUnresolvable{path, std::make_error_code(std::errc::invalid_argument).message()}}};
  }
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    // Saved at once, since building the error strings may overwrite errno.
    const int e = errno;
    return Err{BindSourceError{BindSourceUnresolvable{path, std::error_code(e, std::system_category()).message()}}};
  }
  std::string canonical(buf);
  // The policy sees the path with symlinks and ".." resolved: a link /srv/a pointing to /etc is
  // judged as /etc.
  auto verdict = host_path_policy_verdict(canonical);
  if (verdict.kind != HostPathVerdict::Kind::Selectable) return Err{BindSourceError{BindSourceRefused{verdict.reason}}};
  return canonical;
}

std::string bind_source_error_text(const BindSourceError& e) {
  if (std::holds_alternative<BindSourceEmpty>(e)) return "refusing an empty bind-mount source";
  if (const auto* u = std::get_if<BindSourceUnresolvable>(&e)) {
    return fmt::format("refusing to bind-mount {}: cannot resolve path ({})", u->path, u->error);
  }
  return std::get<BindSourceRefused>(e).reason;
}

}  // namespace gpuz::workloads::appcontainer
