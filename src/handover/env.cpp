#include "handover/env.hpp"

#include "base/files.hpp"
#include "base/sync.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

namespace gpuz::handover {

Notify& handover_notifier() {
  static auto* n = new Notify();
  return *n;
}

namespace {

std::atomic<bool> g_active{false};
std::atomic<bool> g_yielded{false};
std::atomic<bool> g_finished{false};
std::atomic<bool> g_abort_requested{false};

}  // namespace

std::optional<HandoverEnv> read_handover_env() {
  auto generation = env_non_empty(kGenerationEnv);
  auto token = env_non_empty(kTokenEnv);
  auto port = env_non_empty(kGatewayPortEnv);
  auto pid = env_non_empty(kOldPidEnv);
  if (!generation || !token || !port || !pid) return std::nullopt;
  HandoverEnv env;
  env.generation = std::string(trim_unicode_space(*generation));
  env.token = std::string(trim_unicode_space(*token));
  if (env.generation.empty() || env.token.empty()) return std::nullopt;
  auto p = parse_u16(*port);
  auto o = parse_u32(*pid);
  if (!p || *p == 0 || !o || *o == 0) return std::nullopt;
  env.gatewayPort = *p;
  env.oldPid = *o;
  return env;
}

std::optional<HandoverEnv> handover_context() {
  if (handover_finished()) return std::nullopt;
  return read_handover_env();
}

bool handover_active() { return g_active.load(); }
void set_handover_active(bool value) {
  g_active.store(value);
  handover_notifier().notify_all();
}
bool connection_yielded() { return g_yielded.load(); }
void set_connection_yielded(bool value) {
  g_yielded.store(value);
  handover_notifier().notify_all();
}
bool handover_finished() { return g_finished.load(); }
void set_handover_finished() { g_finished.store(true); }
bool handover_abort_requested() { return g_abort_requested.load(); }
void set_handover_abort_requested() { g_abort_requested.store(true); }

awaitable<void> wait_handover_inactive() {
  for (;;) {
    // Take the ticket before looking at the flag so a change in between still wakes us.
    auto ticket = handover_notifier().ticket();
    if (!handover_active()) co_return;
    co_await handover_notifier().wait(ticket);
  }
}

std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view line) {
  auto close = line.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream rest{std::string(line.substr(close + 2))};
  std::string item;
  for (int i = 0; i < 20; ++i) {
    if (!(rest >> item)) return std::nullopt;
  }
  if (item.empty() || item.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : item) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A stat line is a few hundred bytes; a command name cannot make it much longer.
constexpr std::uint64_t kStatReadLimit = 64 * 1024;

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  // Through our own descriptor (close-on-exec), never a stream that leaks to a child.
  auto text = read_input_file(fmt::format("/proc/{}/stat", pid), kStatReadLimit);
  if (!text) return std::nullopt;
  return parse_stat_start_ticks(*text);
}

bool stat_shows_ended_process(std::string_view line) {
  auto close = line.rfind(") ");
  if (close == std::string_view::npos) return false;
  auto state = line.substr(close + 2, 1);
  if (state == "Z" || state == "X") return true;
  // A killed process lets its files, and the locks on them, go while it exits,
  // before it shows as a zombie: the kernel's exiting flag in the flags item (the
  // 7th after the command name) already says it ended.
  constexpr std::uint64_t kExitingFlag = 0x4;
  std::istringstream rest{std::string(line.substr(close + 2))};
  std::string item;
  for (int i = 0; i < 7; ++i) {
    if (!(rest >> item)) return false;
  }
  if (item.empty() || item.size() > 20) return false;
  std::uint64_t flags = 0;
  for (char c : item) {
    if (c < '0' || c > '9') return false;
    flags = flags * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return (flags & kExitingFlag) != 0;
}

bool process_shows_ended(std::uint32_t pid) {
  auto text = read_input_file(fmt::format("/proc/{}/stat", pid), kStatReadLimit);
  return text && stat_shows_ended_process(*text);
}

bool process_identity_matches(std::uint32_t pid, std::uint64_t start_ticks) {
  if (start_ticks == 0) return false;
  auto text = read_input_file(fmt::format("/proc/{}/stat", pid), kStatReadLimit);
  if (!text) return false;
  // A child that ended but was not reaped yet keeps its stat file and start time;
  // it is gone all the same and must not keep a handover record live.
  if (stat_shows_ended_process(*text)) return false;
  auto ticks = parse_stat_start_ticks(*text);
  return ticks && *ticks == start_ticks;
}

HandoverResult<std::uint64_t> current_process_identity() {
  auto ticks = process_start_ticks(static_cast<std::uint32_t>(::getpid()));
  if (!ticks) return Err{HandoverError::state("read current worker process identity from /proc")};
  return *ticks;
}

}  // namespace gpuz::handover
