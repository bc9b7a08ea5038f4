#include "net/client/unix_http.hpp"

#include "base/io_shards.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "support/co_test.hpp"
#include "support/standins/scripted_unix_server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;
using test::http_answer;
using test::ScriptedConnection;
using test::ScriptedUnixServer;

namespace {

awaitable<Result<net::UnixHttpResponse, std::string>> unix_get(const net::UnixHttpClient& client,
                                                              std::string target, Clock::duration limit = 30s) {
  return client.request("GET", std::move(target), {}, {}, limit);
}

// Holds every request until `n` have arrived, so that each came on a connection
// of its own.
class ArrivalGate {
 public:
  explicit ArrivalGate(int n) : left_(n) {}
  bool arrive() {
    std::unique_lock lk(m_);
    if (--left_ <= 0) cv_.notify_all();
    return cv_.wait_for(lk, 30s, [this] { return left_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int left_;
};

}  // namespace

// Idle connections the engine has dropped without a word: a read request that
// fails on one before any answer is sent once more on a fresh connection, however
// many dropped ones the pool still holds; a write is not sent twice.
CO_TEST(UnixHttpClient, ARequestOnDroppedIdleConnectionsGoesOnceMoreOnAFreshOne) {
  ArrivalGate both(2);
  ScriptedUnixServer server([&both](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /together ")) both.arrive();
    conn.send(http_answer(200, "OK", line.substr(0, line.find(' ', 4))));
    conn.close();
  });
  net::UnixHttpClient client(server.path());
  // Two requests at once leave two kept-alive connections in the pool, both dropped
  // by the engine right after their answer.
  using namespace asio::experimental::awaitable_operators;
  auto [a, b] = co_await (unix_get(client, "/together") && unix_get(client, "/together"));
  CO_ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(server.connections(), 2);

  struct Case {
    std::string method;
    bool answered;
  };
  for (const Case& c : {Case{"GET", true}, Case{"POST", false}}) {
    const std::string body = c.method == "POST" ? "{}" : "";
    auto r = co_await client.request(c.method, "/again", body, {}, 30s);
    EXPECT_EQ(r.ok(), c.answered) << c.method << ": " << (r.ok() ? r->body : r.error());
    if (r.ok()) {
      EXPECT_EQ(r->body, "GET /again");
    } else {
      EXPECT_TRUE(r.error().starts_with("connection to " + server.path() + " failed: ")) << r.error();
    }
  }
  // The GET went on a third connection; the POST failed on the last dropped one.
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.requests().size(), 3u);
}

// Callers on the scheduler and on different one-thread loops, one after another,
// share the one kept-alive connection: each exchange goes to the loop the
// connection was made on.
TEST(UnixHttpClient, CallersOnTheSchedulerAndOnLoopsShareOneKeptAliveConnection) {
  ScriptedUnixServer server([](const std::string& line, ScriptedConnection& conn) {
    conn.send(http_answer(200, "OK", line));
  });
  const net::UnixHttpClient client(server.path());
  auto one = [](const net::UnixHttpClient& c, int i, std::string& out) -> awaitable<void> {
    auto r = co_await unix_get(c, "/n/" + std::to_string(i));
    out = r.ok() ? r->body : r.error();
  };
  for (int i = 0; i < 6; ++i) {
    std::string body;
    if (i % 2 == 0) {
      block_on(one(client, i, body));
    } else {
      auto task = spawn_on(next_io_shard(), "request-on-a-loop", one(client, i, body));
      ASSERT_TRUE(test::finishes(task));
    }
    EXPECT_EQ(body, "GET /n/" + std::to_string(i) + " HTTP/1.1");
  }
  EXPECT_EQ(server.connections(), 1);
}

// A request whose caller is aborted while the engine has not answered ends at once
// and its connection is not kept: the next request gets a fresh one and its own
// answer, not the one meant for the abandoned request.
TEST(UnixHttpClient, AnAbortedRequestEndsAtOnceAndItsConnectionIsNotReused) {
  ScriptedUnixServer server([](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /slow ")) return;  // answers never
    conn.send(http_answer(200, "OK", line));
  });
  const net::UnixHttpClient client(server.path());
  auto task = spawn("hanging-request", [](const net::UnixHttpClient& c) -> awaitable<void> {
    (void)co_await unix_get(c, "/slow", 1h);
  }(client));
  for (int i = 0; i < 2000 && server.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.requests().size(), 1u);
  task.abort();
  ASSERT_TRUE(test::finishes(task));
  EXPECT_FALSE(task.panicked());

  auto next = block_on(unix_get(client, "/next"));
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->body, "GET /next HTTP/1.1");
  EXPECT_EQ(server.connections(), 2);
}

// A request the socket cannot take at once goes out in pieces as the engine reads
// it, whole and in order, and the connection carries the next exchange after it.
CO_TEST(UnixHttpClient, ARequestLargerThanTheSocketTakesAtOnceGoesWhole) {
  ScriptedUnixServer server([](const std::string& line, ScriptedConnection& conn) {
    conn.send(http_answer(200, "OK", line.substr(0, line.find(' '))));
  });
  net::UnixHttpClient client(server.path());
  std::string body(8u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  auto posted = co_await client.request("POST", "/load", body, "application/octet-stream", 60s);
  EXPECT_TRUE(posted.ok()) << posted.error();
  CO_ASSERT_TRUE(posted.ok());
  EXPECT_EQ(posted->body, "POST");
  auto next = co_await unix_get(client, "/after");
  EXPECT_TRUE(next.ok()) << next.error();
  CO_ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->body, "GET");
  const auto bodies = server.bodies();
  EXPECT_EQ(bodies.size(), 2u);
  CO_ASSERT_TRUE(bodies.size() == 2u);
  EXPECT_TRUE(bodies[0] == body) << bodies[0].size() << " bytes arrived of " << body.size();
  EXPECT_EQ(bodies[1], "");
  EXPECT_EQ(server.connections(), 1);
}

// A body of announced length comes whole and byte for byte however large, and one
// cut short inside that length fails with the transport's text, never a short body.
CO_TEST(UnixHttpClient, BodiesOfAnnouncedLengthComeWholeOrFail) {
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += "record " + std::to_string(i) + " \xc3\xa9\n";
  ScriptedUnixServer server([&big](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /big ")) {
      conn.send(http_answer(200, "OK", big));
    } else {
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
      conn.close();
    }
  });
  net::UnixHttpClient client(server.path());
  for (int round = 0; round < 2; ++round) {
    auto r = co_await unix_get(client, "/big");
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->head.status, 200);
    EXPECT_TRUE(r->body == big) << "round " << round << ": " << r->body.size() << " bytes";
  }
  auto cut = co_await unix_get(client, "/cut");
  CO_ASSERT_TRUE(!cut.ok());
  EXPECT_EQ(cut.error(), "connection to " + server.path() + " failed: partial message");
}

// An answer given to a reader: each reader sees exactly its own body, on the
// caller's own thread (what it makes is used and freed there), also when a
// shorter answer follows a longer one (the buffer is kept) and when two answers
// are read at once; a body cut short is the transport's failure, with nothing
// given to the reader.
CO_TEST(UnixHttpClient, AReaderSeesExactlyItsOwnAnswer) {
  std::string big;
  for (int i = 0; big.size() < 200'000; ++i) big += "container " + std::to_string(i) + "\n";
  ScriptedUnixServer server([&big](const std::string& line, ScriptedConnection& conn) {
    if (line.starts_with("GET /big ")) {
      conn.send(http_answer(200, "OK", big));
    } else if (line.starts_with("GET /small ")) {
      conn.send(http_answer(404, "Not Found", "small"));
    } else if (line.starts_with("GET /chunked ")) {
      conn.send(test::chunked_head(200) + test::chunk("abc") + test::chunk("de") + test::chunk(""));
    } else {
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
      conn.close();
    }
  });
  net::UnixHttpClient client(server.path());
  struct Case {
    std::string target;
    std::uint16_t status;
    std::string body;
  };
  for (const Case& c : {Case{"/big", 200, big}, Case{"/small", 404, "small"}, Case{"/big", 200, big},
                        Case{"/chunked", 200, "abcde"}, Case{"/small", 404, "small"}}) {
    int calls = 0;
    std::uint16_t status = 0;
    std::string seen;
    std::thread::id reader_thread;
    auto read = [&](const net::UnixHttpHead& head, std::string_view body) {
      ++calls;
      status = head.status;
      seen.assign(body);
      reader_thread = std::this_thread::get_id();
    };
    auto r = co_await client.request_read("GET", c.target, 30s, std::move(read));
    const auto caller_thread = std::this_thread::get_id();
    EXPECT_TRUE(r.ok()) << c.target << ": " << r.error();
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(calls, 1) << c.target;
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_TRUE(seen == c.body) << c.target << ": " << seen.size() << " bytes, not " << c.body.size();
    EXPECT_EQ(reader_thread, caller_thread) << c.target;
  }
  EXPECT_EQ(server.connections(), 1);

  auto read_into = [&client](std::string target, std::string& seen) -> awaitable<bool> {
    auto r = co_await client.request_read("GET", std::move(target), 30s,
                                          [&seen](const net::UnixHttpHead&, std::string_view body) { seen.assign(body); });
    co_return r.ok();
  };
  for (int round = 0; round < 3; ++round) {
    using namespace asio::experimental::awaitable_operators;
    std::string large, small;
    auto [large_ok, small_ok] = co_await (read_into("/big", large) && read_into("/small", small));
    EXPECT_TRUE(large_ok && small_ok) << "round " << round;
    EXPECT_TRUE(large == big) << "round " << round << ": " << large.size() << " bytes, not " << big.size();
    EXPECT_EQ(small, "small") << "round " << round;
  }

  int calls = 0;
  auto never = [&calls](const net::UnixHttpHead&, std::string_view) { ++calls; };
  auto cut = co_await client.request_read("GET", "/cut", 30s, std::move(never));
  CO_ASSERT_TRUE(!cut.ok());
  EXPECT_EQ(cut.error(), "connection to " + server.path() + " failed: partial message");
  EXPECT_EQ(calls, 0);
}
