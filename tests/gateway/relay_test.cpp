/*
 * Checks the gateway's relay path piece by piece: reading a peer's node id from its certificate,
 * parsing engine targets, filtering headers, and the router's answers when no engine is reachable.
 * The first groups are tables of inputs and expected results for plain functions. The router tests
 * drive route_gateway_request with a context from router_context, a request from request() and a
 * scripted FakeBody in place of a socket. The stream counters and the intake switch are shared by
 * the whole process, so those tests take a StreamCounts snapshot first and compare with it at the
 * end, and the one that stops intake must resume it.
 */
#include "gateway/relay.hpp"

#include "gateway/peer_node.hpp"
#include "gateway/router.hpp"
#include "support/co_test.hpp"
#include "traffic/drain.hpp"
#include "traffic/gate.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace gpuz::gateway {
namespace {

// ---- peer node ids from client certificates

// A self-signed certificate whose subjectAltName extensions hold these URIs (one
// extension per inner list).
std::string certificate_with_uris(const std::vector<std::vector<std::string>>& extensions) {
  // One key pair supplies the certificate's public key and signs it, which together with issuer
  // equal to subject makes it self-signed.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that may carry
  // extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  for (const auto& uris : extensions) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const auto& u : uris) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, u.data(), static_cast<int>(u.size()));
      // Ownership moves inward here: the name takes the string and the stack takes the name, so
      // the single GENERAL_NAMES_free below releases all of them.
      GENERAL_NAME_set0_value(g, GEN_URI, s);
      sk_GENERAL_NAME_push(names, g);
    }
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
    // X509_add_ext stores a copy, so ext is still ours to free. Position -1 appends and does not
    // replace an extension of the same kind, which is how two inner lists become two
    // subjectAltName extensions.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    GENERAL_NAMES_free(names);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free. DER
  // may contain zero bytes, so the string is built from the length.
  const int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TEST(PeerNodeId, FromCertificateUris) {
  struct Row {
    std::vector<std::vector<std::string>> extensions;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {{{"gpuz://worker/abc?x=1"}}, "abc"},
      {{{"gpuz://worker/abc?"}}, "abc"},
      {{{"gpuz://worker/abc"}}, std::nullopt},  // no "?": not a worker name
      {{{"gpuz://worker/a%62c?v=1"}}, "abc"},
      {{{"gpuz://worker/n%C3%A9ud?v=1"}}, "n\xc3\xa9ud"},
      {{{"gpuz://worker/a%2Fb?v=1"}}, std::nullopt},
      {{{"gpuz://worker/a%5cb?v=1"}}, std::nullopt},
      {{{"gpuz://worker/a\\b?v=1"}}, std::nullopt},
      {{{"gpuz://worker/?v=1"}}, std::nullopt},
      {{{"gpuz://worker/%FF?v=1"}}, std::nullopt},
      {{{"gpuz://worker/abc?v=1", "gpuz://worker/abc?v=2"}}, "abc"},
      {{{"gpuz://worker/abc?v=1", "gpuz://worker/def?v=1"}}, std::nullopt},
      {{{"https://example/x", "gpuz://worker/abc", "gpuz://worker/def?v=1"}}, "def"},
      // A bad value ends the walk, even before a good one.
      {{{"gpuz://worker/?v=1", "gpuz://worker/abc?v=1"}}, std::nullopt},
      {{{"GPUZ://worker/abc?v=1"}}, std::nullopt},
      {{}, std::nullopt},
      // Two subjectAltName extensions: which one counts is not knowable.
      {{{"gpuz://worker/abc?v=1"}, {"gpuz://worker/abc?v=1"}}, std::nullopt},
  };
  for (const auto& row : rows) {
    // The row without extensions has no first URI to print, and calling front() on an empty vector
    // is undefined.
    const std::string label = row.extensions.empty() ? "(no SAN)" : row.extensions.front().front();
    EXPECT_EQ(peer_node_id_from_certificate(certificate_with_uris(row.extensions)), row.expected) << label;
  }
  EXPECT_EQ(peer_node_id_from_certificate("not a certificate"), std::nullopt);
}

// ---- targets and headers

TEST(EngineTargets, Rows) {
  struct Row {
    std::string target;
    std::optional<std::pair<std::uint16_t, std::string>> expected;
  };
  // A port is accepted from 1 to 65535 in plain digits and must be followed by a slash. The rest
  // begins at that slash and keeps the query. In "/engine/8000?x=/y" the only later slash belongs
  // to the query, so it does not count.
  const std::vector<Row> rows = {
      {"/engine/8000/v1/chat?stream=true", std::pair<std::uint16_t, std::string>{8000, "/v1/chat?stream=true"}},
      {"/engine/8000/", std::pair<std::uint16_t, std::string>{8000, "/"}},
      {"/engine/65535/x", std::pair<std::uint16_t, std::string>{65535, "/x"}},
      {"http://gw:8300/engine/8001/v1/models?a=b", std::pair<std::uint16_t, std::string>{8001, "/v1/models?a=b"}},
      {"/engine/8000", std::nullopt},
      {"/engine/8000?x=/y", std::nullopt},
      {"/engine/0/x", std::nullopt},
      {"/engine/70000/x", std::nullopt},
      {"/engine/abc/x", std::nullopt},
      {"/engine/+80/x", std::nullopt},
      // Leading zeros are no way of writing a port.
      {"/engine/08001/x", std::nullopt},
      {"/engine/00/x", std::nullopt},
      {"/engine/0065535/x", std::nullopt},
      {"/engine//x", std::nullopt},
      {"/engines/8000/x", std::nullopt},
      {"gw:8300", std::nullopt},
  };
  for (const auto& row : rows) {
    auto t = parse_engine_target(request_path_and_query(row.target));
    // Must be an ASSERT: the lines below dereference row.expected, which is empty for refused
    // targets.
    ASSERT_EQ(t.has_value(), row.expected.has_value()) << row.target;
    if (t) {
      EXPECT_EQ(t->port, row.expected->first) << row.target;
      EXPECT_EQ(t->rest, row.expected->second) << row.target;
    }
  }
  // An absolute URL without a path stands for "/", also when a query follows the host directly. A
  // bare host and port has no path at all and gives an empty string.
  EXPECT_EQ(request_path_and_query("http://gw:8300"), "/");
  EXPECT_EQ(request_path_and_query("http://gw:8300?q"), "/?q");
  EXPECT_EQ(request_path_and_query("gw:8300"), "");
}

// A host containing colons needs brackets, or the colon before the port could not be told from
// those in the address. Names and IPv4 addresses stay as they are.
TEST(EngineTargets, Ipv6HostsInBrackets) {
  EXPECT_EQ(engine_url("127.0.0.1", 8000, "/v1/models"), "http://127.0.0.1:8000/v1/models");
  EXPECT_EQ(engine_url("::1", 8000, "/v1/models"), "http://[::1]:8000/v1/models");
  EXPECT_EQ(engine_url("fd00::5", 9, "/"), "http://[fd00::5]:9/");
  EXPECT_EQ(engine_url("engine.local", 80, "/x?y"), "http://engine.local:80/x?y");
  EXPECT_TRUE(net::parse_http_url(engine_url("fd00::5", 9, "/")));
}

TEST(RelayHeaders, ConnectionTokens) {
  // Tokens from every Connection header are gathered in order, trimmed and lowercased, and the
  // empty pieces between commas are dropped.
  EXPECT_EQ(connection_header_tokens({{"Connection", " keep-alive , X-Trace,,"}, {"connection", "Upgrade"}}),
            (std::vector<std::string>{"keep-alive", "x-trace", "upgrade"}));
  // A value with a control byte yields no token, yet the next Connection header is still read.
  EXPECT_EQ(connection_header_tokens({{"Connection", "x-a\x01"}, {"connection", "x-b"}}),
            (std::vector<std::string>{"x-b"}));
  EXPECT_TRUE(is_hop_by_hop_header("te", {}));
  // The same name is hop-by-hop or not depending on the token list passed in; "te" needs no such
  // listing.
  EXPECT_TRUE(is_hop_by_hop_header("x-trace", {"x-trace"}));
  EXPECT_FALSE(is_hop_by_hop_header("x-trace", {}));
}

TEST(RelayHeaders, RequestAndResponseRows) {
  const net::HeaderList request = {
      {"Host", "gw"},           {"Authorization", "Bearer t"}, {"Content-Length", "4"},
      {"Accept-Encoding", "gzip"}, {"Expect", "100-continue"},  {"Connection", "X-Trace"},
      {"X-Trace", "1"},         {"Accept", "a"},               {"x-multi", "1"},
      {"Keep-Alive", "5"},      {"TE", "trailers"},            {"Transfer-Encoding", "chunked"},
      {"Proxy-Authorization", "p"}, {"X-Multi", "2"},           {"Content-Type", "application/json"},
  };
  // What survives keeps its order, its spelling and its duplicates: x-multi and X-Multi stay two
  // entries. X-Trace goes because Connection names it, and Authorization goes so that the
  // gateway's token is not handed to the engine.
  EXPECT_EQ(relay_request_headers(request), (net::HeaderList{{"Accept", "a"},
                                                             {"x-multi", "1"},
                                                             {"X-Multi", "2"},
                                                             {"Content-Type", "application/json"}}));
  const net::HeaderList response = {{"Content-Type", "text/event-stream"}, {"Content-Length", "9"},
                                    {"Connection", "close, X-Hop"},        {"X-Hop", "h"},
                                    {"Transfer-Encoding", "chunked"},      {"Set-Cookie", "a"},
                                    {"Set-Cookie", "b"},                   {"Trailer", "x"}};
  // Both Set-Cookie entries must remain separate, since cookies cannot be joined into one
  // comma-separated value. X-Hop is dropped through the second token of Connection.
  EXPECT_EQ(relay_response_headers(response), (net::HeaderList{{"Content-Type", "text/event-stream"},
                                                               {"Set-Cookie", "a"},
                                                               {"Set-Cookie", "b"},
                                                               {"Trailer", "x"}}));
}

// ---- the router, without an engine behind it

struct StreamCounts {
  // The initializers read the live counters, so merely constructing a StreamCounts takes a
  // snapshot, and StreamCounts() == before means nothing is still held.
  std::uint64_t drain = traffic::gateway_drain_state().streams();
  std::uint32_t inference = traffic::inference_traffic_gate().active_streams();
  bool operator==(const StreamCounts&) const = default;
};

// Builds a context that accepts "data-secret" as the data token and "scrape-secret" as the scrape
// token, and knows one engine, on routed_port at the loopback address.
std::shared_ptr<GatewayContext> router_context(std::uint16_t routed_port) {
  auto ctx = std::make_shared<GatewayContext>(GatewayContext{
      "/nonexistent/manifest.json", std::make_shared<TextCell>("data-secret"),
      std::make_shared<OptionalTextCell>(std::optional<std::string>("scrape-secret")),
      std::make_shared<TextCell>("node-a"), net::HttpClient(relay_client_options()), {}});
  // The port is captured by value because the function outlives this call inside the context.
  ctx->engine_route = [routed_port](std::uint16_t port) -> std::optional<EngineRoute> {
    if (port != routed_port) return std::nullopt;
    return EngineRoute{"w1", "127.0.0.1"};
  };
  return ctx;
}

net::ServerRequest request(std::string method, std::string target, std::optional<std::string> token) {
  net::ServerRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  // No token means no Authorization header at all, which differs from a header with an empty
  // token.
  if (token) r.headers.emplace_back("Authorization", "Bearer " + *token);
  return r;
}

// A body reader that must not be called, or one that answers as told.
struct FakeBody {
  int calls = 0;
  Result<std::string, net::BodyReadError> answer = std::string();
  // The reader points back at this object, so the FakeBody must outlive the request it serves.
  // Both arguments are ignored: size and hold failures occur only if answer is set to one.
  RequestBodyReader reader() {
    return [this](std::uint64_t, net::BodyHoldCheck) -> awaitable<Result<std::string, net::BodyReadError>> {
      ++calls;
      co_return answer;
    };
  }
};

// A local port nothing listens on (bound, then closed).
std::uint16_t closed_port() {
  // Port 0 lets the system choose a free port, read back before the listener is closed.
  auto l = net::TcpServerListener::bind_any_v4(0, 1);
  const auto p = l->port();
  l->close();
  return p;
}

// The rows pin the order of the checks. A "#" gives 400 even without a token, then "/v2/" gives
// 404 without asking for one, then a missing or wrong token gives 401, and only then do unknown
// paths and ports give 404. So "/v2" without its slash is 401 with no token and 404 with a good
// one.
CO_TEST(GatewayRouter, RefusalsInOrder) {
  const StreamCounts before;
  auto ctx = router_context(8000);
  struct Row {
    net::ServerRequest req;
    unsigned status;
  };
  const std::vector<Row> rows = {
      {request("GET", "/v2/", std::nullopt), 404},  // the LAN registry, switched off: no token asked
      {request("GET", "/v2/anything", std::nullopt), 404},
      {request("GET", "/v2", std::nullopt), 401},
      {request("GET", "/v2", "data-secret"), 404},
      {request("GET", "/files/models/x", "data-secret"), 404},
      {request("GET", "/engine/8000/v1/models", std::nullopt), 401},
      {request("GET", "/engine/8000/v1/models", "wrong"), 401},
      {request("GET", "/engine/8000/v1/models", "scrape-secret"), 401},
      {request("POST", "/engine/8000/metrics", "scrape-secret"), 401},
      {request("GET", "/engine/9999/v1/models", "data-secret"), 404},
      {request("GET", "/engine/8000", "data-secret"), 404},
      {request("GET", "/other", "data-secret"), 404},
      {request("GET", "/engine/08000/v1/models", "data-secret"), 404},
      // The scrape token opens only what the engine would see as its metrics: not
      // another path whose target ends in "/metrics" after a fragment or a query.
      {request("GET", "/engine/8000/v1/models#/metrics", "scrape-secret"), 400},
      {request("GET", "/engine/8000/v1/models#/metrics", "data-secret"), 400},
      {request("GET", "/engine/8000/v1/models#", std::nullopt), 400},
      {request("GET", "/v2/#x", std::nullopt), 400},
      {request("GET", "/engine/8000/v1/models?x=/metrics", "scrape-secret"), 401},
  };
  for (const auto& row : rows) {
    FakeBody body;
    auto r = co_await route_gateway_request(row.req, body.reader(), ctx, std::nullopt);
    EXPECT_EQ(r.status, row.status) << row.req.method << " " << row.req.target;
    EXPECT_FALSE(r.stream);
    // A refusal must come before the body is read, so a caller without access cannot make the
    // gateway take in an upload.
    EXPECT_EQ(body.calls, 0) << row.req.target;
  }
  auto bare = request("GET", "/engine/8000/v1/models", std::nullopt);
  // The scheme must be Bearer with a token after it; "Basic data-secret" fails although the secret
  // itself is right.
  for (const char* value : {"Bearer", "Bearer   ", "Basic data-secret"}) {
    bare.headers = {{"authorization", value}};
    FakeBody body;
    auto r = co_await route_gateway_request(bare, body.reader(), ctx, std::nullopt);
    EXPECT_EQ(r.status, 401u) << value;
  }
  EXPECT_EQ(StreamCounts(), before);
}

CO_TEST(GatewayRouter, BodyFailuresReleaseBothStreams) {
  const StreamCounts before;
  // Nothing listens on the routed port; the body is read before the engine is tried.
  const std::uint16_t engine_port = closed_port();
  auto ctx = router_context(engine_port);
  const auto port = std::to_string(engine_port);
  FakeBody too_large;
  // The first flag marks a body over the limit and maps to 413. With both flags false, as in the
  // next case, the read failure becomes 502 and its message is passed on in the response.
  too_large.answer = Err{net::BodyReadError{true, false, "request body too large"}};
  auto r = co_await route_gateway_request(request("POST", "/engine/" + port + "/v1/chat", "data-secret"),
                                          too_large.reader(), ctx, std::nullopt);
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(StreamCounts(), before);

  FakeBody broken;
  broken.answer = Err{net::BodyReadError{false, false, "connection closed before the body ended"}};
  r = co_await route_gateway_request(request("POST", "/engine/" + port + "/v1/chat", "data-secret"), broken.reader(),
                                     ctx, std::nullopt);
  EXPECT_EQ(r.status, 502u);
  EXPECT_NE(r.body.find("read request body: connection closed before the body ended"), std::string::npos) << r.body;
  EXPECT_EQ(StreamCounts(), before);

  // With a good body the request gets as far as connecting, so this 502 comes from the closed port
  // and not from the reader.
  FakeBody fine;
  fine.answer = std::string("{}");
  r = co_await route_gateway_request(request("POST", "/engine/" + port + "/v1/chat", "data-secret"), fine.reader(),
                                     ctx, std::nullopt);
  EXPECT_EQ(r.status, 502u);  // nothing listens there
  EXPECT_NE(r.body.find("Connection refused"), std::string::npos) << r.body;
  EXPECT_EQ(StreamCounts(), before);
}

CO_TEST(GatewayRouter, DrainingRefusesOnlyRoutableAuthorizedRequests) {
  const StreamCounts before;
  auto ctx = router_context(8000);
  traffic::stop_gateway_intake();
  // The destructor resumes intake however the test ends; otherwise later tests in the same process
  // would get 503.
  struct Restore {
    ~Restore() { traffic::resume_gateway_intake(); }
  } restore;
  struct Row {
    net::ServerRequest req;
    unsigned status;
  };
  // Draining is checked after token and route: port 8001 is still 404 and a wrong token still 401,
  // while either token on its permitted path gets 503.
  const std::vector<Row> rows = {
      {request("GET", "/engine/8000/v1/models", "data-secret"), 503},
      {request("GET", "/engine/8000/metrics", "scrape-secret"), 503},
      {request("GET", "/engine/8001/v1/models", "data-secret"), 404},
      {request("GET", "/engine/8000/v1/models", "wrong"), 401},
  };
  for (const auto& row : rows) {
    FakeBody body;
    auto r = co_await route_gateway_request(row.req, body.reader(), ctx, std::nullopt);
    EXPECT_EQ(r.status, row.status) << row.req.target;
    EXPECT_EQ(body.calls, 0);
  }
  EXPECT_EQ(traffic::active_gateway_streams(), before.drain);
  EXPECT_EQ(StreamCounts(), before);
}

TEST(RelayStreams, EachReleasedOnceWhoeverEndsThem) {
  const StreamCounts before;
  {
    RelayStreams s;
    ASSERT_TRUE(s.take_drain());
    s.take_inference();
    EXPECT_EQ(traffic::gateway_drain_state().streams(), before.drain + 1);
    EXPECT_EQ(traffic::inference_traffic_gate().active_streams(), before.inference + 1);
    // Moving hands over both holds. If s kept them, its own destructor would release them again at
    // the end of the block and the counts after it would be off.
    RelayStreams moved(std::move(s));
    moved.release();
    // The second release must change nothing.
    moved.release();
    EXPECT_EQ(StreamCounts(), before);
  }
  EXPECT_EQ(StreamCounts(), before);
  {
    // Here the destructor alone gives the stream back, and it must leave the inference count
    // untouched because that one was not taken.
    RelayStreams only_drain;
    ASSERT_TRUE(only_drain.take_drain());
  }
  EXPECT_EQ(StreamCounts(), before);
}

}  // namespace
}  // namespace gpuz::gateway
