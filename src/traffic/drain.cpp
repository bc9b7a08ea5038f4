#include "traffic/drain.hpp"

#include "traffic/gate.hpp"

namespace gpuz::traffic {

bool GatewayDrainState::begin_stream() {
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

bool GatewayDrainState::accepting() {
  auto g = state_.lock();
  return g->accepting;
}

GatewayDrainState& gateway_drain_state() {
  static auto* s = new GatewayDrainState();
  return *s;
}

bool begin_drain_stream() { return gateway_drain_state().begin_stream(); }
void release_drain_stream() { gateway_drain_state().release_stream(); }

void end_inference_stream() {
  struct DrainRelease {
    ~DrainRelease() { release_drain_stream(); }
  } drain;
  release_inference_stream();
}

}  // namespace gpuz::traffic
