#include "handover/env.hpp"

#include "base/sync.hpp"
#include "config.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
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


bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point that starts at `i` and its length (the input is valid UTF-8).
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = decode_at(s, 0);
    if (!is_unicode_space(cp)) break;
    s.remove_prefix(std::min(n, s.size()));
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = decode_at(s, start);
    if (!is_unicode_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

std::optional<HandoverEnv> read_handover_env() {
  auto generation = env_text(kGenerationEnv);
  auto token = env_text(kTokenEnv);
  auto port = env_text(kGatewayPortEnv);
  auto pid = env_text(kOldPidEnv);
  if (!generation || !token || !port || !pid) return std::nullopt;
  HandoverEnv env;
  env.generation = std::string(trim_unicode_whitespace(*generation));
  env.token = std::string(trim_unicode_whitespace(*token));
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

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return parse_stat_start_ticks(ss.str());
}

bool process_identity_matches(std::uint32_t pid, std::uint64_t start_ticks) {
  if (start_ticks == 0) return false;
  auto ticks = process_start_ticks(pid);
  return ticks && *ticks == start_ticks;
}

HandoverResult<std::uint64_t> current_process_identity() {
  auto ticks = process_start_ticks(static_cast<std::uint32_t>(::getpid()));
  if (!ticks) return Err{HandoverError::state("read current worker process identity from /proc")};
  return *ticks;
}

}  // namespace gpuz::handover
