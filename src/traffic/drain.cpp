/*
 * Counts admitted streams under one lock and raises a wake-up when intake is closed and no stream
 * is left. The free functions work on one process-wide state. Every successful begin needs exactly
 * one release, or the count never returns to zero.
 */
#include "traffic/drain.hpp"

#include "traffic/gate.hpp"

#include <limits>

namespace gpuz::traffic {

bool GatewayDrainState::begin_stream() {
  // The flag is tested and the count raised under one lock, so no stream slips in after
  // close_intake has seen zero.
  auto g = state_.lock();
  if (g.poisoned() || !g->accepting) return false;
  ++g->streams;
  return true;
}

void GatewayDrainState::release_stream() {
  bool wake = false;
  {
    auto g = state_.lock();  // a poisoned state is used as it is
    std::uint64_t s = g->streams;
    if (s > 0) g->streams = s - 1;
    // s is the count before this release: with intake closed, s = 1 raises the wake-up, s = 2 does
    // not.
    wake = s <= 1 && !g->accepting;
  }
  if (wake) drained_.raise();
}

void GatewayDrainState::close_intake() {
  bool wake = false;
  {
    auto g = state_.lock();
    g->accepting = false;
    wake = g->streams == 0;
  }
  if (wake) drained_.raise();
}

void GatewayDrainState::reopen_intake() {
  auto g = state_.lock();
  g->accepting = true;
}

std::uint64_t GatewayDrainState::streams() {
  auto g = state_.lock();
  return g->streams;
}

std::optional<std::uint64_t> GatewayDrainState::sound_streams() {
  auto g = state_.lock();
  if (g.poisoned()) return std::nullopt;
  return g->streams;
}

bool GatewayDrainState::accepting() {
  auto g = state_.lock();
  return g->accepting;
}

GatewayDrainState& gateway_drain_state() {
  static auto* s = new GatewayDrainState();
  return *s;
}

void stop_gateway_intake() { gateway_drain_state().close_intake(); }
void resume_gateway_intake() { gateway_drain_state().reopen_intake(); }

std::uint64_t active_gateway_streams() {
  auto count = gateway_drain_state().sound_streams();
  // An unusable state must not read as zero, which would look drained.
  return count ? *count : std::numeric_limits<std::uint64_t>::max();
}

bool begin_drain_stream() { return gateway_drain_state().begin_stream(); }
void release_drain_stream() { gateway_drain_state().release_stream(); }

void end_inference_stream() {
  // The destructor runs after the gate release, on return or unwinding.
  struct DrainRelease {
    ~DrainRelease() { release_drain_stream(); }
  } drain;
  release_inference_stream();
}

}  // namespace gpuz::traffic
