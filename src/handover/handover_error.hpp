// The error of every handover operation.
#pragma once

#include "error.hpp"
#include "handover/state.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

namespace gpuz::handover {

class HandoverError {
 public:
  // The order is the variant's index.
  enum class Kind { State, OperatorAborted, Timeout, Storage, RecordIo, RecordEncoding, Systemd, SystemdIo };

  struct TimeoutInfo {
    std::string operation;
    std::string generation;
    std::chrono::nanoseconds timeout{};
    HandoverState last_state = HandoverState::Prepared;
    std::string remediation;
  };

  static HandoverError state(std::string text) { return HandoverError(Kind::State, std::move(text)); }
  static HandoverError operator_aborted() { return HandoverError(Kind::OperatorAborted, {}); }
  static HandoverError timeout(TimeoutInfo info);
  static HandoverError storage(std::string text) { return HandoverError(Kind::Storage, std::move(text)); }
  static HandoverError record_io(std::string context, std::error_code source) {
    return HandoverError(Kind::RecordIo, std::move(context), source);
  }
  static HandoverError record_encoding(std::string context, std::string json_error) {
    HandoverError e(Kind::RecordEncoding, std::move(context));
    e.json_error_ = std::move(json_error);
    return e;
  }
  static HandoverError systemd(std::string text) { return HandoverError(Kind::Systemd, std::move(text)); }
  static HandoverError systemd_io(std::string context, std::error_code source) {
    return HandoverError(Kind::SystemdIo, std::move(context), source);
  }

  Kind kind() const { return kind_; }
  // The own text of State, Storage and Systemd; the context of the variants with a cause.
  const std::string& context() const { return text_; }
  // The operating-system cause of RecordIo and SystemdIo.
  std::error_code os_error() const { return os_; }
  // The text of the underlying cause (OS or JSON error), when the variant has one.
  std::optional<std::string> cause() const;
  const std::optional<TimeoutInfo>& timeout_info() const { return timeout_; }

 private:
  HandoverError(Kind k, std::string text, std::error_code os = {}) : kind_(k), text_(std::move(text)), os_(os) {}

  Kind kind_;
  std::string text_;
  std::error_code os_;
  std::string json_error_;
  std::optional<TimeoutInfo> timeout_;
};

template <class T>
using HandoverResult = Result<T, HandoverError>;

// The operator-facing text of the error.
std::string handover_error_text(const HandoverError& e);

// A duration with its unit, the way operators read it: 300s, 250ms, 1.5s.
std::string format_duration(std::chrono::nanoseconds d);

// The program-wide error of a failed start-up claim: the node lock at `lock_path`
// could not be taken over, and the handover error's text says why.
WorkerError box_handover_error(const std::string& lock_path, const HandoverError& e);

}  // namespace gpuz::handover
