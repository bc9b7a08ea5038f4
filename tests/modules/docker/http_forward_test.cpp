// The HTTP forward against local servers on loopback: methods and bodies as
// sent, the reply's headers and body, redirects followed and refused, the body
// cap with and without an announced length, and an HTTPS target signed by the
// test CA.
#include "modules/docker/http_forward.hpp"

#include "support/controller/loopback_pki.hpp"
#include "support/scoped.hpp"
#include "support/standins/tls_test_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

namespace gpuz::modules::docker {
namespace {

using namespace std::chrono_literals;

// A server answering each request (one per connection) from the request line's
// target, and keeping every request it was sent.
class Server {
 public:
  using Answer = std::function<std::string(const std::string& target)>;
  // The handler keeps a pointer to this object, so the object must stay where it is for as long as
  // the server runs.
  explicit Server(Answer answer, net::TlsContextPtr tls = nullptr) : answer_(std::move(answer)) {
    auto handler = [this](test::TlsServerConn& c) {
      auto raw = c.read_request();
      // Without a request there is no request line to take apart, so such a connection is neither
      // recorded nor answered.
      if (raw.empty()) return;
      {
        // The lock covers only the list. The answer is worked out after it is released, so a large
        // body does not hold up a test that calls seen().
        std::lock_guard lk(m_);
        seen_.push_back(raw);
      }
      auto sp1 = raw.find(' ');
      auto sp2 = raw.find(' ', sp1 + 1);
      // For "GET /hop/0 HTTP/1.1" the blanks are at 3 and 10, so six characters from position 4
      // are taken: "/hop/0".
      c.write(answer_(raw.substr(sp1 + 1, sp2 - sp1 - 1)));
    };
    // Without a TLS context the same scripted server speaks plain HTTP; the Plain tag selects that
    // constructor.
    server_ = tls ? std::make_unique<test::ScriptedTlsServer>(tls, handler)
                  : std::make_unique<test::ScriptedTlsServer>(test::ScriptedTlsServer::Plain{}, handler);
  }
  std::uint16_t port() const { return server_->port(); }
  // Returns a copy made under the lock, so a test can index it while the server goes on recording.
  std::vector<std::string> seen() const {
    std::lock_guard lk(m_);
    return seen_;
  }
  // The scheme is only written into the text and does not change what the server speaks: "https"
  // makes sense only for a server that was given a TLS context.
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port(), path);
  }

 private:
  Answer answer_;
  mutable std::mutex m_;
  std::vector<std::string> seen_;
  // Declared last and therefore destroyed first, before the answer, the mutex and the list that
  // its handler uses.
  std::unique_ptr<test::ScriptedTlsServer> server_;
};

// `extra` must consist of whole header lines ending in "\r\n", as it is put between two others.
std::string ok(const std::string& body, const std::string& extra = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}", body.size(), extra,
                     body);
}

// The allow-list may stay empty because the servers here are on loopback, which needs no entry.
// The twenty seconds leave room for the bodies of several megabytes.
ModuleResult forward(Json payload, const std::vector<ForwardAllowedHost>& allowed = {}) {
  return block_on(run_http_forward(std::move(payload), allowed, std::chrono::seconds(20)));
}

// The argument must contain the blank line that ends the head; the body starts four characters
// after its beginning.
std::string body_of(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

TEST(HttpForward, MethodsAndBodiesAsSent) {
  Server server([](const std::string&) { return ok("fine"); });
  struct Case {
    std::string method;
    bool body_sent;
  };
  // Each case hands over a body, but only PATCH, POST and PUT in capitals send it. "patch" and
  // "post" go out in the spelling given and without the body, just as GET and DELETE do.
  for (const auto& c : std::vector<Case>{{"GET", false}, {"PATCH", true}, {"POST", true}, {"PUT", true},
                                         {"patch", false}, {"post", false}, {"DELETE", false}}) {
    auto r = forward(Json{{"url", server.url("/echo")}, {"method", c.method}, {"body", "payload-bytes"}});
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.error().display();
    EXPECT_EQ((*r)["status"], 200);
    EXPECT_EQ((*r)["body"], "fine");
    // Each forward has finished before the next one starts, so the last recorded request belongs
    // to this case.
    const auto raw = server.seen().back();
    EXPECT_TRUE(raw.starts_with(c.method + " /echo HTTP/1.1\r\n")) << raw;
    EXPECT_EQ(body_of(raw), c.body_sent ? "payload-bytes" : "") << c.method;
    const bool has_length = raw.find("Content-Length") != std::string::npos ||
                            raw.find("content-length") != std::string::npos;
    // A method that sends no body must not announce one either, not even with a length of 0.
    EXPECT_EQ(has_length, c.body_sent) << raw;
    EXPECT_EQ(raw.find("Content-Type"), std::string::npos) << "no content type is added";
  }
}

TEST(HttpForward, HeadersInAndOut) {
  Server server([](const std::string&) {
    // The body mixes a valid two-byte character with a lone 0xff, to show that only the ill-formed
    // byte is replaced. The same two-byte character in X-Binary makes that header's value
    // non-ASCII.
    return ok("caf\xc3\xa9 \xff end", "X-Plain: yes\r\nX-Binary: caf\xc3\xa9\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n");
  });
  auto r = forward(Json{{"url", server.url("/h")},
                        {"method", "GET"},
                        {"headers", {{"X-Request-Id", "r-1"}, {"Accept", "text/plain"}}}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto raw = server.seen().back();
  // Request header names leave in the spelling given, while the names in the reply are handed back
  // in lower case, as the checks on x-plain show.
  EXPECT_NE(raw.find("X-Request-Id: r-1\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Accept: text/plain\r\n"), std::string::npos) << raw;
  const auto& h = (*r)["headers"];
  EXPECT_EQ(h["x-plain"], "yes");
  EXPECT_FALSE(h.contains("x-binary")) << "a value that is not visible ASCII is skipped";
  EXPECT_FALSE(h.contains("X-Plain"));
  // The reply's headers form an object with one value for each name, so one of the two cookies is
  // lost. The test accepts either of them.
  EXPECT_TRUE(h["set-cookie"] == "a=1" || h["set-cookie"] == "b=2") << h.dump();
  EXPECT_EQ((*r)["body"], "caf\xc3\xa9 \xef\xbf\xbd end") << "invalid UTF-8 becomes U+FFFD";
  // Key order of the reply.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  // Sorted keys would put "body" first, so this holds only if the object keeps the order of
  // insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "headers", "body"}));
}

TEST(HttpForward, PayloadFaultsAreBadPayload) {
  // Each row fails before a connection is made, so no server has to listen at these addresses. A
  // refusal by the target check is wrapped in "bad payload: " here. The value with "\r\n" would
  // otherwise end its line and add a header of its own.
  const std::vector<std::pair<Json, std::string>> table = {
      {Json{{"method", "GET"}}, "bad payload: missing field `url`"},
      {Json{{"url", "http://127.0.0.1/"}, {"method", "GET"}, {"headers", {{"A", 1}}}},
       "bad payload: invalid type: integer `1`, expected a string"},
      {Json{{"url", "ftp://127.0.0.1/"}, {"method", "GET"}},
       "bad payload: http_forward: scheme ftp is not allowed (http/https only)"},
      {Json{{"url", "http://[fe80::1]:80/"}, {"method", "GET"}},
       "bad payload: http_forward: link-local address fe80::1 is never an allowed target"},
      {Json{{"url", "http://[2001:db8::1]/"}, {"method", "GET"}},
       "bad payload: http_forward: host 2001:db8::1 is not allowed — add it to GPUZ_HTTP_FORWARD_ALLOWED_HOSTS "
       "(host or host:port)"},
      {Json{{"url", "http://127.0.0.1/"}, {"method", "GE T"}}, "bad payload: method: invalid HTTP method"},
      {Json{{"url", "http://127.0.0.1/"}, {"method", ""}}, "bad payload: method: invalid HTTP method"},
      {Json{{"url", "http://127.0.0.1/"}, {"method", "GET"}, {"headers", {{"Bad Name", "x"}}}},
       "bad payload: header name Bad Name: invalid HTTP header name"},
      {Json{{"url", "http://127.0.0.1/"}, {"method", "GET"}, {"headers", {{"X-A", "a\r\nInjected: 1"}}}},
       "bad payload: header value X-A: failed to parse header value"},
  };
  for (const auto& [payload, error] : table) {
    auto r = forward(payload);
    ASSERT_FALSE(r.ok()) << payload.dump();
    EXPECT_EQ(r.error().kind(), ModuleError::Kind::BadPayload) << payload.dump();
    EXPECT_EQ(r.error().display(), error);
  }
}

TEST(HttpForward, FiveRedirectsAreFollowedTheSixthIsRefused) {
  // "/hop/N" sends on to "/hop/N+1" until "/hop/`last`", which answers.
  auto chain = [](int last) {
    // `last` is captured by value because the returned function outlives the call that made it.
    return [last](const std::string& target) {
      // Skips the five characters of "/hop/", so "/hop/3" gives 3.
      const int n = std::stoi(target.substr(5));
      if (n >= last) return ok("arrived at " + std::to_string(n));
      return fmt::format("HTTP/1.1 302 Found\r\nLocation: /hop/{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                         n + 1);
    };
  };
  // Hops 0 to 4 redirect and hop 5 answers: five redirects and six requests.
  Server five(chain(5));
  auto r = forward(Json{{"url", five.url("/hop/0")}, {"method", "GET"}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)["body"], "arrived at 5");
  EXPECT_EQ(five.seen().size(), 6u);

  // Hop 5 redirects as well here. That is the sixth redirect, so the count of requests stays at
  // six and hop 6 is not reached.
  Server six(chain(6));
  auto refused = forward(Json{{"url", six.url("/hop/0")}, {"method", "GET"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ModuleError::Kind::Failed);
  EXPECT_TRUE(refused.error().display().starts_with("http_forward: ")) << refused.error().display();
  // The text is searched for rather than compared, because the reason may follow other words after
  // the common beginning.
  EXPECT_NE(refused.error().display().find("http_forward: more than 5 redirects"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(six.seen().size(), 6u) << "the sixth target was never asked";
}

TEST(HttpForward, ARedirectToAHostNotListedIsRefused) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"http://10.0.0.9:8080/x",
       "redirect refused: http_forward: host 10.0.0.9 is not allowed — add it to GPUZ_HTTP_FORWARD_ALLOWED_HOSTS"},
      {"http://169.254.169.254/latest/meta-data/",
       "redirect refused: http_forward: link-local address 169.254.169.254 is never an allowed target"},
      // The client itself follows no other scheme.
      {"ftp://127.0.0.1/", "ftp"},
  };
  for (const auto& [location, text] : table) {
    // `location` is captured by reference, which works because the server is destroyed at the end
    // of the same turn of the loop.
    Server server([&](const std::string&) {
      return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
    });
    // The listed entry allows 10.0.0.9 on another port only, and a listed
    // link-local address stays refused.
    auto r = forward(Json{{"url", server.url("/")}, {"method", "GET"}},
                     {{"10.0.0.9", 9090}, {"169.254.169.254", std::nullopt}});
    ASSERT_FALSE(r.ok()) << location;
    // The payload was acceptable and the refusal came while the request was under way, so the kind
    // is Failed, although the same target named in the payload would give BadPayload.
    EXPECT_EQ(r.error().kind(), ModuleError::Kind::Failed);
    EXPECT_NE(r.error().display().find(text), std::string::npos) << r.error().display();
  }
}

TEST(HttpForward, TheBodyCapWithAndWithoutAnAnnouncedLength) {
  // The cap is 8 × 1024 × 1024 bytes. A body of exactly that size has to pass, and `over`, one
  // byte longer, has to fail.
  const std::string cap(8'388'608, 'a');
  const std::string over = cap + "b";
  const std::string cap_error = "http_forward: response body exceeds the 8388608-byte cap";
  Server server([&](const std::string& target) {
    // Both strings are constants of the same type, so the reference binds to one of them without
    // copying eight megabytes. "/cap-unannounced" does not contain "over" and so gets the body
    // that fits.
    const std::string& body = target.find("over") != std::string::npos ? over : cap;
    // Without a length the body ends when the connection closes, so an excess can only be noticed
    // while receiving. With a length it is already known from the head. Both ways have to give the
    // same error.
    if (target.find("unannounced") != std::string::npos)
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    return ok(body);
  });
  for (std::string path : {"/cap", "/cap-unannounced"}) {
    auto r = forward(Json{{"url", server.url(path)}, {"method", "GET"}});
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().display();
    // get_ref looks at the string in place, where get would copy it.
    EXPECT_EQ((*r)["body"].get_ref<const std::string&>().size(), cap.size()) << path;
  }
  for (std::string path : {"/over", "/over-unannounced"}) {
    auto r = forward(Json{{"url", server.url(path)}, {"method", "GET"}});
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().kind(), ModuleError::Kind::Failed);
    EXPECT_EQ(r.error().display(), cap_error) << path;
  }
}

// A body of megabytes comes back byte for byte however it is framed: received
// into the reply's text as it grows, a multibyte character cut by any read; an
// ill-formed byte anywhere still reads as U+FFFD.
TEST(HttpForward, LargeBodiesComeBackByteForByteInEveryFraming) {
  std::string text;
  // Every piece holds characters of two, three and four bytes, so reads may cut any of these
  // lengths. The running number makes the pieces differ, so a stretch that is lost, doubled or
  // moved changes the text. The result has at least 3 × 1048576 + 7 bytes.
  for (int i = 0; text.size() < (3u << 20) + 7; ++i) text += fmt::format("h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac\xf0\x9d\x84\x9e {} ", i);
  // The bad byte is the very last one, so it has to be replaced even though nothing follows that
  // could complete it.
  const std::string broken = text + "\xff";
  auto chunked = [](const std::string& body) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Each chunk begins with its size in hex: 100003 is "186a3". The last piece may be shorter,
    // since substr stops at the end of the body, and its size is taken from the piece itself. The
    // chunk of size 0 that follows ends the body.
    for (std::size_t at = 0; at < body.size(); at += 100'003) {
      const std::string piece = body.substr(at, 100'003);
      out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return out + "0\r\n\r\n";
  };
  Server server([&](const std::string& target) {
    const std::string& body = target.find("broken") != std::string::npos ? broken : text;
    // The test is for "unannounced", so a target with plain "announced" passes by both conditions
    // and gets a reply with a length.
    if (target.find("unannounced") != std::string::npos) return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    if (target.find("chunked") != std::string::npos) return chunked(body);
    return ok(body);
  });
  for (std::string framing : {"announced", "unannounced", "chunked"}) {
    auto r = forward(Json{{"url", server.url("/" + framing)}, {"method", "GET"}});
    ASSERT_TRUE(r.ok()) << framing << ": " << r.error().display();
    // Compared inside EXPECT_TRUE so that a failure prints the framing and not megabytes of text.
    EXPECT_TRUE((*r)["body"].get_ref<const std::string&>() == text) << framing;
    auto b = forward(Json{{"url", server.url("/broken-" + framing)}, {"method", "GET"}});
    ASSERT_TRUE(b.ok()) << framing << ": " << b.error().display();
    EXPECT_TRUE((*b)["body"].get_ref<const std::string&>() == text + "\xef\xbf\xbd") << framing;
  }
}

TEST(HttpForward, HttpsTargetsAreCheckedAgainstTheSystemAuthorities) {
  Server server([](const std::string&) { return ok("over tls"); }, test::loopback_server_context());
  test::EnvGuard env;
  // SSL_CERT_FILE names the file of trusted authorities. It first points to a certificate that did
  // not sign the server's, so the connection has to fail.
  env.set("SSL_CERT_FILE", test::loopback_pki().at("other").cert_path);
  auto untrusted = forward(Json{{"url", server.url("/", "https")}, {"method", "GET"}});
  ASSERT_FALSE(untrusted.ok());
  // The compared text stops before the port, which differs from run to run.
  EXPECT_TRUE(untrusted.error().display().starts_with("http_forward: error sending request for url (https://127.0.0.1:"))
      << untrusted.error().display();
  // The variable changes within one process and the next forward has to succeed, so the
  // authorities must be read again and not kept from the first request.
  env.set("SSL_CERT_FILE", test::loopback_pki().at("ca").cert_path);
  auto r = forward(Json{{"url", server.url("/", "https")}, {"method", "GET"}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)["body"], "over tls");
  // The certificate names 127.0.0.1, not localhost.
  auto wrong_name = forward(Json{{"url", fmt::format("https://localhost:{}/", server.port())}, {"method", "GET"}});
  // The right authority is still set and localhost is an allowed target, so neither of these can
  // be the reason for the failure.
  EXPECT_FALSE(wrong_name.ok());
}

}  // namespace
}  // namespace gpuz::modules::docker
