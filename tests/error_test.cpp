#include "error.hpp"

#include <gtest/gtest.h>

using namespace gpuz;

TEST(WorkerError, TextsAndExitCodes) {
  struct Case {
    WorkerError e;
    std::string text;
    int index;
  };
  const std::vector<Case> cases = {
      {WorkerError::io(std::make_error_code(std::errc::permission_denied)), "io: Permission denied", 0},
      {WorkerError::json("bad"), "json: bad", 1},
      {WorkerError::tls("SPKI pin not found in server chain"), "tls: SPKI pin not found in server chain", 2},
      {WorkerError::pin_verification("x"), "pin verification failed: x", 3},
      {WorkerError::token_malformed("wrong length"), "enrollment token malformed: wrong length", 4},
      {WorkerError::enroll_http(403, "denied"), "enroll HTTP 403: denied", 5},
      {WorkerError::tokenless_refused("r"),
       "tokenless enrollment refused; an explicit enrollment token is required: r", 6},
      {WorkerError::cert_gen("c"), "certificate/key generation: c", 7},
      {WorkerError::identity_store("s"), "identity store: s", 8},
      {WorkerError::not_enrolled(),
       "not enrolled: run `gpu-zorvane-worker enroll --controller wss://HOST:PORT --token-stdin` first, with the "
       "enrollment token on standard input",
       9},
      {WorkerError::websocket("w"), "websocket: w", 10},
      {WorkerError::config("c"), "config: c", 11},
      {WorkerError::node_lock_busy("/run/lock/gpu-zorvane-worker.lock"),
       "another gpu-zorvane-worker process is already running (node lock: /run/lock/gpu-zorvane-worker.lock)", 12},
      {WorkerError::node_lock("/l", "lock inode mode must be 0644"),
       "cannot acquire the gpu-zorvane-worker node lock at /l: lock inode mode must be 0644", 13},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.index(), c.index);
    EXPECT_EQ(exit_code_for(c.e), c.index == 12 ? 75 : 1);
  }
  EXPECT_EQ(kEnrollTokenPrefix.size(), 10u);
}
