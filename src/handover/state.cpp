/*
 * Converts handover states to and from the names written in the record, and decides which moves
 * between states are legal. Both conversions use one table indexed by the state's number, so
 * writing and parsing cannot disagree on a name. The transition check is a separate switch that
 * reads no shared data.
 */
#include "handover/state.hpp"

#include <array>

namespace gpuz::handover {

namespace {

// Must keep the enum's order, because the index is the state's number: Draining is 4 and picks
// "draining".
constexpr std::array<std::string_view, 11> kWireNames = {
    "prepared",          "claimed",     "replacement_ready", "drain_authorized", "draining",
    "committing",        "complete",    "abort_requested",   "old_resumed",      "abort_finalized",
    "aborted",
};

}  // namespace

std::string_view handover_state_wire_name(HandoverState s) { return kWireNames[static_cast<std::size_t>(s)]; }

std::optional<HandoverState> parse_handover_state(std::string_view wire) {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == wire) return static_cast<HandoverState>(i);
  }
  return std::nullopt;
}

bool handover_transition_allowed(HandoverState from, HandoverState to) {
  using S = HandoverState;
  switch (from) {
    case S::Prepared: return to == S::Claimed;
    // A claimed record can complete, but an abort request is accepted from ReplacementReady
    // onwards.
    case S::Claimed: return to == S::ReplacementReady || to == S::Complete;
    case S::ReplacementReady: return to == S::DrainAuthorized || to == S::Complete || to == S::AbortRequested;
    case S::DrainAuthorized:
      return to == S::DrainAuthorized || to == S::Draining || to == S::Complete || to == S::AbortRequested;
    case S::Draining: return to == S::Draining || to == S::Committing || to == S::Complete || to == S::AbortRequested;
    // Once committing, an abort is refused.
    case S::Committing: return to == S::Complete;
    case S::Complete: return false;
    case S::AbortRequested: return to == S::AbortRequested || to == S::OldResumed;
    case S::OldResumed: return to == S::AbortFinalized;
    case S::AbortFinalized: return to == S::AbortFinalized || to == S::Aborted;
    case S::Aborted: return false;
  }
  return false;
}

}  // namespace gpuz::handover
