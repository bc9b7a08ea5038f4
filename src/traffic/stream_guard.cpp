/*
 * Passes a body's data chunks through and ends the stream when the guard is destroyed, not when
 * the body runs out.
 */
#include "traffic/stream_guard.hpp"

#include "traffic/drain.hpp"

#include <utility>

namespace gpuz::traffic {

InferenceStreamGuard::InferenceStreamGuard(BodySource body, std::function<void()> end)
    : body_(std::move(body)), end_(end ? std::move(end) : std::function<void()>(end_inference_stream)) {}

// A moved-from std::function may keep its target, so the source is emptied explicitly; otherwise
// both destructors could end the stream.
InferenceStreamGuard::InferenceStreamGuard(InferenceStreamGuard&& o) noexcept
    : body_(std::move(o.body_)), end_(std::exchange(o.end_, nullptr)) {}

InferenceStreamGuard::~InferenceStreamGuard() {
  if (auto end = std::exchange(end_, nullptr)) end();
}

awaitable<std::optional<std::string>> InferenceStreamGuard::next_chunk() {
  for (;;) {
    std::optional<BodyFrame> frame = co_await body_();
    if (!frame) co_return std::nullopt;
    // An empty string still counts as a chunk.
    if (frame->data) co_return std::move(*frame->data);
  }
}

}  // namespace gpuz::traffic
