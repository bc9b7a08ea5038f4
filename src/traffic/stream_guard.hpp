// The response body of one admitted inference stream, handed out by the gateway:
// data chunks pass through unchanged, and however the body ends (finished, failed,
// dropped by the client, or an error unwinding through it) the stream is ended
// exactly once.
#pragma once

#include "base/runtime.hpp"

#include <functional>
#include <optional>
#include <string>

namespace gpuz::traffic {

// One frame of an engine's response body; trailers and other frames without data
// have no `data`.
struct BodyFrame {
  std::optional<std::string> data;
};

// The next frame of a body, nothing at its end; an error is thrown.
using BodySource = std::function<awaitable<std::optional<BodyFrame>>()>;

class InferenceStreamGuard {
 public:
  // `end` ends the stream; by default on the process-wide gate and drain state.
  explicit InferenceStreamGuard(BodySource body, std::function<void()> end = {});
  ~InferenceStreamGuard();
  InferenceStreamGuard(InferenceStreamGuard&& o) noexcept;
  InferenceStreamGuard& operator=(InferenceStreamGuard&&) = delete;
  InferenceStreamGuard(const InferenceStreamGuard&) = delete;
  InferenceStreamGuard& operator=(const InferenceStreamGuard&) = delete;

  // The next data chunk, nothing at the end of the body.
  awaitable<std::optional<std::string>> next_chunk();

 private:
  BodySource body_;
  std::function<void()> end_;  // empty once the stream was ended (or moved away)
};

}  // namespace gpuz::traffic
