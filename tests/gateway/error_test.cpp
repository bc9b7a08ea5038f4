#include "gateway/error.hpp"

#include <gtest/gtest.h>

namespace gpuz::gateway {
namespace {

std::string wire(GatewayError e) {
  BufferedResponse r = gateway_error_response(std::move(e));
  return net::response_head(r.status, r.headers) + r.body;
}

TEST(GatewayErrorResponse, EveryKindByteForByte) {
  struct Row {
    GatewayError error;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {{GatewayError::InvalidDataToken{}},
       "HTTP/1.1 401 Unauthorized\r\ncontent-type: application/json\r\n\r\n"
       R"({"error":{"message":"missing or invalid data token","type":"gateway_error","code":"unauthorized"}})"},
      {{GatewayError::NoEngineRoute{}},
       "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\n\r\n"
       R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})"},
      {{GatewayError::EngineUnreachable{"connect \"x\"\n refused"}},
       "HTTP/1.1 502 Bad Gateway\r\ncontent-type: application/json\r\n\r\n"
       R"({"error":{"message":"engine unreachable: connect \"x\"\n refused","type":"gateway_error","code":"bad_gateway"}})"},
      {{GatewayError::EngineUnreachable{""}},
       "HTTP/1.1 502 Bad Gateway\r\ncontent-type: application/json\r\n\r\n"
       R"({"error":{"message":"engine unreachable: ","type":"gateway_error","code":"bad_gateway"}})"},
      {{GatewayError::BodyTooLarge{}},
       "HTTP/1.1 413 Payload Too Large\r\ncontent-type: application/json\r\n\r\n"
       R"({"error":{"message":"request body exceeds the 67108864-byte cap","type":"gateway_error","code":"payload_too_large"}})"},
      {{GatewayError::PeerServingForbidden{}},
       "HTTP/1.1 403 Forbidden\r\ncontent-type: application/json\r\n\r\n"
       R"({"error":{"message":"peer file serving is forbidden","type":"gateway_error","code":"forbidden"}})"},
      {{GatewayError::PeerSessionBusy{}},
       "HTTP/1.1 429 Too Many Requests\r\ncontent-type: application/json\r\nretry-after: 1\r\n\r\n"
       R"({"error":{"message":"another peer transfer session is active","type":"gateway_error","code":"too_many_requests"}})"},
      {{GatewayError::InvalidRange{0}},
       "HTTP/1.1 416 Range Not Satisfiable\r\ncontent-type: application/json\r\ncontent-range: bytes */0\r\n\r\n"
       R"({"error":{"message":"invalid byte range","type":"gateway_error","code":"range_not_satisfiable"}})"},
      {{GatewayError::InvalidRange{18446744073709551615ull}},
       "HTTP/1.1 416 Range Not Satisfiable\r\ncontent-type: application/json\r\n"
       "content-range: bytes */18446744073709551615\r\n\r\n"
       R"({"error":{"message":"invalid byte range","type":"gateway_error","code":"range_not_satisfiable"}})"},
      {{GatewayError::RegistryAuthRequired{}},
       "HTTP/1.1 401 Unauthorized\r\ncontent-type: application/json\r\nwww-authenticate: Basic realm=\"gpuz\"\r\n\r\n"
       R"({"error":{"message":"registry authentication required","type":"gateway_error","code":"unauthorized"}})"},
      {{GatewayError::MethodNotAllowed{}},
       "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: application/json\r\n\r\n"
       R"({"error":{"message":"method not allowed","type":"gateway_error","code":"method_not_allowed"}})"},
      {{GatewayError::Draining{}},
       "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\n\r\n"
       R"({"error":{"message":"gateway generation is draining","type":"gateway_error","code":"gateway_draining"}})"},
      {{GatewayError::BodyTooSlow{}},
       "HTTP/1.1 408 Request Timeout\r\ncontent-type: application/json\r\n\r\n"
       R"({"error":{"message":"request body arrived too slowly","type":"gateway_error","code":"request_timeout"}})"},
  };
  for (const auto& row : rows) EXPECT_EQ(wire(row.error), row.expected);
}

TEST(GatewayErrorResponse, DetailThatIsNotTextKeepsTheEnvelope) {
  BufferedResponse r = gateway_error_response({GatewayError::EngineUnreachable{std::string("bad \xff byte")}});
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body,
            "{\"error\":{\"message\":\"engine unreachable: bad \xEF\xBF\xBD byte\",\"type\":\"gateway_error\","
            "\"code\":\"bad_gateway\"}}");
}

}  // namespace
}  // namespace gpuz::gateway
