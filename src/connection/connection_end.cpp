/*
 * Maps each way a session can end to the base wait before the next attempt.
 */
#include "connection/connection_end.hpp"

namespace gpuz {

std::optional<std::chrono::seconds> reconnect_delay_for(const ConnectionEnd& end) {
  using namespace std::chrono_literals;
  // There is no catch-all overload, so an alternative added to the variant does not compile here
  // until it is given a delay.
  struct Visitor {
    using R = std::optional<std::chrono::seconds>;
    R operator()(const ConnectionEnd::Closed&) const { return 1s; }
    R operator()(const ConnectionEnd::Rejected&) const { return 30s; }
    R operator()(const ConnectionEnd::Refused&) const { return 30s; }
    R operator()(const ConnectionEnd::Redirect&) const { return std::nullopt; }
    R operator()(const ConnectionEnd::ProtocolMismatch&) const { return 900s; }
  };
  return std::visit(Visitor{}, end.reason);
}

}  // namespace gpuz
