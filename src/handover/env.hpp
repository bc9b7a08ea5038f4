// How a replacement process knows it is one (its environment), the process-wide
// handover flags with their notifier, and process identity from /proc.
#pragma once

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "handover/handover_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::handover {

inline constexpr const char* kGenerationEnv = "GPUZ_HANDOVER_GENERATION";
inline constexpr const char* kTokenEnv = "GPUZ_HANDOVER_TOKEN";
inline constexpr const char* kGatewayPortEnv = "GPUZ_HANDOVER_GATEWAY_PORT";
inline constexpr const char* kOldPidEnv = "GPUZ_HANDOVER_OLD_PID";

// The replacement's authorization, set by the old generation when it starts it.
struct HandoverEnv {
  std::string generation;
  std::string token;
  std::uint16_t gatewayPort = 0;
  std::uint32_t oldPid = 0;

  bool operator==(const HandoverEnv&) const = default;
};

// All four variables or nothing: a missing, non-UTF-8 or invalid one means this is
// an ordinary worker. Generation and token are trimmed of Unicode white space and
// must not be empty; port and pid are plain decimals other than 0. Read at every call.
std::optional<HandoverEnv> read_handover_env();

// Nothing once this replacement finished its handover, else `read_handover_env`.
std::optional<HandoverEnv> handover_context();

// Process-wide flags, false at start. Changing "active" or "connection yielded"
// wakes every waiter of the handover notifier.
bool handover_active();
void set_handover_active(bool value);
bool connection_yielded();
void set_connection_yielded(bool value);
bool handover_finished();
void set_handover_finished();
bool handover_abort_requested();
void set_handover_abort_requested();

// Woken by every change of the flags above; waiters take a ticket, check their
// flag, then wait on the ticket.
Notify& handover_notifier();

// Completes as soon as the handover-active flag is false (at once when it is).
awaitable<void> wait_handover_inactive();

// The start time of a process in clock ticks since boot (the 22nd field of
// "/proc/{pid}/stat"), or nothing when it cannot be read.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);
// Parses the content of a stat file; the command name may hold spaces and ")".
std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat_line);
// Whether a stat line shows a process that has ended and waits to be reaped
// (state "Z"), is being torn down ("X") or is exiting (the kernel's exiting flag).
bool stat_shows_ended_process(std::string_view stat_line);
// Whether the stat file of `pid` shows it so; an unreadable one does not. For an
// own child not reaped yet, whose pid cannot be reused meanwhile. Reads /proc:
// blocking.
bool process_shows_ended(std::uint32_t pid);
// True exactly when `pid` is a live process that started at `start_ticks`; a pid
// that was reused by another process does not match, nor does an ended process
// that was not reaped yet, and 0 ticks never match.
bool process_identity_matches(std::uint32_t pid, std::uint64_t start_ticks);
// This process's start ticks.
HandoverResult<std::uint64_t> current_process_identity();

}  // namespace gpuz::handover
