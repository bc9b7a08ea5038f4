// The states of a handover and the moves allowed between them.
#pragma once

#include <optional>
#include <string_view>

namespace gpuz::handover {

// In this order; the order is the state's number where one is needed.
enum class HandoverState {
  Prepared,
  Claimed,
  ReplacementReady,
  DrainAuthorized,
  Draining,
  Committing,
  Complete,
  AbortRequested,
  OldResumed,
  AbortFinalized,
  Aborted,
};

// The snake_case name written in the record.
std::string_view handover_state_wire_name(HandoverState s);
std::optional<HandoverState> parse_handover_state(std::string_view wire);

// Whether a record in `from` may move to `to`. Four states may be re-entered, so a
// repeated command or progress report succeeds; nothing leads back to prepared or
// claimed, and nothing leaves complete or aborted.
bool handover_transition_allowed(HandoverState from, HandoverState to);

}  // namespace gpuz::handover
