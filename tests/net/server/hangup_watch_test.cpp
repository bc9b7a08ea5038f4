#include "net/server/http_serve.hpp"

#include "base/io_shards.hpp"
#include "support/co_test.hpp"
#include "support/loopback_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

using namespace gpuz;
using namespace std::chrono_literals;

namespace {

// A wait that only its cancellation ends: the answer of an engine that never
// answers, a pause of bulk transfers that never ends.
awaitable<int> never_answers() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_awaitable);
  co_return 0;
}

awaitable<int> answers_at_once() { co_return 7; }

// A wait that ends once `seen` holds (looked at every 10 ms, `looks` times at
// most: by default a minute, which only a hang takes).
awaitable<int> answers_once(std::function<bool()> seen, int looks = 6000) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < looks && !seen(); ++i) {
    tick.expires_after(10ms);
    co_await tick.async_wait(use_awaitable);
  }
  co_return 7;
}

enum class Watched {
  SendsThenCloses,      // a next request, then a close
  SendsPastTheKeep,     // more than is kept of a next request, then a close
  Resets,               // a close that resets the connection
  HalfCloses,           // ends its sending side and reads on
  Stays,                // connected until told to go
};

constexpr std::size_t kKeep = 64 * 1024;

// A next request of about 8 KiB, within what is kept.
std::string next_request() {
  return "GET /next HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(8000, 'p') + "\r\n\r\n";
}

}  // namespace

// While an answer is awaited, the client is read ahead: a next request is kept
// for the next read, and more than is kept is read and dropped, so that the end
// behind it is seen. A client that closes its sending side has not gone: the probe
// sent then (here one byte) reaches a client that reads on, and a closed socket
// answers it with a reset. A reset is gone at once; a client that stays leaves the
// wait alone.
CO_TEST(ServerConnectionHangup, ReadsAheadAndTellsAHalfCloseFromAClientGone) {
  struct Row {
    const char* name;
    Watched client;
    bool gone;             // the client is seen to go
    bool next_kept;        // the next request is there to read after the race
    bool dropped;          // bytes were dropped
    bool sending_ended;    // the client's sending side was seen to end
  };
  const std::vector<Row> rows = {
      {"sends a next request, then closes", Watched::SendsThenCloses, true, true, false, true},
      {"sends more than is kept, then closes", Watched::SendsPastTheKeep, true, false, true, true},
      {"resets", Watched::Resets, true, false, false, false},
      {"half-closes and reads on", Watched::HalfCloses, false, false, false, true},
      {"stays while the wait ends", Watched::Stays, false, false, false, false},
  };
  for (const auto& row : rows) {
    auto listener = net::TcpServerListener::bind_any_v4(0, 4);
    CO_ASSERT_TRUE(listener.ok());
    std::promise<void> go;
    auto release = go.get_future().share();
    auto client = std::async(std::launch::async, [port = listener->port(), how = row.client, release] {
      std::string got;
      const int fd = test::connect_loopback(port);
      if (fd < 0) return got;
      if (how == Watched::SendsThenCloses) {
        const auto bytes = next_request();
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (how == Watched::SendsPastTheKeep) {
        // Far more than the socket buffers hold: the close waits behind it.
        const std::string bytes(16 << 20, 'n');
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (how == Watched::Resets) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      if (how == Watched::HalfCloses) {
        ::shutdown(fd, SHUT_WR);
        got = test::read_to_end(fd);  // until the server closes
      }
      if (how == Watched::Stays) release.wait();
      ::close(fd);
      return got;
    });
    auto conn = co_await listener->accept();
    CO_ASSERT_TRUE(conn.ok());
    // Served as the listeners serve: on one loop, where the race's two sides run
    // one at a time.
    const auto loop = next_io_shard();
    conn->keep_to(loop);
    const bool closes = row.client == Watched::SendsThenCloses || row.client == Watched::SendsPastTheKeep ||
                        row.client == Watched::Resets;
    // Gone before the wait began, or once all it sent is out.
    if (row.client == Watched::Resets) client.wait();
    const int fd = conn->native_handle();
    bool probed = false;
    auto probe = [fd, &probed] {
      probed = ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
      return probed;
    };
    // Named before it is awaited: a temporary in the awaited expression would be
    // destroyed twice by this compiler's coroutines.
    auto op = closes                                  ? never_answers()
              : row.client == Watched::HalfCloses     ? answers_once([&probed] { return probed; })
                                                      : answers_at_once();
    auto raced = co_await run_on_loop(loop, conn->unless_client_leaves(kKeep, std::move(op), probe));
    EXPECT_EQ(!raced.has_value(), row.gone) << row.name;
    if (raced) {
      EXPECT_EQ(*raced, 7) << row.name;
    }
    EXPECT_EQ(conn->dropped_ahead(), row.dropped) << row.name;
    EXPECT_EQ(conn->sending_ended(), row.sending_ended) << row.name;
    if (row.next_kept) {
      auto next = co_await run_on_loop(loop, conn->read_request(std::chrono::seconds(30)));
      CO_ASSERT_TRUE(next.ok());
      EXPECT_EQ(next->target, "/next") << row.name;
    }
    // A connection whose client stays can be watched again.
    if (row.client == Watched::Stays) {
      auto second = answers_at_once();
      auto again = co_await run_on_loop(loop, conn->unless_client_leaves(kKeep, std::move(second), probe));
      EXPECT_TRUE(again.has_value()) << row.name;
    }
    go.set_value();
    conn->close();
    const std::string got = client.get();
    // The client that reads on got the probe.
    if (row.client == Watched::HalfCloses) {
      EXPECT_EQ(got, "x") << row.name;
    }
    listener->close();
  }
}

// A client whose sending ended and that read the probe may close its socket later:
// nothing reaches the watch then (its FIN went before), so the probe goes again
// while the wait goes on, each time later than the one before, up to a bound. A
// client that closed its socket after one probe, or after three, answers the next
// with a reset and is seen to go; a client that reads on gets every probe.
CO_TEST(HangupWatch, ProbesAgainWhileTheWaitGoesOn) {
  const net::ProbeRepeat repeat{20ms, 4};
  struct Row {
    const char* name;
    int reads;  // probes the client reads before it closes its socket (-1: reads on)
    bool gone;
  };
  const std::vector<Row> rows = {
      {"reads the first probe, then closes its socket", 1, true},
      {"reads three probes, then closes its socket", 3, true},
      {"reads on", -1, false},
  };
  for (const auto& row : rows) {
    auto listener = net::TcpServerListener::bind_any_v4(0, 4);
    CO_ASSERT_TRUE(listener.ok());
    auto client = std::async(std::launch::async, [port = listener->port(), reads = row.reads] {
      std::string got;
      const int fd = test::connect_loopback(port);
      if (fd < 0) return got;
      ::shutdown(fd, SHUT_WR);
      if (reads < 0) {
        got = test::read_to_end(fd);  // until the server closes
      } else {
        char c;
        while (got.size() < static_cast<std::size_t>(reads) && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
      }
      ::close(fd);
      return got;
    });
    auto conn = co_await listener->accept();
    CO_ASSERT_TRUE(conn.ok());
    const auto loop = next_io_shard();
    conn->keep_to(loop);
    const int fd = conn->native_handle();
    int probes = 0;
    auto watch_it = [](int fd, net::ProbeRepeat repeat, int& probes, bool reads_on) -> awaitable<std::optional<int>> {
      net::HangupWatch watch(co_await asio::this_coro::executor, fd, repeat);
      watch.set_probe([fd, &probes] {
        const bool sent = ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
        probes += sent ? 1 : 0;
        return sent;
      });
      // A client that leaves is waited for about 20 s (well before TCP keepalive,
      // after a minute of silence, could find it gone instead of a probe); one that
      // reads on, until every probe went.
      auto op = answers_once([&probes, repeat, reads_on] { return reads_on && probes == repeat.at_most; }, 2000);
      co_return co_await net::unless_hung_up(watch, std::move(op));
    };
    auto raced = co_await run_on_loop(loop, watch_it(fd, repeat, probes, row.reads < 0));
    EXPECT_EQ(!raced.has_value(), row.gone) << row.name;
    conn->close();
    const std::string got = client.get();
    if (row.reads < 0) {
      EXPECT_EQ(got, std::string(static_cast<std::size_t>(repeat.at_most), 'x')) << row.name;
    } else {
      EXPECT_EQ(got, std::string(static_cast<std::size_t>(row.reads), 'x')) << row.name;
      // The probe after the last one read found the socket closed.
      EXPECT_GT(probes, row.reads) << row.name;
    }
    listener->close();
  }
}
