/*
 * Checks both directions of the message envelope as exact JSON text. encode_ws_message turns a
 * WsMessage into compact text or gives nothing, and accept_inbound_text turns received text into a
 * message or gives nothing, so the tests read an empty result as "dropped". The inbound tests go
 * from single field types through repeated keys to nesting depth and trailing bytes. They share no
 * state, and each builds its own input.
 */
#include "module/envelope.hpp"

#include <gtest/gtest.h>

using namespace gpuz;

TEST(Envelope, WrittenCompactWithRequestIdOnlyWhenPresent) {
  WsMessage m{"worker:heartbeat", std::nullopt, Json{{"nodeId", "n1"}, {"a", 1}}, 1700000000123};
  EXPECT_EQ(*encode_ws_message(m),
            R"({"type":"worker:heartbeat","payload":{"nodeId":"n1","a":1},"timestamp":1700000000123})");
  m.request_id = "r-7";
  // A null payload is still written as a key, unlike an absent request id, whose key is left out
  // altogether.
  m.payload = nullptr;
  EXPECT_EQ(*encode_ws_message(m), R"({"type":"worker:heartbeat","requestId":"r-7","payload":null,"timestamp":1700000000123})");
  // Text that is not UTF-8 cannot be encoded; the caller drops the message.
  m.payload = Json{{"x", std::string("\xff\xfe")}};
  EXPECT_FALSE(encode_ws_message(m).has_value());
}

TEST(Envelope, InboundTextsAcceptedOrIgnored) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // A requestId may be missing or null, but a payload must be present even when it is null. The
  // timestamp must be written as an unsigned 64-bit integer: 18446744073709551615 is the largest
  // that fits and one more is refused, as are 5.0 and 5e3 although their values are whole. Unknown
  // extra keys do no harm.
  const Case cases[] = {
      {R"({"type":"cmd:x","requestId":"r1","payload":{"a":1},"timestamp":5})", true},
      {R"({"type":"cmd:x","requestId":null,"payload":null,"timestamp":0})", true},
      {R"({"type":"cmd:x","payload":[],"timestamp":18446744073709551615,"extra":true})", true},
      {R"({"type":"cmd:x","requestId":7,"payload":{},"timestamp":5})", false},
      {R"({"type":"cmd:x","timestamp":5})", false},
      {R"({"type":"cmd:x","payload":{}})", false},
      {R"({"type":"cmd:x","payload":{},"timestamp":-1})", false},
      {R"({"type":"cmd:x","payload":{},"timestamp":5.0})", false},
      {R"({"type":"cmd:x","payload":{},"timestamp":5e3})", false},
      {R"({"type":"cmd:x","payload":{},"timestamp":18446744073709551616})", false},
      {R"({"type":"cmd:x","payload":{},"timestamp":"5"})", false},
      {R"({"type":7,"payload":{},"timestamp":5})", false},
      {R"([{"type":"cmd:x","payload":{},"timestamp":5}])", false},
      {R"({"type":"cmd:x","payload":{},"timestamp":5)", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(accept_inbound_text(c.text).has_value(), c.accepted);
  }
}

TEST(Envelope, InboundFieldsAndDuplicateKeys) {
  auto m = accept_inbound_text(R"({"type":"cmd:a","type":"cmd:b","requestId":null,"payload":{"k":[1,2]},"timestamp":42})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "cmd:b");  // the later value counts
  EXPECT_FALSE(m->request_id.has_value());
  EXPECT_EQ(m->payload, (Json{{"k", {1, 2}}}));
  EXPECT_EQ(m->timestamp, 42u);
  auto n = accept_inbound_text(R"({"type":"cmd:a","requestId":"abc","payload":null,"timestamp":1})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->request_id, "abc");
  EXPECT_TRUE(n->payload.is_null());
}

// Hostile frames: nesting far past any real message (once a stack overflow in the
// parser), bytes after the value, and nesting just inside the limit.
TEST(Envelope, HostileFramesAreIgnoredWithoutHarm) {
  // Brackets are opened and closed in balance, so only the depth can cause a refusal. The envelope
  // object adds one level: nested(127) reaches 128 levels and passes, nested(128) reaches 129 and
  // fails.
  auto nested = [](std::size_t depth) {
    return R"({"type":"cmd:x","payload":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"timestamp":1})";
  };
  EXPECT_FALSE(accept_inbound_text(nested(50000)).has_value());
  EXPECT_FALSE(accept_inbound_text(nested(200000)).has_value());
  EXPECT_FALSE(accept_inbound_text(nested(128)).has_value());  // the envelope is the first level
  auto deep_ok = accept_inbound_text(nested(127));
  ASSERT_TRUE(deep_ok);
  EXPECT_TRUE(deep_ok->payload.is_array());

  const std::string valid = R"({"type":"cmd:x","payload":{},"timestamp":1})";
  ASSERT_TRUE(accept_inbound_text(valid));
  // The explicit length 8 covers the NUL and the seven letters. Without it the string would end at
  // the leading NUL, nothing would be appended, and the valid text would be tested again.
  EXPECT_FALSE(accept_inbound_text(valid + std::string("\0garbage", 8)).has_value());
  EXPECT_FALSE(accept_inbound_text(valid + std::string(1, '\0')).has_value());
  EXPECT_FALSE(accept_inbound_text(valid + " {}").has_value());
  EXPECT_TRUE(accept_inbound_text(valid + " \r\n\t").has_value());
}

// The envelope's keys follow "the later value counts"; a key repeated inside the
// payload stays visible to the command's own reader.
TEST(Envelope, RepeatedPayloadKeysReachTheCommandReader) {
  auto m = accept_inbound_text(
      R"({"type":"cmd:x","payload":{"enabled":true,"enabled":false},"timestamp":1,"timestamp":2})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->timestamp, 2u);
  // Both "enabled" entries count towards the size, so the payload keeps duplicates in their order
  // instead of merging them.
  ASSERT_EQ(m->payload.size(), 2u);
  EXPECT_EQ(m->payload.dump(), R"({"enabled":true,"enabled":false})");
}
