#include "envelope.hpp"

#include "base/clock.hpp"

namespace gpuz {

WsMessage make_event(std::string type, Json payload) {
  return WsMessage{std::move(type), std::nullopt, std::move(payload), epoch_millis_now()};
}

std::optional<std::string> encode_ws_message(const WsMessage& m) {
  Json j = Json::object();
  j["type"] = m.type;
  if (m.request_id) j["requestId"] = *m.request_id;
  j["payload"] = m.payload;
  j["timestamp"] = m.timestamp;
  try {
    return j.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<WsMessage> accept_inbound_text(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return std::nullopt;
  WsMessage m;
  m.type = type->get<std::string>();
  if (auto rid = j.find("requestId"); rid != j.end() && !rid->is_null()) {
    if (!rid->is_string()) return std::nullopt;
    m.request_id = rid->get<std::string>();
  }
  auto payload = j.find("payload");
  if (payload == j.end()) return std::nullopt;
  // The JSON reader keeps a whole number as an integer only when it was written
  // without fraction or exponent, and as unsigned only when it is not negative.
  auto ts = j.find("timestamp");
  if (ts == j.end() || !ts->is_number_unsigned()) return std::nullopt;
  m.timestamp = ts->get<std::uint64_t>();
  m.payload = std::move(*payload);
  return m;
}

}  // namespace gpuz
