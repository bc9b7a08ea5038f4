// The program-wide error type of the process-level code: command line, node lock,
// start-up, identity, enrollment, TLS set-up and the controller connection.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <system_error>

namespace gpuz {

// The fixed prefix of every enrollment token.
inline constexpr std::string_view kEnrollTokenPrefix = "gpuz-enr1.";

class WorkerError {
 public:
  // The order is the variant index; NodeLockBusy is the one the exit status singles out.
  enum class Kind {
    Io = 0,
    Json,
    Tls,
    PinVerification,
    TokenMalformed,
    EnrollHttp,
    TokenlessRefused,
    CertGen,
    IdentityStore,
    NotEnrolled,
    WebSocket,
    Config,
    NodeLockBusy,
    NodeLock,
    // Not a failure: the crash-loop guard put the previous executable back, and the
    // process must end with exit code 70 (and print nothing) so that the service
    // manager starts the restored executable.
    CrashLoopRolledBack,
    // A failure whose text is complete as it stands (the host application apply's).
    Failed,
  };

  // An unspecified I/O error; exists so that results can be default-constructed.
  WorkerError() : kind_(Kind::Io) {}

  static WorkerError io(std::error_code ec) { return WorkerError(Kind::Io, ec.message(), ec); }
  static WorkerError io(std::string msg) { return WorkerError(Kind::Io, std::move(msg)); }
  // An operating-system error of the kind `ec`, shown with a text of its own.
  static WorkerError io(std::error_code ec, std::string msg) { return WorkerError(Kind::Io, std::move(msg), ec); }
  static WorkerError json(std::string msg) { return WorkerError(Kind::Json, std::move(msg)); }
  static WorkerError tls(std::string msg) { return WorkerError(Kind::Tls, std::move(msg)); }
  static WorkerError pin_verification(std::string msg) { return WorkerError(Kind::PinVerification, std::move(msg)); }
  static WorkerError token_malformed(std::string msg) { return WorkerError(Kind::TokenMalformed, std::move(msg)); }
  static WorkerError enroll_http(std::uint16_t status, std::string body) {
    WorkerError e(Kind::EnrollHttp, std::move(body));
    e.status_ = status;
    return e;
  }
  static WorkerError tokenless_refused(std::string msg) { return WorkerError(Kind::TokenlessRefused, std::move(msg)); }
  static WorkerError cert_gen(std::string msg) { return WorkerError(Kind::CertGen, std::move(msg)); }
  static WorkerError identity_store(std::string msg) { return WorkerError(Kind::IdentityStore, std::move(msg)); }
  static WorkerError not_enrolled() { return WorkerError(Kind::NotEnrolled, {}); }
  static WorkerError websocket(std::string msg) { return WorkerError(Kind::WebSocket, std::move(msg)); }
  static WorkerError config(std::string msg) { return WorkerError(Kind::Config, std::move(msg)); }
  static WorkerError failed(std::string msg) { return WorkerError(Kind::Failed, std::move(msg)); }
  static WorkerError node_lock_busy(std::string path) {
    WorkerError e(Kind::NodeLockBusy, {});
    e.path_ = std::move(path);
    return e;
  }
  static WorkerError node_lock(std::string path, std::string cause) {
    WorkerError e(Kind::NodeLock, std::move(cause));
    e.path_ = std::move(path);
    return e;
  }
  static WorkerError node_lock(std::string path, std::error_code ec) {
    WorkerError e(Kind::NodeLock, ec.message(), ec);
    e.path_ = std::move(path);
    return e;
  }

  static WorkerError crash_loop_rolled_back() { return WorkerError(Kind::CrashLoopRolledBack, {}); }

  Kind kind() const { return kind_; }
  int index() const { return static_cast<int>(kind_); }
  // The payload text (the cause, body or message without the variant's prefix).
  const std::string& detail() const { return text_; }
  std::uint16_t status() const { return status_; }
  const std::string& path() const { return path_; }
  std::error_code os_error() const { return os_; }

  // The variant's fixed text with its payload filled in.
  std::string message() const;

 private:
  WorkerError(Kind k, std::string text, std::error_code os = {}) : kind_(k), text_(std::move(text)), os_(os) {}

  Kind kind_;
  std::string text_;
  std::error_code os_;
  std::uint16_t status_ = 0;
  std::string path_;
};

template <class T>
using WorkerResult = Result<T, WorkerError>;

// The process exit status for a subcommand that ended with this error.
int exit_code_for(const WorkerError& e);

}  // namespace gpuz
