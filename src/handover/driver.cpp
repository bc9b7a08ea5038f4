#include "handover/driver.hpp"

#include "base/log.hpp"
#include "base/saturating.hpp"
#include "handover/env.hpp"
#include "handover/record.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <limits>
#include <variant>

#include <unistd.h>

namespace gpuz::handover {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kDriverLog = "gpu_zorvane_worker::handover";

}  // namespace

awaitable<Result<ProcessExitStatus, std::error_code>> ReplacementChild::wait_exit(Clock::duration poll) {
  for (;;) {
    auto r = try_wait();
    if (!r) co_return Err{r.error()};
    if (*r) co_return **r;
    co_await sleep_for(poll);
  }
}

HandoverResult<void> advance_old_generation_handover(const PreparedHandover& prepared, HandoverState target,
                                                     std::uint64_t active_streams) {
  const auto dir = prepared.record_path.parent_path();
  if (dir.empty()) return Err{HandoverError::state("handover record has no parent")};
  auto lock = lock_handover_state(dir);
  if (!lock) return Err{lock.error()};
  auto record = read_handover_record(prepared.record_path);
  if (!record) return Err{record.error()};
  if (record->generation != prepared.record.generation || record->token != prepared.record.token)
    return Err{HandoverError::state("handover record no longer belongs to the old generation")};
  // The replacement asked for an abort: no progress may be written over it.
  if (record->state == HandoverState::AbortRequested && target != HandoverState::OldResumed)
    return Err{HandoverError::operator_aborted()};
  if (auto moved = transition_handover_state(*record, target); !moved) return Err{moved.error()};
  record->activeStreams = active_streams;
  return write_handover_record(prepared.record_path, *record);
}

HandoverResult<void> count_systemd_barrier_failure(const PreparedHandover& prepared) {
  const auto dir = prepared.record_path.parent_path();
  if (dir.empty()) return Err{HandoverError::state("handover record has no parent")};
  auto lock = lock_handover_state(dir);
  if (!lock) return Err{lock.error()};
  auto record = read_handover_record(prepared.record_path);
  if (!record) return Err{record.error()};
  if (record->generation != prepared.record.generation || record->oldPid != static_cast<std::uint32_t>(::getpid()))
    return Err{HandoverError::state("cannot record a barrier failure for another handover")};
  record->systemdBarrierFailures = saturating_add(record->systemdBarrierFailures, std::uint64_t{1});
  return write_handover_record(prepared.record_path, *record);
}

namespace {

// The two record watches of the driver and how each reads the record's state.
enum class WatchKind { DrainAuthorization, AbortRequest };

enum class Verdict { Wait, Done, Fail };

struct Classified {
  Verdict verdict = Verdict::Wait;
  std::optional<HandoverError> error;
};

Classified classify(WatchKind kind, HandoverState s) {
  using S = HandoverState;
  auto fail = [](std::string text) { return Classified{Verdict::Fail, HandoverError::state(std::move(text))}; };
  const auto name = handover_state_wire_name(s);
  if (kind == WatchKind::DrainAuthorization) {
    switch (s) {
      case S::Prepared:
      case S::Claimed:
      case S::ReplacementReady: return {Verdict::Wait, std::nullopt};
      case S::DrainAuthorized: return {Verdict::Done, std::nullopt};
      case S::AbortRequested: return {Verdict::Fail, HandoverError::operator_aborted()};
      default: return fail(fmt::format("handover state {} cannot wait for drain authorization", name));
    }
  }
  switch (s) {
    case S::DrainAuthorized:
    case S::Draining: return {Verdict::Wait, std::nullopt};
    case S::AbortRequested: return {Verdict::Done, std::nullopt};
    case S::Committing:
    case S::Complete: return fail("worker handover can no longer be aborted");
    default: return fail(fmt::format("handover state {} cannot wait for an abort request", name));
  }
}

// A bounded poll of the record file, read without the lock. It keeps its own
// deadline and reading rhythm across the drain loop's rounds, which each give it a
// stop time; a stop cuts only its sleep, never a read's effect (it has none).
class RecordWatch {
 public:
  RecordWatch(WatchKind kind, const PreparedHandover& prepared, const DriverTimings& t)
      : kind_(kind), prepared_(prepared), t_(t), deadline_(Clock::now() + t.watch_timeout), next_read_(Clock::now()) {}

  // The watch's end (success: what it waited for happened), or nothing once `stop` passed first.
  awaitable<std::optional<HandoverResult<void>>> run_until(std::optional<Clock::time_point> stop) {
    for (;;) {
      auto now = Clock::now();
      if (now >= next_read_) {
        if (auto end = co_await read_once()) co_return std::move(*end);
        now = Clock::now();
        next_read_ = std::min(now + t_.watch_poll, deadline_);
      }
      auto wake = next_read_;
      if (stop && *stop < wake) wake = *stop;
      if (wake > now) co_await sleep_for(wake - now);
      if (stop && Clock::now() >= *stop && Clock::now() < next_read_) co_return std::nullopt;
    }
  }

 private:
  awaitable<std::optional<HandoverResult<void>>> read_once() {
    auto record = co_await read_handover_record_async(prepared_.record_path);
    if (!record) co_return HandoverResult<void>{Err{record.error()}};
    if (record->generation != prepared_.record.generation)
      co_return HandoverResult<void>{Err{HandoverError::state("handover record was replaced by another generation")}};
    auto c = classify(kind_, record->state);
    if (c.verdict == Verdict::Done) co_return HandoverResult<void>{};
    if (c.verdict == Verdict::Fail) co_return HandoverResult<void>{Err{std::move(*c.error)}};
    if (Clock::now() >= deadline_) {
      const bool drain = kind_ == WatchKind::DrainAuthorization;
      co_return HandoverResult<void>{Err{HandoverError::timeout(
          {drain ? "controller authorization to drain the old gateway"
                 : "an operator abort request while the old gateway drains",
           prepared_.record.generation, t_.watch_timeout, record->state,
           drain ? "keep both gateways active, inspect proxy quorum, then retry or abort from the controller"
                 : "inspect active inference streams and retry or finalize the handover from the controller"})}};
    }
    co_return std::nullopt;
  }

  WatchKind kind_;
  const PreparedHandover& prepared_;
  const DriverTimings& t_;
  Clock::time_point deadline_;
  Clock::time_point next_read_;
};

bool is_timeout(const HandoverError& e) { return e.kind() == HandoverError::Kind::Timeout; }

// The replacement watch's end as the phase's error.
HandoverError replacement_error(const Result<ProcessExitStatus, std::error_code>& end, const char* exited,
                                const char* unwatchable) {
  if (end) return HandoverError::state(fmt::format("{}: {}", exited, exit_status_text(*end)));
  return HandoverError::state(fmt::format("{}: {}", unwatchable, end.error().message()));
}

class Driver {
 public:
  Driver(OldGenerationHandover h, OldGenerationEffects fx, DriverTimings t)
      : h_(std::move(h)), fx_(std::move(fx)), t_(t) {}

  awaitable<DriverOutcome> run() {
    if (auto failed = co_await authorization()) co_return co_await give_up(std::move(*failed));
    if (auto failed = co_await drain()) {
      fx_.resume_intake();
      co_return co_await give_up(std::move(*failed));
    }
    co_return co_await commit();
  }

 private:
  const std::string& generation() const { return h_.prepared.record.generation; }

  // Phase 1: both gateways serve until the controller authorizes the drain.
  awaitable<std::optional<HandoverError>> authorization() {
    for (;;) {
      RecordWatch watch(WatchKind::DrainAuthorization, h_.prepared, t_);
      auto r = co_await (watch.run_until(std::nullopt) || h_.replacement->wait_exit(t_.child_poll));
      if (r.index() == 1) {
        co_return replacement_error(std::get<1>(r), "replacement worker exited before proxy quorum",
                                    "cannot wait for replacement worker");
      }
      auto end = std::move(*std::get<0>(r));
      if (end) co_return std::nullopt;
      if (!is_timeout(end.error())) co_return std::move(end).error();
      log::warn(kDriverLog, "proxy quorum is still pending; keeping both worker gateways active",
                {{"error", handover_error_text(end.error())}, {"generation", generation()}});
    }
  }

  awaitable<HandoverResult<void>> write_progress(HandoverState target, std::uint64_t streams) {
    auto job = [this, target, streams] { return advance_old_generation_handover(h_.prepared, target, streams); };
    co_return co_await blocking(std::move(job));
  }

  // Phase 2: no new inference streams; the record follows the count down to 0.
  awaitable<std::optional<HandoverError>> drain() {
    fx_.stop_intake();
    std::uint64_t last = fx_.active_streams();
    if (auto w = co_await write_progress(HandoverState::Draining, last); !w) co_return std::move(w).error();
    RecordWatch abort_watch(WatchKind::AbortRequest, h_.prepared, t_);
    std::optional<RecordWatch> rearmed;
    for (;;) {
      const std::uint64_t n = fx_.active_streams();
      if (n == 0) {
        // The last stream ended: committing in this same round.
        if (auto w = co_await write_progress(HandoverState::Committing, 0); !w) co_return std::move(w).error();
        co_return std::nullopt;
      }
      if (n != last) {
        if (auto w = co_await write_progress(HandoverState::Draining, n); !w) co_return std::move(w).error();
        last = n;
      }
      RecordWatch& watch = rearmed ? *rearmed : abort_watch;
      auto r = co_await (h_.replacement->wait_exit(t_.child_poll) ||
                         watch.run_until(Clock::now() + t_.drain_poll));
      if (r.index() == 0) {
        co_return replacement_error(std::get<0>(r), "replacement worker exited during inference drain",
                                    "cannot monitor replacement worker during inference drain");
      }
      auto end = std::move(std::get<1>(r));
      if (!end) continue;  // the round's pause ended
      if (*end) co_return HandoverError::operator_aborted();
      if (!is_timeout(end->error())) co_return std::move(*end).error();
      log::warn(kDriverLog, "old gateway is still draining; rearming the bounded abort watcher",
                {{"error", handover_error_text(end->error())}, {"generation", generation()}});
      rearmed.emplace(WatchKind::AbortRequest, h_.prepared, t_);
    }
  }

  // Phase 3: the replacement becomes systemd's main process, then this one ends.
  awaitable<DriverOutcome> commit() {
    const std::uint32_t pid = h_.replacement_pid;
    for (std::uint32_t attempt = 1;; ++attempt) {
      auto handoff = [this, pid] { return fx_.transfer_main_pid(pid); };
      auto done = co_await blocking(std::move(handoff));
      if (done) {
        // The acknowledgement says systemd follows the replacement now, not that
        // the replacement still lives: exiting after it died would leave the node
        // with no worker at all.
        auto ended = co_await replacement_end_after_handoff();
        if (!ended) {
          fx_.exit_process();
          co_return DriverOutcome::Exited;
        }
        co_return co_await keep_the_node(std::move(*ended));
      }
      auto count = [this] { return count_systemd_barrier_failure(h_.prepared); };
      (void)co_await blocking(std::move(count));
      log::error(kDriverLog, "could not transfer systemd MainPID; keeping both generations alive",
                 {{"error", handover_error_text(done.error())}, {"replacement_pid", std::to_string(pid)}});
      if (attempt >= t_.handoff_attempts) {
        co_return co_await keep_the_node(HandoverError::state(
            fmt::format("systemd MainPID transfer failed {} times: {}", attempt, handover_error_text(done.error()))));
      }
      auto r = co_await (sleep_for(t_.handoff_pause) || h_.replacement->wait_exit(t_.child_poll));
      if (r.index() == 1) {
        co_return co_await keep_the_node(replacement_error(std::get<1>(r),
                                                           "replacement worker exited before systemd handoff",
                                                           "cannot monitor replacement worker before systemd handoff"));
      }
    }
  }

  // Whether the replacement has ended by the time the hand-off was acknowledged;
  // nothing while it lives. The service manager handled the MAINPID datagram before
  // it acknowledged the barrier and refuses a process that already ended, so this
  // look must see everything that ended by then as ended. A killed process cannot
  // be reaped until its last thread is torn down, which a loaded node may take a
  // while over; its first thread shows it ended well before (the service manager's
  // own test). Such a process is waited for (bounded) only to name how it ended.
  awaitable<std::optional<HandoverError>> replacement_end_after_handoff() {
    static constexpr const char* kExited = "replacement worker exited before systemd handoff";
    static constexpr const char* kUnwatchable = "cannot monitor replacement worker before systemd handoff";
    auto reaped = h_.replacement->try_wait();
    if (!reaped) co_return replacement_error(Err{reaped.error()}, kExited, kUnwatchable);
    if (*reaped) co_return replacement_error(**reaped, kExited, kUnwatchable);
    auto look = [pid = h_.replacement_pid] { return process_shows_ended(pid); };
    if (!co_await blocking(std::move(look))) co_return std::nullopt;
    if (auto end = co_await with_timeout(t_.teardown_wait, h_.replacement->wait_exit(t_.child_poll))) {
      co_return replacement_error(*end, kExited, kUnwatchable);
    }
    co_return HandoverError::state(fmt::format("{}: ended, its threads not yet torn down", kExited));
  }

  // Gives the hand-off up in phase 3: an attempt may have moved systemd's main
  // process to the replacement already (sent, then unacknowledged or followed by
  // the replacement's death), so this process claims it back before it serves
  // again; otherwise the service manager would count the service as ended.
  awaitable<DriverOutcome> keep_the_node(HandoverError e) {
    const auto own = static_cast<std::uint32_t>(::getpid());
    auto reclaim = [this, own] { return fx_.transfer_main_pid(own); };
    if (auto back = co_await blocking(std::move(reclaim)); !back) {
      log::error(kDriverLog, "cannot take systemd MainPID back for the old worker generation",
                 {{"error", handover_error_text(back.error())}});
    }
    fx_.resume_intake();
    co_return co_await give_up(std::move(e));
  }

  awaitable<DriverOutcome> give_up(HandoverError e) {
    DriverOutcome outcome;
    if (e.kind() == HandoverError::Kind::OperatorAborted) {
      auto job = [this] { resume_after_operator_abort(); };
      co_await blocking(std::move(job));
      outcome = DriverOutcome::Resumed;
    } else {
      auto job = [this, reason = handover_error_text(e)] { abandon_failed_handover(reason); };
      co_await blocking(std::move(job));
      outcome = DriverOutcome::Abandoned;
    }
    // The replacement may live on (an abort it has yet to finish, a record another
    // generation took over); it is never killed, but once it ends it is reaped, so
    // its identity stops matching and a later self-update is not refused for it.
    (void)co_await h_.replacement->wait_exit(t_.child_poll);
    co_return outcome;
  }

  void abandon_failed_handover(const std::string& reason) {
    log::error(kDriverLog, "replacement failed; abandoning worker handover", {{"reason", reason}});
    if (auto restored = fx_.restore_backup(h_.exe_path); !restored) {
      log::error(kDriverLog, "cannot restore worker backup after failed handover", {{"error", restored.error()}});
    }
    fx_.mark_rolled_back(h_.marker_path, reason);
    remove_aborted_handover_record(h_.prepared);
  }

  void resume_after_operator_abort() {
    const std::string reason = handover_error_text(HandoverError::operator_aborted());
    if (auto restored = fx_.restore_backup(h_.exe_path); !restored) {
      log::error(kDriverLog, "cannot restore worker backup after handover abort", {{"error", restored.error()}});
    }
    fx_.mark_rolled_back(h_.marker_path, reason);
    if (auto resumed = advance_old_generation_handover(h_.prepared, HandoverState::OldResumed, 0); !resumed) {
      log::error(kDriverLog, "cannot resume old worker generation after handover abort",
                 {{"error", handover_error_text(resumed.error())}});
      return;
    }
    set_connection_yielded(false);
    set_handover_active(false);
  }

  OldGenerationHandover h_;
  OldGenerationEffects fx_;
  DriverTimings t_;
};

}  // namespace

awaitable<DriverOutcome> drive_old_generation_handover(OldGenerationHandover handover, OldGenerationEffects effects,
                                                       DriverTimings timings) {
  Driver driver(std::move(handover), std::move(effects), timings);
  co_return co_await driver.run();
}

}  // namespace gpuz::handover
