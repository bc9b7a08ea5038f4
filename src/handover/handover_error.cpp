/*
 * Turns a handover failure into one line of text for operators. The kind picks the wording: some
 * errors carry their whole message, others join a context to an OS or JSON cause, and a timeout is
 * built from its stored details, with the limit rendered by the duration formatter. Boxing then
 * wraps that line in the program-wide node-lock error.
 */
#include "handover/handover_error.hpp"

#include <fmt/format.h>

namespace gpuz::handover {

// The text stays empty for this kind, so `context()` says nothing about a timeout.
HandoverError HandoverError::timeout(TimeoutInfo info) {
  HandoverError e(Kind::Timeout, {});
  e.timeout_ = std::move(info);
  return e;
}

std::optional<std::string> HandoverError::cause() const {
  switch (kind_) {
    case Kind::RecordIo:
    case Kind::SystemdIo: return os_.message();
    case Kind::RecordEncoding: return json_error_;
    default: return std::nullopt;
  }
}

namespace {

// A whole part and a fraction of `frac_digits` digits, without trailing zeros.
std::string decimal(std::uint64_t whole, std::uint64_t frac, int frac_digits) {
  std::string s = std::to_string(whole);
  if (frac == 0) return s;
  // Zero-padding keeps the fraction's place value: 1'050'000 ns gives whole 1 and fraction 50'000,
  // padded to "050000", then trimmed to "1.05ms".
  std::string f = fmt::format("{:0{}}", frac, frac_digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative count becomes 0 before the cast, which would otherwise wrap it to a huge unsigned
  // value.
  auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3) + "\u00b5s";
  return std::to_string(ns) + "ns";
}

std::string handover_error_text(const HandoverError& e) {
  using K = HandoverError::Kind;
  switch (e.kind()) {
    case K::State:
    case K::Storage:
    case K::Systemd: return e.context();
    case K::OperatorAborted: return "worker handover was aborted by the operator";
    case K::Timeout: {
      // Dereferenced unchecked: only `timeout()` creates this kind, and it always fills the info.
      const auto& t = *e.timeout_info();
      return fmt::format("timed out after {} waiting for {} in handover generation {} (last state: {}); {}",
                         format_duration(t.timeout), t.operation, t.generation,
                         handover_state_wire_name(t.last_state), t.remediation);
    }
    case K::RecordIo:
    case K::RecordEncoding:
    case K::SystemdIo: return fmt::format("{}: {}", e.context(), e.cause().value_or(""));
  }
  return e.context();
}

WorkerError box_handover_error(const std::string& lock_path, const HandoverError& e) {
  return WorkerError::node_lock(lock_path, handover_error_text(e));
}

}  // namespace gpuz::handover
