#include "net/client/http_client.hpp"

#include "net/client/exchange_loop.hpp"

#include "base/text/ascii.hpp"
#include "support/co_test.hpp"
#include "support/controller/loopback_pki.hpp"
#include "support/standins/tls_test_server.hpp"
#include "tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::ScriptedTlsServer;
using test::TlsServerConn;

namespace {

// One request as the server saw it.
struct Seen {
  std::string method;
  std::string target;
  std::string raw;
  std::string body;
  int connection = 0;

  std::optional<std::string> header(std::string_view name) const {
    std::size_t pos = raw.find("\r\n");
    const std::size_t end = raw.find("\r\n\r\n");
    while (pos != std::string::npos && pos < end) {
      const std::size_t next = raw.find("\r\n", pos + 2);
      std::string line = raw.substr(pos + 2, next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos && ascii_iequals(line.substr(0, colon), name)) {
        auto v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
      pos = next;
    }
    return std::nullopt;
  }
};

Seen parse_seen(const std::string& raw, int connection) {
  Seen s;
  s.raw = raw;
  s.connection = connection;
  auto sp1 = raw.find(' ');
  auto sp2 = raw.find(' ', sp1 + 1);
  s.method = raw.substr(0, sp1);
  s.target = raw.substr(sp1 + 1, sp2 - sp1 - 1);
  s.body = raw.substr(raw.find("\r\n\r\n") + 4);
  return s;
}

// A keep-alive server: each request on each connection is logged and answered by
// `answer`, whose reply may be empty (close the connection) and which may ask for
// the connection to close after the reply.
class LoggingServer {
 public:
  struct Reply {
    std::string bytes;
    bool close_after = false;
    std::chrono::milliseconds stall_before{0};
  };
  using Answer = std::function<Reply(const Seen&)>;

  explicit LoggingServer(Answer answer, net::TlsContextPtr tls = nullptr)
      : answer_(std::move(answer)),
        server_(tls ? std::make_unique<ScriptedTlsServer>(tls, handler())
                    : std::make_unique<ScriptedTlsServer>(ScriptedTlsServer::Plain{}, handler())) {}

  std::uint16_t port() const { return server_->port(); }
  int connections() const { return server_->accepted(); }
  std::vector<Seen> seen() const {
    std::lock_guard lk(m_);
    return seen_;
  }

 private:
  ScriptedTlsServer::Handler handler() {
    return [this](TlsServerConn& c) {
      const int id = ++next_conn_;
      for (int i = 0; i < 100; ++i) {
        auto raw = c.read_request();
        if (raw.empty()) return;
        Seen s = parse_seen(raw, id);
        {
          std::lock_guard lk(m_);
          seen_.push_back(s);
        }
        Reply r = answer_(s);
        if (r.stall_before.count() > 0) c.stall(r.stall_before);
        if (r.bytes.empty()) return;
        c.write(r.bytes);
        if (r.close_after) return;
      }
    };
  }

  Answer answer_;
  std::atomic<int> next_conn_{0};
  mutable std::mutex m_;
  std::vector<Seen> seen_;
  std::unique_ptr<ScriptedTlsServer> server_;
};

std::string ok(const std::string& body, const std::string& extra = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(), extra, body);
}

std::string redirect(int status, const std::string& location) {
  return fmt::format("HTTP/1.1 {} Moved\r\nLocation: {}\r\nContent-Length: 5\r\n\r\nmoved", status, location);
}

std::string url(std::uint16_t port, const std::string& path, const std::string& scheme = "http") {
  return fmt::format("{}://127.0.0.1:{}{}", scheme, port, path);
}

net::HttpRequest get(std::string u, std::vector<net::HttpHeader> headers = {}) {
  net::HttpRequest r;
  r.url = std::move(u);
  r.headers = std::move(headers);
  return r;
}

std::string ca_der() { return split_pem_certificates(test::loopback_pki().at("ca").cert_pem).at(0); }

// Sends and reads the whole body.
awaitable<Result<std::pair<net::HttpClientResponse, std::string>, net::HttpError>> fetch(const net::HttpClient& client,
                                                                                  net::HttpRequest req,
                                                                                  std::uint64_t cap = 1 << 24) {
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return Err{std::move(resp).error()};
  auto body = co_await resp->read_all(cap);
  if (!body) co_return Err{std::move(body).error()};
  co_return std::make_pair(std::move(resp).value(), std::move(body).value());
}

}  // namespace

// What every request carries, and what it must not: our user agent, a Host, no
// Accept-Encoding; a caller's own User-Agent and headers go as given.
CO_TEST(HttpClient, SendsItsOwnHeadsAndNoEncodingRequest) {
  LoggingServer server([](const Seen&) { return LoggingServer::Reply{ok("hello")}; });
  net::HttpClient client;
  const auto first = get(url(server.port(), "/a/b?x=1#frag"), {{"Range", "bytes=0-4"}});
  auto r = co_await fetch(client, first);
  CO_ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->second, "hello");
  EXPECT_EQ(r->first.status(), 200);
  EXPECT_EQ(r->first.content_length(), 5u);
  const auto second = get(url(server.port(), "/"), {{"User-Agent", "probe/1"}, {"X-Any", "v"}});
  auto r2 = co_await fetch(client, second);
  CO_ASSERT_TRUE(r2.ok());
  auto seen = server.seen();
  CO_ASSERT_TRUE(seen.size() == 2);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a/b?x=1");
  EXPECT_EQ(seen[0].header("User-Agent"), "gpu-zorvane-worker");
  EXPECT_EQ(seen[0].header("Host"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(seen[0].header("Range"), "bytes=0-4");
  EXPECT_EQ(seen[0].header("Accept-Encoding"), std::nullopt);
  EXPECT_EQ(seen[1].header("User-Agent"), "probe/1");
  EXPECT_EQ(seen[1].header("X-Any"), "v");
}

// The address check sees the addresses a name resolved to before any connect, for
// the first request and for every redirect; one refusal ends the request there.
CO_TEST(HttpClient, TheAddressCheckRefusesResolvedAddressesBeforeConnecting) {
  LoggingServer server([&](const Seen& s) {
    if (s.target == "/a") return LoggingServer::Reply{redirect(307, fmt::format("http://localhost:{}/b", server.port()))};
    return LoggingServer::Reply{ok("reached")};
  });
  auto seen = std::make_shared<std::vector<std::string>>();
  auto refuse_after = std::make_shared<std::size_t>(0);
  net::HttpClientOptions opts;
  opts.max_idle_per_host = 0;
  opts.address_check = [seen, refuse_after](const asio::ip::address& a) -> std::optional<std::string> {
    seen->push_back(a.to_string());
    if (seen->size() > *refuse_after) return "refused " + a.to_string();
    return std::nullopt;
  };
  net::HttpClient client(opts);

  // A name whose every address is loopback, refused outright: nothing connects.
  auto by_name = co_await fetch(client, get(fmt::format("http://localhost:{}/b", server.port())));
  CO_ASSERT_TRUE(!by_name.ok());
  EXPECT_EQ(by_name.error().kind, net::HttpErrorKind::Refused);
  EXPECT_TRUE(by_name.error().cause.starts_with("refused ")) << by_name.error().cause;
  EXPECT_EQ(server.connections(), 0);
  CO_ASSERT_TRUE(!seen->empty());

  // The first address passes, the redirect's name is refused once resolved.
  seen->clear();
  *refuse_after = 1;
  auto redirected = co_await fetch(client, get(url(server.port(), "/a")));
  CO_ASSERT_TRUE(!redirected.ok());
  EXPECT_EQ(redirected.error().kind, net::HttpErrorKind::Refused);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(seen->front(), "127.0.0.1");
  EXPECT_EQ(server.seen().size(), 1u);

  // Addresses that pass are the ones connected to.
  seen->clear();
  *refuse_after = 100;
  auto passed = co_await fetch(client, get(url(server.port(), "/a")));
  CO_ASSERT_TRUE(passed.ok());
  EXPECT_EQ(passed->second, "reached");
}

// A connection serves the next request only after its body was read to the end; a
// response dropped half-read takes its connection with it.
CO_TEST(HttpClient, ReusesAConnectionOnlyAfterItsBodyWasReadToTheEnd) {
  const std::string big(1 << 20, 'b');
  LoggingServer server([&](const Seen& s) {
    if (s.target == "/big") return LoggingServer::Reply{ok(big)};
    return LoggingServer::Reply{ok("small")};
  });
  net::HttpClient client;
  auto u = net::parse_http_url(url(server.port(), "/")).value();
  for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE((co_await fetch(client, get(url(server.port(), "/")))).ok());
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client.idle_connections(u), 1u);
  {
    auto resp = co_await client.send(get(url(server.port(), "/big")));
    CO_ASSERT_TRUE(resp.ok());
    auto piece = co_await resp->next_chunk();
    CO_ASSERT_TRUE(piece.ok() && piece->has_value());
    EXPECT_LT((*piece)->size(), big.size());
    EXPECT_FALSE(resp->body_done());
    EXPECT_EQ(client.idle_connections(u), 0u);
  }
  EXPECT_EQ(client.idle_connections(u), 0u);
  auto again = co_await fetch(client, get(url(server.port(), "/")));
  CO_ASSERT_TRUE(again.ok());
  EXPECT_EQ(server.connections(), 2);
  // The whole big body read piece by piece: every byte, and the connection kept.
  auto resp = co_await client.send(get(url(server.port(), "/big")));
  CO_ASSERT_TRUE(resp.ok());
  std::uint64_t total = 0;
  int pieces = 0;
  for (int i = 0; i < 10000; ++i) {
    auto piece = co_await resp->next_chunk();
    CO_ASSERT_TRUE(piece.ok());
    if (!*piece) break;
    total += (*piece)->size();
    ++pieces;
  }
  EXPECT_EQ(total, big.size());
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(client.idle_connections(u), 1u);
}

// Interim answers (103 Early Hints, a 100 Continue nobody asked for, a 101 for a
// request that asked for no other protocol) come before the final one and are
// passed over; a 101 is final only for a request that asked to switch. A server
// that sends nothing but interim answers, or framing without end (a chunk-size
// line, a trailer section), fails the exchange instead of holding memory without
// bound.
CO_TEST(HttpClient, PassesOverInterimAnswersAndBoundsTheFraming) {
  const std::string endless_chunk_line = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=" +
                                         std::string(1 << 20, 'e') + "\r\nx\r\n0\r\n\r\n";
  const std::string endless_trailer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
                                      std::string(1 << 20, 't') + "\r\n\r\n";
  std::string interim_only;
  for (int i = 0; i < 40; ++i) interim_only += "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  struct Row {
    std::string name;
    std::string reply;
    std::optional<std::string> body;  // none: the exchange fails
    unsigned status = 200;
    std::vector<net::HttpHeader> headers = {};
  };
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n";
  const std::vector<Row> rows = {
      {"early hints", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + ok("final"), "final"},
      {"a 101 nobody asked for", switching + ok("final"), "final"},
      {"a 101 for a request to switch", switching + ok("final"), "", 101, {{"Upgrade", "h2c"}, {"Connection", "upgrade"}}},
      {"two continues", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok("final"), "final"},
      {"nothing but interim answers", interim_only + ok("never"), std::nullopt},
      {"an endless chunk-size line", endless_chunk_line, std::nullopt},
      {"an endless trailer section", endless_trailer, std::nullopt},
  };
  for (const auto& row : rows) {
    LoggingServer server([&](const Seen&) { return LoggingServer::Reply{row.reply, true}; });
    net::HttpClient client;
    auto got = co_await fetch(client, get(url(server.port(), "/"), row.headers));
    if (row.body) {
      EXPECT_TRUE(got.ok()) << row.name << ": " << (got ? "" : got.error().message);
      if (got) {
        EXPECT_EQ(got->first.status(), row.status) << row.name;
        EXPECT_EQ(got->second, *row.body) << row.name;
      }
    } else {
      EXPECT_FALSE(got.ok()) << row.name;
    }
  }
}

// A caller on one of the one-thread loops reuses only connections made on its own
// loop, so that each step of its exchange completes on its thread; a caller on the
// scheduler reuses any. Connections of other loops stay idle for their own.
TEST(HttpClient, ACallerOnALoopReusesOnlyConnectionsMadeOnItsLoop) {
  LoggingServer server([](const Seen&) { return LoggingServer::Reply{ok("fine")}; });
  const net::HttpClient client;
  const auto target = url(server.port(), "/");
  const auto u = net::parse_http_url(target).value();
  const auto loop_a = next_io_shard();
  auto loop_b = next_io_shard();
  for (int i = 0; i < 64 && io_shard_of(loop_b) == io_shard_of(loop_a); ++i) loop_b = next_io_shard();
  if (io_shard_of(loop_b) == io_shard_of(loop_a)) GTEST_SKIP() << "one loop only: nothing to tell apart";

  auto fetch_on = [&](std::optional<asio::any_io_executor> loop) {
    std::promise<bool> ok_seen;
    auto body = [](const net::HttpClient& c, std::string u, std::promise<bool>& out) -> awaitable<void> {
      auto r = co_await fetch(c, get(u));
      out.set_value(r.ok() && r->second == "fine");
    }(client, target, ok_seen);
    auto task = loop ? spawn_on(*loop, "fetch-on-a-loop", std::move(body)) : spawn("fetch", std::move(body));
    EXPECT_TRUE(ok_seen.get_future().get());
    EXPECT_TRUE(test::finishes(task));
  };
  struct Step {
    std::optional<asio::any_io_executor> caller;  // nothing: the scheduler
    int connections;                             // made so far
    std::size_t idle;                            // idle afterwards
  };
  const Step steps[] = {
      {std::nullopt, 1, 1},  // made on the scheduler
      {loop_a, 2, 2},        // not the scheduler's: one of loop A's own
      {loop_a, 2, 2},        // loop A's again
      {loop_b, 3, 3},        // neither A's nor the scheduler's
      {loop_b, 3, 3},
      {std::nullopt, 3, 3},  // the scheduler's caller takes any
  };
  int n = 0;
  for (const auto& step : steps) {
    fetch_on(step.caller);
    EXPECT_EQ(server.connections(), step.connections) << "step " << n;
    EXPECT_EQ(client.idle_connections(u), step.idle) << "step " << n;
    ++n;
  }
}

// Whether the next piece can be had without waiting: an answer that came whole
// can, a piece the server still holds back cannot (a caller that waited for it
// would hold back what it already has), and a body read to its end can.
CO_TEST(HttpClient, SaysWhetherTheNextPieceIsAlreadyHere) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptedTlsServer server(ScriptedTlsServer::Plain{}, [released](TlsServerConn& c) {
    for (int i = 0; i < 10; ++i) {
      auto raw = c.read_request();
      if (raw.empty()) return;
      if (raw.starts_with("GET /whole ")) {
        c.write(ok("whole"));
      } else if (raw.starts_with("GET /chunked ")) {
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n\r\n");
      } else {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst");
        released.wait_for(20s);
        c.write("later");
      }
    }
  });
  net::HttpClient client;
  {
    auto whole = co_await client.send(get(url(server.port(), "/whole")));
    CO_ASSERT_TRUE(whole.ok());
    EXPECT_TRUE(whole->next_piece_ready());
    auto piece = co_await whole->next_chunk();
    CO_ASSERT_TRUE(piece.ok() && piece->has_value());
    EXPECT_EQ(**piece, "whole");
    EXPECT_TRUE(whole->body_done());
    EXPECT_TRUE(whole->next_piece_ready());
    auto end = co_await whole->next_chunk();
    CO_ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
  }
  {
    auto split = co_await client.send(get(url(server.port(), "/split")));
    CO_ASSERT_TRUE(split.ok());
    EXPECT_TRUE(split->next_piece_ready());
    auto first = co_await split->next_chunk();
    CO_ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ(**first, "first");
    EXPECT_FALSE(split->next_piece_ready());
    release.set_value();
    auto rest = co_await split->read_all(100);
    CO_ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, "later");
    EXPECT_TRUE(split->next_piece_ready());
  }
  {
    // A chunked body is only known to be ready once it ended.
    auto chunked = co_await client.send(get(url(server.port(), "/chunked")));
    CO_ASSERT_TRUE(chunked.ok());
    auto all = co_await chunked->read_all(100);
    CO_ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, "first");
    EXPECT_TRUE(chunked->next_piece_ready());
  }
}

// Chunked bodies, bodies ended by the close, "Connection: close" answers, a server
// that closed an idle connection, and the idle limits.
CO_TEST(HttpClient, KeepsOnlyConnectionsThatCanServeAgain) {
  std::atomic<int> n{0};
  LoggingServer server([&](const Seen& s) {
    ++n;
    if (s.target == "/chunked")
      return LoggingServer::Reply{
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"};
    if (s.target == "/eof") return LoggingServer::Reply{"HTTP/1.1 200 OK\r\n\r\nuntil-close", true};
    if (s.target == "/close") return LoggingServer::Reply{ok("bye", "Connection: close\r\n"), true};
    // Answers and then closes without saying so: the idle connection is dead.
    if (s.target == "/silent-close") return LoggingServer::Reply{ok("gone"), true};
    return LoggingServer::Reply{ok("ok")};
  });
  net::HttpClient client;
  auto u = net::parse_http_url(url(server.port(), "/")).value();
  auto c = co_await fetch(client, get(url(server.port(), "/chunked")));
  CO_ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->second, "abcdefg");
  EXPECT_EQ(client.idle_connections(u), 1u);
  auto e = co_await fetch(client, get(url(server.port(), "/eof")));
  CO_ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->second, "until-close");
  EXPECT_EQ(client.idle_connections(u), 0u);
  auto cl = co_await fetch(client, get(url(server.port(), "/close")));
  CO_ASSERT_TRUE(cl.ok());
  EXPECT_EQ(client.idle_connections(u), 0u);
  auto sc = co_await fetch(client, get(url(server.port(), "/silent-close")));
  CO_ASSERT_TRUE(sc.ok());
  // The pooled connection is closed by the server; the next request still works.
  auto after = co_await fetch(client, get(url(server.port(), "/")));
  CO_ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->second, "ok");

  // One idle connection per host at most; an idle one past its age is not reused.
  net::HttpClientOptions opts;
  opts.max_idle_per_host = 1;
  opts.idle_timeout = 50ms;
  net::HttpClient small(opts);
  auto a = co_await small.send(get(url(server.port(), "/")));
  auto b = co_await small.send(get(url(server.port(), "/")));
  CO_ASSERT_TRUE(a.ok() && b.ok());
  CO_ASSERT_TRUE((co_await a->read_all(100)).ok());
  CO_ASSERT_TRUE((co_await b->read_all(100)).ok());
  EXPECT_EQ(small.idle_connections(u), 1u);
  const int before = server.connections();
  co_await sleep_for(120ms);
  CO_ASSERT_TRUE((co_await fetch(small, get(url(server.port(), "/")))).ok());
  EXPECT_EQ(server.connections(), before + 1);
}

// Redirects of a GET: relative and absolute, Range kept, Authorization kept on the
// same origin and dropped on another port; the hook sees each step and may refuse;
// eleven in a row are too many; none followed when the request says so.
CO_TEST(HttpClient, FollowsRedirectsWithTheirRules) {
  LoggingServer other([](const Seen&) { return LoggingServer::Reply{ok("there")}; });
  const std::uint16_t other_port = other.port();
  LoggingServer server([&](const Seen& s) {
    if (s.target == "/rel") return LoggingServer::Reply{redirect(302, "/same")};
    if (s.target == "/same") return LoggingServer::Reply{redirect(307, url(other_port, "/far"))};
    if (s.target.starts_with("/loop/")) {
      int i = std::stoi(s.target.substr(6));
      return LoggingServer::Reply{redirect(301, fmt::format("/loop/{}", i + 1))};
    }
    if (s.target == "/post") return LoggingServer::Reply{redirect(303, "/landing")};
    return LoggingServer::Reply{ok("landed")};
  });
  net::HttpClient client;
  std::vector<std::string> steps;
  auto req = get(url(server.port(), "/rel"), {{"Range", "bytes=10-"}, {"Authorization", "Bearer g"}});
  req.on_redirect = [&](const net::RedirectStep& s) -> Result<void, std::string> {
    steps.push_back(fmt::format("{} {} {} {}", s.count, s.status, s.to->text, s.method));
    return {};
  };
  auto r = co_await fetch(client, req);
  CO_ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->second, "there");
  EXPECT_EQ(r->first.url().port, other_port);
  EXPECT_EQ(steps, (std::vector<std::string>{fmt::format("1 302 {} GET", url(server.port(), "/same")),
                                             fmt::format("2 307 {} GET", url(other_port, "/far"))}));
  auto here = server.seen();
  CO_ASSERT_TRUE(here.size() == 2);
  EXPECT_EQ(here[1].header("Authorization"), "Bearer g");
  EXPECT_EQ(here[1].header("Range"), "bytes=10-");
  auto there = other.seen();
  CO_ASSERT_TRUE(there.size() == 1);
  EXPECT_EQ(there[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(there[0].header("Range"), "bytes=10-");
  // Both hops on one kept connection: the redirect bodies were read off.
  EXPECT_EQ(server.connections(), 1);

  auto refused = get(url(server.port(), "/rel"));
  refused.on_redirect = [](const net::RedirectStep& s) -> Result<void, std::string> {
    return Err{fmt::format("redirect refused: {}", s.to->host)};
  };
  auto rr = co_await client.send(refused);
  CO_ASSERT_TRUE(!rr.ok());
  EXPECT_EQ(rr.error().kind, net::HttpErrorKind::Redirect);
  EXPECT_EQ(rr.error().cause, "redirect refused: 127.0.0.1");

  auto loop = co_await client.send(get(url(server.port(), "/loop/0")));
  CO_ASSERT_TRUE(!loop.ok());
  EXPECT_EQ(loop.error().kind, net::HttpErrorKind::Redirect);
  EXPECT_THAT(loop.error().cause, HasSubstr("too many redirects"));
  EXPECT_EQ(server.seen().back().target, "/loop/10");  // the first and ten followed

  auto none = get(url(server.port(), "/rel"));
  none.max_redirects = 0;
  auto n = co_await fetch(client, none);
  CO_ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->first.status(), 302);
  EXPECT_EQ(n->first.header("location"), "/same");

  // A POST answered by 303 goes on as a GET without its body.
  net::HttpRequest post;
  post.method = "POST";
  post.url = url(server.port(), "/post");
  post.body = "payload";
  post.headers = {{"Content-Type", "text/plain"}};
  auto p = co_await fetch(client, post);
  CO_ASSERT_TRUE(p.ok());
  auto last = server.seen().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.target, "/landing");
  EXPECT_EQ(last.header("Content-Length"), std::nullopt);
  EXPECT_EQ(last.header("Content-Type"), std::nullopt);
}

// Any method token goes as given, with its body and a Content-Length; header
// names and values that cannot be sent are refused before anything is sent.
CO_TEST(HttpClient, SendsMethodsAndBodiesAsGiven) {
  LoggingServer server([](const Seen& s) { return LoggingServer::Reply{ok(s.method + ":" + s.body)}; });
  net::HttpClient client;
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string answer;
    std::optional<std::string> length;
  };
  std::vector<Case> cases = {{"PATCH", "{\"a\":1}", "PATCH:{\"a\":1}", "7"},
                             {"patch", "x", "patch:x", "1"},
                             {"PUT", "", "PUT:", "0"},
                             {"DELETE", std::nullopt, "DELETE:", std::nullopt}};
  for (const auto& c : cases) {
    net::HttpRequest req;
    req.method = c.method;
    req.url = url(server.port(), "/m");
    req.body = c.body;
    auto r = co_await fetch(client, req);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->second, c.answer) << c.method;
    EXPECT_EQ(server.seen().back().header("Content-Length"), c.length) << c.method;
  }
  const std::vector<std::pair<std::string, std::string>> bad_headers = {{"Bad Name", "v"},
                                                                        {"X-Ok", "line\r\nInjected: 1"}};
  for (const auto& bad : bad_headers) {
    const auto req = get(url(server.port(), "/"), {{bad.first, bad.second}});
    auto r = co_await client.send(req);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().kind, net::HttpErrorKind::InvalidRequest);
  }
  net::HttpRequest badm;
  badm.method = "GE T";
  badm.url = url(server.port(), "/");
  auto bm = co_await client.send(badm);
  CO_ASSERT_TRUE(!bm.ok());
  EXPECT_EQ(bm.error().kind, net::HttpErrorKind::InvalidRequest);
  const std::vector<std::string> bad_urls = {"ftp://127.0.0.1/x", "127.0.0.1:80/x", "http:///x"};
  for (const auto& bad : bad_urls) {
    auto r = co_await client.send(get(bad));
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().kind, net::HttpErrorKind::InvalidRequest) << bad;
  }
  // A body read whole: exactly the cap passes, one byte more does not.
  const net::HttpRequest abc{.method = "ABC", .url = url(server.port(), "/")};
  auto exact = co_await fetch(client, abc, 4);
  CO_ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->second, "ABC:");
  const net::HttpRequest abcd{.method = "ABCD", .url = url(server.port(), "/")};
  auto over = co_await fetch(client, abcd, 4);
  CO_ASSERT_TRUE(!over.ok());
  EXPECT_EQ(over.error().kind, net::HttpErrorKind::TooLarge);
}

// The limits: nothing listening, a read that stalls past the read limit, the
// request's own deadline over a slow body.
CO_TEST(HttpClient, EndsEveryWaitAtItsLimit) {
  std::uint16_t dead_port;
  {
    LoggingServer gone([](const Seen&) { return LoggingServer::Reply{}; });
    dead_port = gone.port();
  }
  net::HttpClientOptions opts;
  opts.read_timeout = 200ms;
  net::HttpClient client(opts);
  auto refused = co_await client.send(get(url(dead_port, "/")));
  CO_ASSERT_TRUE(!refused.ok());
  EXPECT_EQ(refused.error().kind, net::HttpErrorKind::Connect);
  EXPECT_THAT(refused.error().message, HasSubstr(url(dead_port, "/")));

  LoggingServer stalling([](const Seen& s) {
    if (s.target == "/head") return LoggingServer::Reply{ok("late"), false, 2000ms};
    return LoggingServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"};
  });
  auto head = co_await client.send(get(url(stalling.port(), "/head")));
  CO_ASSERT_TRUE(!head.ok());
  EXPECT_EQ(head.error().kind, net::HttpErrorKind::Timeout);
  EXPECT_THAT(head.error().cause, HasSubstr("timed out after 200 ms"));

  auto body = co_await client.send(get(url(stalling.port(), "/body")));
  CO_ASSERT_TRUE(body.ok());
  auto first = co_await body->next_chunk();
  CO_ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(**first, "partial");
  auto stalled = co_await body->next_chunk();
  CO_ASSERT_TRUE(!stalled.ok());
  EXPECT_EQ(stalled.error().kind, net::HttpErrorKind::Timeout);

  net::HttpClient patient;  // 30 s reads: only the request's deadline ends this
  auto req = get(url(stalling.port(), "/body"));
  req.deadline = Clock::now() + 300ms;
  auto r = co_await patient.send(req);
  CO_ASSERT_TRUE(r.ok());
  auto all = co_await r->read_all(1000);
  CO_ASSERT_TRUE(!all.ok());
  EXPECT_EQ(all.error().kind, net::HttpErrorKind::Timeout);
  EXPECT_EQ(all.error().cause, "reading body: request deadline passed");

  // A server that closes mid-body: a transport failure, not a short success.
  LoggingServer cut([](const Seen&) {
    return LoggingServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", true};
  });
  auto c = co_await fetch(client, get(url(cut.port(), "/")));
  CO_ASSERT_TRUE(!c.ok());
  EXPECT_EQ(c.error().kind, net::HttpErrorKind::Transport);
}

// HTTPS: the server's chain checked against the system authorities plus the CA
// of the options and its name against the host; a redirect to another HTTPS port
// does not carry the Authorization along.
CO_TEST(HttpClient, HttpsChecksTheServerAndFollowsRedirectsAcrossPorts) {
  LoggingServer far([](const Seen&) { return LoggingServer::Reply{ok("secret-free")}; },
                    test::loopback_server_context());
  const std::uint16_t far_port = far.port();
  LoggingServer near([&](const Seen&) { return LoggingServer::Reply{redirect(302, url(far_port, "/f", "https"))}; },
                     test::loopback_server_context());
  net::HttpClientOptions opts;
  opts.extra_ca_der = {ca_der()};
  net::HttpClient client(opts);
  const auto start = get(url(near.port(), "/start", "https"), {{"Authorization", "Bearer s"}});
  auto r = co_await fetch(client, start);
  CO_ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->second, "secret-free");
  CO_ASSERT_TRUE(near.seen().size() == 1 && far.seen().size() == 1);
  EXPECT_EQ(near.seen()[0].header("Authorization"), "Bearer s");
  EXPECT_EQ(far.seen()[0].header("Authorization"), std::nullopt);

  // Without the test CA the chain is not trusted.
  net::HttpClient plain;
  auto untrusted = co_await plain.send(get(url(near.port(), "/start", "https")));
  CO_ASSERT_TRUE(!untrusted.ok());
  EXPECT_EQ(untrusted.error().kind, net::HttpErrorKind::Tls);
  // The certificate names 127.0.0.1 only: "localhost" is another host.
  auto wrong_name = co_await client.send(get(fmt::format("https://localhost:{}/start", near.port())));
  CO_ASSERT_TRUE(!wrong_name.ok());
  EXPECT_EQ(wrong_name.error().kind, net::HttpErrorKind::Tls);
  // A certificate from another authority is refused too.
  LoggingServer foreign([](const Seen&) { return LoggingServer::Reply{ok("x")}; },
                        test::loopback_server_context("foreign", "other"));
  auto f = co_await client.send(get(url(foreign.port(), "/", "https")));
  CO_ASSERT_TRUE(!f.ok());
  EXPECT_EQ(f.error().kind, net::HttpErrorKind::Tls);
}
