/*
 * Turns each kind of gateway refusal into a status, a code, a message and at most one extra
 * header, then into a complete JSON response. The variant picks its face_of overload at compile
 * time, so a new kind without an overload does not build. Requests that could not be read are
 * first mapped to one of these kinds, and can then be flattened into raw bytes for a connection
 * that is about to close.
 */
#include "gateway/error.hpp"

#include "base/json_record.hpp"

#include <fmt/format.h>

namespace gpuz::gateway {

namespace {

// The parts of an answer that vary by kind; the envelope and the content type are added in one
// place for all of them.
struct ErrorFace {
  unsigned status;
  std::string_view code;
  std::string message;
  std::optional<std::pair<std::string, std::string>> extra;
};

ErrorFace face_of(GatewayError::InvalidDataToken) { return {401, "unauthorized", "missing or invalid data token", {}}; }
ErrorFace face_of(GatewayError::NoEngineRoute) { return {404, "not_found", "no such engine route", {}}; }
ErrorFace face_of(GatewayError::EngineUnreachable e) {
  return {502, "bad_gateway", fmt::format("engine unreachable: {}", e.detail), {}};
}
// The cap comes from the error itself, so a listener with its own limit names that one; the
// default reads "exceeds the 67108864-byte cap".
ErrorFace face_of(GatewayError::BodyTooLarge b) {
  return {413, "payload_too_large", fmt::format("request body exceeds the {}-byte cap", b.cap), {}};
}
ErrorFace face_of(GatewayError::PeerServingForbidden) {
  return {403, "forbidden", "peer file serving is forbidden", {}};
}
ErrorFace face_of(GatewayError::PeerSessionBusy) {
  return {429, "too_many_requests", "another peer transfer session is active", {{"retry-after", "1"}}};
}
ErrorFace face_of(GatewayError::InvalidRange r) {
  return {416, "range_not_satisfiable", "invalid byte range", {{"content-range", fmt::format("bytes */{}", r.size)}}};
}
// Shares its status and code with a bad data token, but carries the Basic challenge that tells a
// registry client how to log in.
ErrorFace face_of(GatewayError::RegistryAuthRequired) {
  return {401, "unauthorized", "registry authentication required", {{"www-authenticate", "Basic realm=\"gpuz\""}}};
}
ErrorFace face_of(GatewayError::MethodNotAllowed) { return {405, "method_not_allowed", "method not allowed", {}}; }
ErrorFace face_of(GatewayError::Draining) { return {503, "gateway_draining", "gateway generation is draining", {}}; }
// Three kinds answer 503, and their codes tell them apart. This one and the unreadable peer file
// also ask the client to wait one second; draining gives no such hint.
ErrorFace face_of(GatewayError::BodyBudgetExhausted) {
  return {503, "gateway_busy", "request bodies held by the gateway are at their limit; retry shortly",
          {{"retry-after", "1"}}};
}
ErrorFace face_of(GatewayError::HeadTooLarge) {
  return {431, "request_header_fields_too_large", "request head too large", {}};
}
ErrorFace face_of(GatewayError::BadRequest b) { return {400, "bad_request", fmt::format("bad request: {}", b.detail), {}}; }
ErrorFace face_of(GatewayError::UnsupportedTransferCoding) {
  return {501, "not_implemented", "transfer coding not supported: send the request body with chunked framing alone", {}};
}

ErrorFace face_of(GatewayError::BodyTooSlow) {
  return {408, "request_timeout", "request body arrived too slowly", {}};
}

ErrorFace face_of(GatewayError::PeerFileUnavailable) {
  return {503, "service_unavailable", "the file cannot be read on this node now; retry shortly", {{"retry-after", "1"}}};
}

}  // namespace

BufferedResponse gateway_error_response(GatewayError error) {
  // The error was taken by value, so its detail text can be moved into the overload that formats
  // it.
  ErrorFace face = std::visit([](auto&& v) { return face_of(std::move(v)); }, std::move(error.kind));
  json::Value inner = json::Value::object();
  inner["message"] = face.message;
  inner["type"] = "gateway_error";
  inner["code"] = face.code;
  json::Value outer = json::Value::object();
  outer["error"] = std::move(inner);
  BufferedResponse r;
  r.status = face.status;
  r.body.reserve(128);
  // A detail that is not UTF-8 (an operating-system text, say) is shown with
  // replacement characters rather than losing the envelope.
  r.body = outer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  r.headers.emplace_back("content-type", "application/json");
  if (face.extra) r.headers.push_back(std::move(*face.extra));
  return r;
}

// Each case builds an ordinary GatewayError, so these answers have the same envelope as refusals
// made after a request was read.
std::optional<BufferedResponse> unreadable_request_response(net::RequestEnd end, std::uint64_t body_cap) {
  switch (end) {
    case net::RequestEnd::HeadTooLarge: return gateway_error_response({GatewayError::HeadTooLarge{}});
    case net::RequestEnd::BodyTooLarge: return gateway_error_response({GatewayError::BodyTooLarge{body_cap}});
    case net::RequestEnd::Malformed:
      return gateway_error_response({GatewayError::BadRequest{"not an HTTP/1.1 request this listener can read"}});
    case net::RequestEnd::FramingTooLarge:
      return gateway_error_response(
          {GatewayError::BadRequest{"a chunk-size line or the trailer section is longer than this listener reads"}});
    case net::RequestEnd::UnframedBody:
      return gateway_error_response(
          {GatewayError::BadRequest{"a request's Transfer-Encoding must end in chunked (and only on HTTP/1.1)"}});
    case net::RequestEnd::UnsupportedCoding: return gateway_error_response({GatewayError::UnsupportedTransferCoding{}});
    // Nobody is left to read an answer here, so the caller gets none and writes nothing.
    case net::RequestEnd::Closed:
    case net::RequestEnd::TimedOut: return std::nullopt;
  }
  // Reached only by a value outside the enumerators listed above; it is treated like a client that
  // went.
  return std::nullopt;
}

std::optional<std::string> unreadable_request_answer(net::RequestEnd end, std::uint64_t body_cap) {
  auto r = unreadable_request_response(end, body_cap);
  if (!r) return std::nullopt;
  // The length is that of the final body in bytes, after any replacement characters were put in,
  // so it matches what follows the head.
  r->headers.emplace_back("content-length", std::to_string(r->body.size()));
  r->headers.emplace_back("connection", "close");
  return net::response_head(r->status, r->headers) + r->body;
}

}  // namespace gpuz::gateway
