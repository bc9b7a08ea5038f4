// The control-channel envelope: every message in either direction is one
// `WsMessage` in one WebSocket text frame.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz {

using Json = nlohmann::ordered_json;

struct DeliveryReport;

struct WsMessage {
  std::string type;
  // Only commands from the controller carry it; the worker's own messages never do.
  std::optional<std::string> request_id;
  Json payload;
  std::uint64_t timestamp = 0;
  // What the message holds while it waits to be sent (a share of a byte budget);
  // given back when the last copy of the message goes, sent or dropped. Never sent.
  std::shared_ptr<const void> hold;
  // Told once the message's frame is on the connection, or that it never will be
  // (`DeliveryReport`); most messages carry none. Never sent.
  std::shared_ptr<DeliveryReport> delivery;
};

// An outgoing event: no request id, timestamp taken now.
WsMessage make_event(std::string type, Json payload);

// Compact JSON with the keys "type", "requestId" (only when present), "payload",
// "timestamp". Nothing when the message cannot be encoded (text that is not UTF-8).
std::optional<std::string> encode_ws_message(const WsMessage& m);

// Reads one inbound text frame as an envelope; nothing when it is not one. A later
// duplicate key wins; `timestamp` must be an unsigned integer written without fraction
// or exponent; `payload` must be present (null is allowed).
std::optional<WsMessage> accept_inbound_text(std::string_view text);

}  // namespace gpuz
