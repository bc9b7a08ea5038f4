/*
 * Replaces a proxy container while keeping the serving one up until its successor is ready. The
 * plan turns the manifest into docker create arguments and a hash of them; the hash is stored as a
 * label, so comparing label and plan tells whether anything has to change. Container names carry
 * the remaining state between calls: "-next" marks a candidate, "-failed" one that did not become
 * ready, and "-draining-" with a millisecond stamp a retired generation. A step that retires the
 * serving generation returns its name for the drain watch, and a later step clears stopped or
 * overdue leftovers.
 */
#include "workloads/hostapp/proxy.hpp"

#include "base/clock.hpp"
#include "base/text/hex.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/text/utf8.hpp"
#include "workloads/hostapp/health_gate.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <thread>

namespace gpuz::workloads::proxycontainer {

using workloads::appcontainer::docker_cli_inspect;
using workloads::appcontainer::docker_cli_logs_tail;
using workloads::appcontainer::parse_port;
using workloads::appcontainer::run_docker_cli;
using workloads::appcontainer::trimmed_stderr;

namespace {

constexpr std::string_view kProxyLog = "gpu_zorvane_worker::proxycontainer";
constexpr std::string_view kStateInContainer = "/var/lib/gpuz-proxy";

// The digest is 32 bytes, which gives the 64 hexadecimal characters of a plan's spec.
std::string sha256_hex(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string draining_prefix(const std::string& name) { return name + "-draining-"; }

// The time stamp of a draining name: decimal, an optional leading "+", within 128 bits.
std::optional<unsigned __int128> parse_stamp(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying. With a maximum of 255, v = 25 and d = 5 would pass
    // (250 / 10 = 25) and d = 6 would not (249 / 10 = 24).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Two things can go wrong: the docker command could not be run at all, or it ran and reported
// failure. Both count as not ok.
bool ran_ok(const Result<workloads::appcontainer::DockerCliOutput, std::string>& r) { return r && r->success; }

// Handles generations left over from earlier steps. A stopped one is removed whatever its age; a
// running one keeps its drain window and is killed only after that.
void clean_leftover_drains(const DockerCli& cli, const ProxyPlan& plan) {
  const std::string prefix = draining_prefix(plan.name);
  auto listed = run_docker_cli(cli, {"ps", "-a", "--filter", fmt::format("name=^{}", prefix), "--format",
                                     "{{.Names}}|{{.State}}"});
  if (!listed) return;
  const unsigned __int128 window_ms = static_cast<unsigned __int128>(plan.drain_timeout.count()) * 1000;
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    const std::size_t bar = line.find('|');
    const std::string_view name = line.substr(0, bar);
    const std::string_view state = bar == std::string_view::npos ? std::string_view{} : trim_unicode_space(line.substr(bar + 1));
    // Docker treats the name filter as a pattern, so the exact prefix is checked again before
    // anything is removed. A name whose tail is not a stamp is left alone.
    if (!name.starts_with(prefix)) continue;
    auto stamp = parse_stamp(name.substr(prefix.size()));
    if (!stamp) continue;
    const unsigned __int128 now = epoch_millis_now();
    // A stamp ahead of the clock counts as age 0, because the unsigned subtraction would otherwise
    // wrap to a huge age and end the drain at once.
    const unsigned __int128 age = now > *stamp ? now - *stamp : 0;
    if (state == "running") {
      // With a drain timeout of 30 s the window is 30000 ms: a generation stamped 20000 ms ago
      // stays, one stamped 31000 ms ago is killed and removed.
      if (age <= window_ms) continue;
      (void)run_docker_cli(cli, {"kill", std::string(name)});
    }
    (void)run_docker_cli(cli, {"rm", "-f", std::string(name)});
  }
}

}  // namespace

// The proxy runs on the host network, so it needs the port as seen from the host. With GPUZ_PORT
// 9000 and a mapping "9000/tcp" to 19000 the result is 19000; in host mode it is 9000, as no
// mapping applies. GPUZ_PUBLIC_PORT is consulted only when no mapping matches.
std::uint16_t proxy_application_port(const Manifest& m) {
  std::uint16_t port = 8080;
  if (auto it = m.env.find("GPUZ_PORT"); it != m.env.end()) {
    if (auto p = parse_port(it->second)) port = *p;
  }
  if (m.networkMode == "host") return port;
  const std::string wanted = std::to_string(port);
  for (const auto& [key, host_port] : m.ports) {
    if (std::string_view(key).substr(0, key.find('/')) == wanted) return host_port;
  }
  if (auto it = m.env.find("GPUZ_PUBLIC_PORT"); it != m.env.end()) {
    if (auto p = parse_port(it->second)) return *p;
  }
  return port;
}

// The sorted map gives the variables a fixed order, so equal settings produce equal arguments and
// an equal spec.
std::map<std::string, std::string> proxy_environment(const Manifest& m) {
  std::map<std::string, std::string> env = {
      {"GPUZ_ROLE", "proxy"},
      {"GPUZ_LISTEN_ADDR", fmt::format("0.0.0.0:{}", m.proxy ? m.proxy->listenPort : 0)},
      {"GPUZ_CONTROLLER_URLS", fmt::format("http://127.0.0.1:{}", proxy_application_port(m))},
      {"GPUZ_STATE_DIR", std::string(kStateInContainer)},
      {"GPUZ_READY_FILE", std::string(kProxyReadyFile)},
  };
  if (m.proxy) {
    for (const auto& [k, v] : m.proxy->env) env[k] = v;
  }
  return env;
}

std::string proxy_state_dir(const Manifest& m) {
  std::string root = m.dataRoot;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + "/proxy";
}

// The spec covers the arguments from the network option to the image, but neither the container
// name nor the label that carries it. Changing any of those arguments therefore makes the next
// step hand over to a new generation.
std::optional<ProxyPlan> plan_proxy_container(const Manifest& m) {
  if (!m.proxy) return std::nullopt;
  std::vector<std::string> args = {"--network", "host"};
  if (!m.restartPolicy.empty() && m.restartPolicy != "no") {
    args.push_back("--restart");
    args.push_back(m.restartPolicy);
  }
  args.push_back("--stop-timeout");
  args.push_back(std::to_string(m.proxy->drainTimeoutSecs));
  args.push_back("-v");
  args.push_back(fmt::format("{}:{}", proxy_state_dir(m), kStateInContainer));
  for (const auto& [k, v] : proxy_environment(m)) {
    args.push_back("-e");
    args.push_back(fmt::format("{}={}", k, v));
  }
  args.push_back(m.image);
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The separator keeps argument boundaries in the hash; without it "ab", "c" and "a", "bc"
    // would hash alike.
    if (i > 0) joined.push_back('\x1f');
    joined += args[i];
  }
  ProxyPlan plan;
  plan.name = m.proxy->containerName;
  plan.spec = sha256_hex(joined);
  // The label goes in front because docker create reads its options before the image, and the
  // image is the last argument.
  plan.create_args = {"--label", fmt::format("{}={}", kProxySpecLabel, plan.spec)};
  plan.create_args.insert(plan.create_args.end(), args.begin(), args.end());
  plan.drain_timeout = std::chrono::seconds(static_cast<std::int64_t>(m.proxy->drainTimeoutSecs));
  return plan;
}

// Gives nothing both when the container does not exist and when the inspection fails, so callers
// treat the two alike.
std::optional<ProxyInspection> inspect_proxy_container(const DockerCli& cli, const std::string& name) {
  // The doubled braces are escapes for fmt; Docker receives {{.State.Status}}, a bar, and the
  // label lookup. A container without the label yields an empty one, which cannot equal a spec.
  auto r = run_docker_cli(
      cli, {"inspect", "-f", fmt::format("{{{{.State.Status}}}}|{{{{index .Config.Labels \"{}\"}}}}", kProxySpecLabel), name});
  if (!r || !r->success) return std::nullopt;
  const std::string_view out = trim_unicode_space(r->out);
  const std::size_t bar = out.find('|');
  if (bar == std::string_view::npos) return ProxyInspection{std::string(out), ""};
  return ProxyInspection{std::string(out.substr(0, bar)), std::string(trim_unicode_space(out.substr(bar + 1)))};
}

// The order matters: the restart policy goes first so that Docker does not bring the container
// back after it exits, and the rename precedes the signal so that the name is free while the drain
// still runs. The stamp is what clean_leftover_drains later reads as the start of the drain.
std::string retire_proxy_generation(const DockerCli& cli, const ProxyPlan& plan, const std::string& name) {
  const std::string draining = fmt::format("{}{}", draining_prefix(plan.name), epoch_millis_now());
  (void)run_docker_cli(cli, {"update", "--restart=no", name});
  std::string current = name;
  // If the rename fails, the signal goes to the old name, and that name is returned so a watcher
  // still follows the right container.
  if (ran_ok(run_docker_cli(cli, {"rename", name, draining}))) current = draining;
  (void)run_docker_cli(cli, {"kill", "--signal=SIGTERM", current});
  return current;
}

Result<ProxyStepResult, std::string> apply_proxy_step(const DockerCli& cli, const Manifest& m, const ProxyPlan& plan,
                                                      const ProxyTiming& timing) {
  const std::string& p = plan.name;
  const std::string candidate = p + "-next";
  const std::string failed_name = p + "-failed";

  clean_leftover_drains(cli, plan);

  // A candidate from an interrupted step, or one that could not take the proxy's name, may still
  // be serving. A running one is therefore drained instead of removed; its draining name is not
  // returned here, so a later step's cleanup deals with it.
  if (auto next = inspect_proxy_container(cli, candidate)) {
    if (next->status == "running") {
      (void)retire_proxy_generation(cli, plan, candidate);
    } else {
      (void)run_docker_cli(cli, {"rm", "-f", candidate});
    }
  }

  const auto serving = inspect_proxy_container(cli, p);
  // Both the state and the label must match: a stopped proxy with the right spec is still
  // replaced.
  if (serving && serving->status == "running" && serving->label == plan.spec) {
    json::Value up = json::Value::object();
    up["container"] = p;
    up["handover"] = false;
    up["note"] = "up to date";
    return ProxyStepResult{std::move(up), std::nullopt};
  }

  // The directory is made before docker create, since with -v Docker would create a missing source
  // itself, with its own ownership and mode. Replacing the permissions with owner-only also
  // narrows a directory that already existed.
  const std::string state_dir = proxy_state_dir(m);
  {
    std::error_code ec;
    std::filesystem::create_directories(state_dir, ec);
    if (ec) return Err{fmt::format("cannot create {}: {}", state_dir, ec.message())};
    std::filesystem::permissions(state_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    if (ec) return Err{fmt::format("cannot restrict {}: {}", state_dir, ec.message())};
    auto resolved = workloads::appcontainer::resolve_host_path(state_dir);
    if (!resolved) return Err{workloads::appcontainer::bind_source_error_text(resolved.error())};
  }

  (void)run_docker_cli(cli, {"rm", "-f", failed_name});

  std::vector<std::string> create = {"create", "--name", candidate};
  create.insert(create.end(), plan.create_args.begin(), plan.create_args.end());
  auto created = run_docker_cli(cli, create);
  if (!created) return Err{created.error()};
  if (!created->success) return Err{fmt::format("docker create of the proxy failed: {}", trimmed_stderr(*created))};

  // Stays empty as long as the candidate is good. A failed start sets it instead of returning, so
  // that it reaches the common failure path, which collects the logs.
  std::optional<std::string> reason;
  auto started = run_docker_cli(cli, {"start", candidate});
  if (!started) return Err{started.error()};
  if (!started->success) reason = fmt::format("docker start failed: {}", trimmed_stderr(*started));

  if (!reason) {
    const auto start = std::chrono::steady_clock::now();
    // Bounded by the readiness limit; each pass is one inspection and one exec.
    for (;;) {
      const auto c = inspect_proxy_container(cli, candidate);
      if (!c || c->status == "exited" || c->status == "dead") {
        reason = fmt::format("the new proxy exited (status: {})", c ? c->status : std::string());
        break;
      }
      auto ready = run_docker_cli(cli, {"exec", candidate, "test", "-f", std::string(kProxyReadyFile)});
      // Readiness is tested before the time limit, so a candidate that becomes ready on the last
      // pass is still accepted.
      if (ran_ok(ready)) break;
      if (std::chrono::steady_clock::now() - start >= timing.ready_limit) {
        reason = fmt::format(
            "the new proxy did not serve within {}s (it must load and acknowledge the current snapshot first)",
            timing.ready_limit.count());
        break;
      }
      std::this_thread::sleep_for(timing.ready_poll);
    }
  }

  if (!reason) {
    std::optional<std::string> draining;
    // Reached only with a ready candidate. The old holder of the name has to be renamed or removed
    // before the candidate can be renamed to it.
    if (serving) {
      if (serving->status == "running") {
        draining = retire_proxy_generation(cli, plan, p);
      } else {
        (void)run_docker_cli(cli, {"rm", "-f", p});
      }
    }
    auto renamed = run_docker_cli(cli, {"rename", candidate, p});
    if (!ran_ok(renamed)) {
      const std::string why = renamed ? trimmed_stderr(*renamed) : renamed.error();
      return Err{fmt::format("the new proxy serves as {} but could not take the name {}: {}", candidate, p, why)};
    }
    json::Value done = json::Value::object();
    done["container"] = p;
    done["handover"] = draining.has_value();
    done["draining"] = draining ? json::Value(*draining) : json::Value(nullptr);
    return ProxyStepResult{std::move(done), draining};
  }

  // The logs are read first, while the container still exists under the candidate name; below it
  // is renamed or, failing that, removed.
  const std::string logs = docker_cli_logs_tail(cli, candidate);
  (void)run_docker_cli(cli, {"stop", candidate});
  std::string kept;
  if (ran_ok(run_docker_cli(cli, {"rename", candidate, failed_name}))) {
    kept = fmt::format(" \u2014 kept, stopped, as {0} (docker logs {0})", failed_name);
  } else {
    (void)run_docker_cli(cli, {"rm", "-f", candidate});
  }
  const std::string serving_note =
      serving ? fmt::format("the running proxy {} keeps serving", p) : std::string("no proxy serves inference");
  return Err{fmt::format("proxy handover failed: {}; {}{}\n--- last lines of the new proxy ---\n{}", *reason,
                         serving_note, kept, logs)};
}

// The kill does not end the watch. It returns false, and the next pass finds the container
// stopped, removes it and returns true.
bool drain_watch_pass(const DockerCli& cli, const std::string& name, std::chrono::steady_clock::duration elapsed,
                      std::chrono::seconds timeout) {
  const auto c = inspect_proxy_container(cli, name);
  if (!c) return true;
  if (c->status != "running") {
    (void)run_docker_cli(cli, {"rm", "-f", name});
    return true;
  }
  if (elapsed >= timeout) {
    log::warn(kProxyLog, "proxy drain timed out; killing the old generation", {{"container", name}});
    (void)run_docker_cli(cli, {"kill", name});
  }
  return false;
}

// The parameters are taken by value because the coroutine can be suspended long after the caller's
// own arguments are gone. The window counts from the start of the watch, not from the stamp in the
// name.
awaitable<void> wait_proxy_drain(DockerCli cli, std::string name, std::chrono::seconds timeout,
                                 std::chrono::milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  // Ends when the generation is gone; after the window each pass kills it again.
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Capturing by reference is fine because the pass is awaited before this iteration's variables
    // go out of scope.
    auto pass = [&] { return drain_watch_pass(cli, name, elapsed, timeout); };
    if (co_await blocking(pass)) co_return;
    co_await sleep_for(poll);
  }
}

}  // namespace gpuz::workloads::proxycontainer
