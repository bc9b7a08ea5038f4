/*
 * Turns a WorkerError into the two things a failed run can show, a text and an exit status. Both
 * functions choose by kind alone; the text then draws on whichever payload fields that kind's
 * factory filled in, so a status or a path appears only for the kinds that carry one.
 */
#include "error.hpp"

#include <fmt/format.h>

namespace gpuz {

std::string WorkerError::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("io: {}", text_);
    case Kind::Json: return fmt::format("json: {}", text_);
    case Kind::Tls: return fmt::format("tls: {}", text_);
    case Kind::PinVerification: return fmt::format("pin verification failed: {}", text_);
    case Kind::TokenMalformed: return fmt::format("enrollment token malformed: {}", text_);
    case Kind::EnrollHttp: return fmt::format("enroll HTTP {}: {}", status_, text_);
    case Kind::TokenlessRefused:
      return fmt::format("tokenless enrollment refused; an explicit enrollment token is required: {}", text_);
    case Kind::CertGen: return fmt::format("certificate/key generation: {}", text_);
    case Kind::IdentityStore: return fmt::format("identity store: {}", text_);
    case Kind::NotEnrolled:
      // The token on standard input: on a command line it would show in the process
      // list and the shell history.
      return "not enrolled: run `gpu-zorvane-worker enroll --controller wss://HOST:PORT --token-stdin` first, with "
             "the enrollment token on standard input";
    case Kind::WebSocket: return fmt::format("websocket: {}", text_);
    case Kind::Config: return fmt::format("config: {}", text_);
    case Kind::NodeLockBusy:
      return fmt::format("another gpu-zorvane-worker process is already running (node lock: {})", path_);
    case Kind::NodeLock: return fmt::format("cannot acquire the gpu-zorvane-worker node lock at {}: {}", path_, text_);
    case Kind::CrashLoopRolledBack: return "a crash-looping self-update was rolled back; restarting";
    case Kind::Failed: return text_;
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a newly added kind. Only a value outside the enumeration gets here.
  return text_;
}

// A busy node lock gives 75, but a lock that failed for another reason (NodeLock) falls under the
// default and gives 1.
int exit_code_for(const WorkerError& e) {
  switch (e.kind()) {
    case WorkerError::Kind::NodeLockBusy: return 75;
    case WorkerError::Kind::CrashLoopRolledBack: return 70;
    default: return 1;
  }
}

}  // namespace gpuz
