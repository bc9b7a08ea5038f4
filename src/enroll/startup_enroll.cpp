/*
 * Gets a node without an identity enrolled, polling until it succeeds or cannot go on. One of two
 * loops runs: with a self-enroll file configured, the token in it is sent to the first controller
 * URL; otherwise controllers are discovered and asked to enroll the node without a token. Both
 * loops sleep between passes with a doubling wait, and report progress through the log and the
 * shared health state. The health mode is set on entry and cleared once an attempt is accepted.
 * The LAN loop gathers the node's descriptive texts once, before its first pass, and sends the
 * same ones with each attempt.
 */
#include "enroll/startup_enroll.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text/duration.hpp"
#include "base/text/userinfo.hpp"
#include "base/text/utf8.hpp"
#include "base/sync.hpp"
#include "enroll.hpp"
#include "enroll/token_file.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "health.hpp"
#include "host/host_facts.hpp"

#include <cerrno>

namespace gpuz {

namespace {

constexpr std::string_view kStartupEnrollLog = "gpu_zorvane_worker::enroll";

// The relaxed store is atomic but orders no other memory, so a reader cannot conclude from a new
// count that other health fields are up to date.
void set_controller_count(std::uint64_t n) { health_state().controller_count.store(n, std::memory_order_relaxed); }

// The self-enroll file's token, or nothing after logging why there is none yet.
awaitable<std::optional<std::string>> read_published_token(const std::filesystem::path& path) {
  auto text = co_await blocking([&] { return read_token_file(path); });
  if (!text) {
    // A missing file is the normal state before the controller has published, hence info; any
    // other read error is a warning. Both give nothing, so the caller simply polls again.
    if (text.error().missing) {
      log::info(kStartupEnrollLog, "waiting for the controller to publish local enrollment", {{"path", path.string()}});
    } else {
      log::warn(kStartupEnrollLog, "cannot read local enrollment file", {{"path", path.string()}, {"error", text.error().message}});
    }
    co_return std::nullopt;
  }
  // Checked on the raw bytes before trimming, so the token sent on and the text handled below are
  // valid UTF-8.
  if (!is_valid_utf8(*text)) {
    log::warn(kStartupEnrollLog, "cannot read local enrollment file",
              {{"path", path.string()}, {"error", "stream did not contain valid UTF-8"}});
    co_return std::nullopt;
  }
  // Surrounding white space is dropped: a file holding "abc" and a newline gives "abc", and one
  // holding only blanks counts as empty.
  std::string token(trim_unicode_space(*text));
  if (token.empty()) {
    log::info(kStartupEnrollLog, "local enrollment file is empty; waiting", {{"path", path.string()}});
    co_return std::nullopt;
  }
  co_return token;
}

// Needs a set `self_enroll_file` and at least one controller URL, since both are dereferenced
// unchecked; `enroll_at_startup_impl` tests them first. A failed attempt does not end the loop:
// the file is read afresh on each pass, so a rotated token is picked up after the current sleep,
// and an unchanged one is tried again.
awaitable<WorkerResult<StartupEnrollment>> local_enrollment_loop(const WorkerConfig& config,
                                                                  const EnrollmentWaits& waits) {
  const std::filesystem::path path = *config.self_enroll_file;
  Clock::duration wait = waits.first;
  AddressReportLimiter hints;
  for (;;) {
    auto token = co_await read_published_token(path);
    if (!token && hints.should_report("local", Clock::now())) log::info(kStartupEnrollLog, kEnrollByHandHint);
    if (token) {
      auto enrolled = co_await enroll_with_token(config.paths, config.controller_urls.front(), *token);
      if (enrolled) {
        log::info(kStartupEnrollLog, "local enrollment accepted and persisted", {{"path", path.string()}});
        set_health_mode(false);
        co_return StartupEnrollment::Enrolled;
      }
      log::warn(kStartupEnrollLog, "local enrollment attempt ended; waiting for token rotation",
                {{"error", enrolled.error().message()}});
    }
    co_await sleep_for(wait);
    // The wait is not reset after a failed attempt, so a long-waiting node notices a new token
    // only within `waits.max`.
    wait = next_enrollment_wait(wait, waits.max);
  }
}

// Names each configured address that gave nothing, each at most once a minute.
void report_address_problems(const std::vector<DirectedAddressProblem>& problems, AddressReportLimiter& limiter) {
  const auto now = Clock::now();
  for (const auto& p : problems) {
    // The limiter is keyed by the address alone, so an address whose problem changes kind within
    // the minute stays quiet until the minute is over. The key is the raw address; only the logged
    // form has its user info hidden.
    if (!limiter.should_report(p.address, now)) continue;
    if (p.kind == DirectedAddressProblem::Kind::Unparsable) {
      log::warn(kStartupEnrollLog, kControllerAddressUnparsable, {{"entry", hide_userinfo(p.address)}, {"error", p.reason}});
    } else {
      log::warn(kStartupEnrollLog, kControllerAddressUnreachable, {{"entry", hide_userinfo(p.address)}, {"reason", p.reason}});
    }
  }
}

// Configured addresses exclude broadcasting: if none answers, the pass gives None and does not
// fall back to the LAN. A directed answer is returned as Found whatever its enrollment mode, so
// the caller has to check for Disabled itself.
awaitable<ControllerSelection> discovery_pass(const WorkerConfig& config, Clock::duration window,
                                              AddressReportLimiter& limiter) {
  if (!config.controller_urls.empty()) {
    std::vector<DirectedAddressProblem> problems;
    auto found = co_await discover_controllers(window, config.cluster, config.controller_urls,
                                               config.discovery_port, problems);
    report_address_problems(problems, limiter);
    if (!found) co_return ControllerSelection{};
    co_return ControllerSelection{ControllerSelection::Kind::Found, 0, std::move(found)};
  }
  auto answers = co_await discover_all_by_broadcast(window, config.cluster, config.discovery_port);
  co_return select_broadcast_controller(answers);
}

awaitable<WorkerResult<StartupEnrollment>> lan_enrollment_loop(const WorkerConfig& config, gpu::SharedGpuBackend gpu,
                                                               const StopWait& wait_for_stop,
                                                               const EnrollmentWaits& waits) {
  const bool directed = !config.controller_urls.empty();
  // Configured addresses work even with discovery disabled. Testing this before the metadata is
  // gathered reports a hopeless configuration without first querying the GPU backend.
  if (!directed && !config.discovery_enabled) {
    co_return Err{WorkerError::config("worker is not enrolled and LAN discovery is disabled")};
  }
  const LanEnrollmentMetadata metadata = co_await gather_lan_enrollment_metadata(config, std::move(gpu));
  if (directed) {
    log::info(kStartupEnrollLog, "not enrolled; querying configured controller address(es)",
              {{"cluster", config.cluster}, {"controller_count", config.controller_urls.size()}, {"broadcast", false}});
  } else {
    log::info(kStartupEnrollLog, "not enrolled; searching for a controller on the LAN",
              {{"cluster", config.cluster}, {"broadcast", true}});
  }

  Clock::duration wait = waits.first;
  AddressReportLimiter address_reports;
  AddressReportLimiter hints;
  for (;;) {
    ControllerSelection selection = co_await discovery_pass(config, waits.discovery_window, address_reports);
    switch (selection.kind) {
      case ControllerSelection::Kind::None:
        log::info(kStartupEnrollLog, "awaiting LAN enrollment",
                  {{"cluster", config.cluster}, {"directed", directed}, {"discovery_backoff", duration_text(wait)}});
        if (hints.should_report("lan", Clock::now())) log::info(kStartupEnrollLog, kEnrollByHandHint);
        break;
      case ControllerSelection::Kind::Ambiguous:
        set_controller_count(selection.controller_count);
        log::warn(kStartupEnrollLog, "automatic LAN enrollment is ambiguous; choose a cluster or controller address",
                  {{"cluster", config.cluster},
                   {"controller_count", selection.controller_count},
                   {"discovery_backoff", duration_text(wait)}});
        break;
      // `found` refers into `selection`, which lives in the coroutine frame for the whole pass, so
      // it stays valid across the awaits below.
      case ControllerSelection::Kind::Found: {
        set_controller_count(0);
        const DiscoveredController& found = *selection.controller;
        if (found.enrollment_mode == EnrollmentMode::Disabled) {
          log::info(kStartupEnrollLog, "controller found; LAN enrollment is closed", {{"host", found.host}});
          // Leaves the switch, not the loop, and comes before the reset below: a closed controller
          // is asked at ever longer intervals, up to the maximum.
          break;
        }
        // An open controller restarts the back-off: if this attempt fails, the default waits are 2
        // s again, then 4 s if the next pass finds nothing.
        wait = waits.first;
        auto enrolled = co_await enroll_via_lan_discovery(config.paths, found, config.cluster, metadata, waits.claim);
        if (enrolled) {
          log::info(kStartupEnrollLog, "LAN enrollment accepted and persisted", {{"host", found.host}});
          set_health_mode(false);
          co_return StartupEnrollment::Enrolled;
        }
        const WorkerError& error = enrolled.error();
        if (error.kind() == WorkerError::Kind::TokenlessRefused) {
          set_health_explicit_token_required();
          log::warn(kStartupEnrollLog, "tokenless LAN enrollment was rejected; waiting for explicit token enrollment",
                    {{"host", found.host}, {"reason", error.detail()}});
          // Nothing else is tried in this process: only an operator's token can help.
          co_await wait_for_stop();
          co_return StartupEnrollment::Stopped;
        }
        log::warn(kStartupEnrollLog, "LAN enrollment attempt ended; retrying discovery",
                  {{"host", found.host}, {"error", error.message()}});
        break;
      }
    }
    co_await sleep_for(wait);
    wait = next_enrollment_wait(wait, waits.max);
  }
}

// Takes its arguments by value because the loops hold references to them across suspensions; this
// frame outlives both. A configured self-enroll file takes precedence, and LAN enrollment is then
// not tried, even if the file never appears.
awaitable<WorkerResult<StartupEnrollment>> enroll_at_startup_impl(WorkerConfig config, gpu::SharedGpuBackend gpu,
                                                                  StopWait wait_for_stop, EnrollmentWaits waits) {
  set_health_mode(true);
  set_controller_count(0);
  if (config.self_enroll_file) {
    if (config.controller_urls.empty()) {
      co_return Err{WorkerError::config("GPUZ_SELF_ENROLL_FILE requires a controller URL in GPUZ_CONTROLLER_URLS")};
    }
    co_return co_await local_enrollment_loop(config, waits);
  }
  co_return co_await lan_enrollment_loop(config, std::move(gpu), wait_for_stop, waits);
}

awaitable<LanEnrollmentMetadata> gather_impl(WorkerConfig config, gpu::SharedGpuBackend gpu) {
  std::uint32_t count = 0;
  std::optional<std::string> vendor, driver;
  if (gpu) {
    gpu::AsyncGpuBackend backend(gpu);
    auto n = co_await backend.device_count();
    // A failed query leaves the count at 0, so enrollment goes on with "0 GPU(s)" instead of
    // stopping.
    if (n) count = *n;
    if (count > 0) vendor = std::string(backend.vendor());
    driver = co_await backend.driver_version();
  }
  // The host facts read several files of /proc: off the scheduler.
  auto facts = [&] { return collect_host_facts(vendor, driver); };
  ServerInfo info = co_await blocking(facts);
  co_return lan_enrollment_metadata(std::move(info.hostname), config.display_name, count);
}

}  // namespace

// With the defaults the waits run 2, 4, 8, 16, 30, 30 s, as 32 is cut to 30. A `current` of zero
// stays zero, which would make the loops poll without pause.
Clock::duration next_enrollment_wait(Clock::duration current, Clock::duration max) {
  return std::min<Clock::duration>(current * 2, max);
}

LanEnrollmentMetadata lan_enrollment_metadata(std::string hostname, const std::optional<std::string>& display_name,
                                              std::uint32_t gpu_count) {
  LanEnrollmentMetadata m;
  // Must come before the move below: the fallback copies `hostname`, which is unspecified once
  // moved from.
  m.display_name = display_name.value_or(hostname);
  m.hostname = std::move(hostname);
  m.gpu_summary = fmt::format("{} GPU(s)", gpu_count);
  return m;
}

awaitable<LanEnrollmentMetadata> gather_lan_enrollment_metadata(WorkerConfig config, gpu::SharedGpuBackend gpu) {
  return gather_impl(std::move(config), std::move(gpu));
}

// Answer order matters, as the first one not disabled is chosen. The ambiguity test counts all
// answers, disabled ones included: one Disabled and one Automatic give Ambiguous with a count of
// 2, while a single Automatic gives Found. Empty or all-disabled input gives None.
ControllerSelection select_broadcast_controller(const std::vector<DiscoveredController>& answers) {
  auto chosen = std::find_if(answers.begin(), answers.end(), [](const DiscoveredController& c) {
    return c.enrollment_mode != EnrollmentMode::Disabled;
  });
  if (chosen == answers.end()) return ControllerSelection{};
  if (answers.size() >= 2 && chosen->enrollment_mode == EnrollmentMode::Automatic) {
    return ControllerSelection{ControllerSelection::Kind::Ambiguous, answers.size(), std::nullopt};
  }
  return ControllerSelection{ControllerSelection::Kind::Found, 0, *chosen};
}

// Not a coroutine itself: it moves its arguments into the frame of the implementation, so the
// caller's objects need not outlive the call.
awaitable<WorkerResult<StartupEnrollment>> enroll_at_startup(WorkerConfig config, gpu::SharedGpuBackend gpu,
                                                             StopWait wait_for_stop, EnrollmentWaits waits) {
  return enroll_at_startup_impl(std::move(config), std::move(gpu), std::move(wait_for_stop), waits);
}

}  // namespace gpuz
