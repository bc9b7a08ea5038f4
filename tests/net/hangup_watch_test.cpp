#include "net/http_serve.hpp"
#include "support/co_test.hpp"
#include "support/loopback_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

using namespace gpuz;

namespace {

// A wait that only its cancellation ends: the answer of an engine that never
// answers, a pause of bulk transfers that never ends.
awaitable<int> never_answers() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_awaitable);
  co_return 0;
}

awaitable<int> answers_at_once() { co_return 7; }

enum class Watched {
  SendsThenCloses,  // a next request, more than anyone reads, then a close
  Resets,           // a close that resets the connection
  Stays,            // connected until told to go
};

}  // namespace

// The wait for a client to go reads nothing: a client that sent more than anyone
// reads and then closed, or that reset the connection, is seen to go, and what it
// sent is still there to read; one that stays leaves the wait alone.
CO_TEST(ServerConnectionHangup, SeesTheClientGoWithoutReadingWhatItSent) {
  struct Row {
    const char* name;
    Watched client;
    bool op_ends;       // the raced wait ends by itself
    bool gone;          // the client is seen to go
    std::size_t unread; // bytes still to read on the server's side after the race
  };
  constexpr std::size_t kSent = 32 * 1024;  // within what the socket buffers hold
  const std::vector<Row> rows = {
      {"sends more than is read, then closes", Watched::SendsThenCloses, false, true, kSent},
      {"resets", Watched::Resets, false, true, 0},
      {"stays while the wait ends", Watched::Stays, true, false, 0},
  };
  for (const auto& row : rows) {
    auto listener = net::TcpServerListener::bind_any_v4(0, 4);
    CO_ASSERT_TRUE(listener.ok());
    std::promise<void> go;
    auto release = go.get_future().share();
    auto client = std::async(std::launch::async, [port = listener->port(), how = row.client, release] {
      const int fd = test::connect_loopback(port);
      if (fd < 0) return;
      if (how == Watched::SendsThenCloses) {
        const std::string bytes(kSent, 'n');
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      if (how == Watched::Resets) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      if (how == Watched::Stays) release.wait();
      ::close(fd);
    });
    auto conn = co_await listener->accept();
    CO_ASSERT_TRUE(conn.ok());
    conn->keep_to(co_await asio::this_coro::executor);
    if (row.client != Watched::Stays) client.wait();  // gone before the wait began, or while it runs
    // Named before it is awaited: a temporary in the awaited expression would be
    // destroyed twice by this compiler's coroutines.
    auto op = row.op_ends ? answers_at_once() : never_answers();
    auto raced = co_await conn->unless_client_hangs_up(std::move(op));
    EXPECT_EQ(!raced.has_value(), row.gone) << row.name;
    if (raced) {
      EXPECT_EQ(*raced, 7) << row.name;
    }
    // Nothing was read: all the client sent is still in the socket.
    if (row.unread) {
      std::string got;
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(conn->native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(got.size(), row.unread) << row.name;
    }
    // A connection whose client stays can be watched again.
    if (row.client == Watched::Stays) {
      auto second = answers_at_once();
      auto again = co_await conn->unless_client_hangs_up(std::move(second));
      EXPECT_TRUE(again.has_value()) << row.name;
    }
    go.set_value();
    client.wait();
    conn->close();
    listener->close();
  }
}
