#include "module/envelope.hpp"

#include "base/clock.hpp"
#include "base/json_record.hpp"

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
  // The shared parser: its nesting limit keeps a deeply nested frame from exhausting
  // the stack, and it refuses anything after the value (a NUL byte and garbage too).
  // The payload keeps a repeated key as a second member, so that a command whose
  // reader refuses repeated keys sees the repetition.
  auto parsed = json::parse_keeping_repeats(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Of the envelope's own keys, the later value counts.
  const Json* type = nullptr;
  const Json* rid = nullptr;
  Json* payload = nullptr;
  const Json* ts = nullptr;
  for (auto& [key, value] : parsed->get_ref<Json::object_t&>()) {
    if (key == "type") type = &value;
    else if (key == "requestId") rid = &value;
    else if (key == "payload") payload = &value;
    else if (key == "timestamp") ts = &value;
  }
  if (!type || !type->is_string()) return std::nullopt;
  WsMessage m;
  m.type = type->get<std::string>();
  if (rid && !rid->is_null()) {
    if (!rid->is_string()) return std::nullopt;
    m.request_id = rid->get<std::string>();
  }
  if (!payload) return std::nullopt;
  // The JSON reader keeps a whole number as an integer only when it was written
  // without fraction or exponent, and as unsigned only when it is not negative.
  if (!ts || !ts->is_number_unsigned()) return std::nullopt;
  m.timestamp = ts->get<std::uint64_t>();
  m.payload = std::move(*payload);
  return m;
}

}  // namespace gpuz
