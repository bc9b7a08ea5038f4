#include "gateway/serve.hpp"

#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpuz::gateway {
namespace {

TEST(Admission, NeverQueuesAndWarnsAtPowersOfTwo) {
  ListenerAdmission admission;
  admission.max_connections = 1;
  admission.counters = std::make_shared<ListenerCounters>();
  admission.semaphore = Semaphore::make(1);
  test::LogCapture logs("warn");
  auto held = admit_connection(admission, "model_transfer");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(admission.counters->active_connections.load(), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(admit_connection(admission, "model_transfer").has_value());
  EXPECT_EQ(admission.counters->rejected_connections.load(), 4u);
  EXPECT_EQ(admission.counters->active_connections.load(), 1u);
  EXPECT_EQ(logs.count({"listener saturated; connection rejected", "listener=model_transfer", "max_connections=1"}),
            3u)
      << logs.text();
  for (int n : {1, 2, 4}) EXPECT_EQ(logs.count({"rejected_connections=" + std::to_string(n)}), 1u) << n;
  EXPECT_EQ(logs.count({"rejected_connections=3"}), 0u);

  // A moved permit still counts once; dropping it frees the slot.
  auto moved = std::move(held);
  held.reset();
  EXPECT_EQ(admission.counters->active_connections.load(), 1u);
  moved.reset();
  EXPECT_EQ(admission.counters->active_connections.load(), 0u);
  auto next = admit_connection(admission, "model_transfer");
  EXPECT_TRUE(next.has_value());
  EXPECT_EQ(admission.counters->active_connections.load(), 1u);
}

TEST(Admission, OneAddressHoldsAtMostItsShare) {
  for (auto [limit, share] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {3, 1}, {64, 16}, {256, 64}})
    EXPECT_EQ(per_source_limit(limit), share) << limit;

  ListenerAdmission admission;
  admission.max_connections = 8;
  admission.counters = std::make_shared<ListenerCounters>();
  admission.semaphore = Semaphore::make(8);
  admission.sources = std::make_shared<SourceShares>();
  admission.per_source_limit = per_source_limit(8);
  test::LogCapture logs("warn");
  std::vector<ConnectionPermit> held;
  for (int i = 0; i < 2; ++i) {
    auto p = admit_connection(admission, "data_gateway", "10.0.0.9");
    ASSERT_TRUE(p.has_value()) << i;
    held.push_back(std::move(*p));
  }
  // The third from that address is refused as a full listener's would be, and
  // the warning names the address.
  EXPECT_FALSE(admit_connection(admission, "data_gateway", "10.0.0.9").has_value());
  EXPECT_EQ(admission.counters->rejected_connections.load(), 1u);
  EXPECT_EQ(logs.count({"listener saturated; connection rejected", "listener=data_gateway", "address=10.0.0.9"}), 1u)
      << logs.text();
  // Other addresses, and connections whose address is unknown, still get in.
  auto other = admit_connection(admission, "data_gateway", "10.0.0.10");
  EXPECT_TRUE(other.has_value());
  auto unknown = admit_connection(admission, "data_gateway", "");
  EXPECT_TRUE(unknown.has_value());
  EXPECT_EQ(admission.counters->active_connections.load(), 4u);
  EXPECT_EQ(admission.sources->held("10.0.0.9"), 2u);
  // A refused share takes no permit: six left for the rest of the LAN.
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*admit_connection(admission, "data_gateway", fmt::format("10.1.0.{}", i))));
  EXPECT_FALSE(admit_connection(admission, "data_gateway", "10.2.0.1").has_value());  // all eight taken
  // A connection that ends gives its address's share back with its permit.
  held.erase(held.begin());
  EXPECT_EQ(admission.sources->held("10.0.0.9"), 1u);
  EXPECT_TRUE(admit_connection(admission, "data_gateway", "10.0.0.9").has_value());
  EXPECT_EQ(admission.sources->held("10.0.0.9"), 1u);  // the temporary one went again
}

// Connections still opening (idle sockets among them) from four addresses leave
// room for a fifth, and for connections past their opening: a quarter of the
// permits is theirs alone.
TEST(Admission, ConnectionsStillOpeningLeaveRoomForTheRest) {
  struct Row {
    std::uint64_t max;
    std::uint64_t opening;
    std::uint64_t per_source;
  };
  for (auto row : std::vector<Row>{{256, 192, 32}, {64, 48, 8}, {8, 6, 1}, {2, 2, 1}, {1, 1, 1}}) {
    EXPECT_EQ(opening_limit(row.max), row.opening) << row.max;
    EXPECT_EQ(per_source_opening_limit(row.max), row.per_source) << row.max;
  }

  ListenerAdmission admission;
  admission.max_connections = 64;
  admission.counters = std::make_shared<ListenerCounters>();
  admission.semaphore = Semaphore::make(64);
  admission.sources = std::make_shared<SourceShares>();
  admission.per_source_limit = per_source_limit(64);
  admission.opening = Semaphore::make(opening_limit(64));
  admission.opening_sources = std::make_shared<SourceShares>();
  admission.per_source_opening_limit = per_source_opening_limit(64);
  std::vector<ConnectionPermit> idle;
  for (int a = 2; a <= 5; ++a) {
    const auto from = fmt::format("127.0.0.{}", a);
    for (int i = 0; i < 16; ++i) {
      if (auto p = admit_connection(admission, "model_transfer", from)) idle.push_back(std::move(*p));
    }
    EXPECT_EQ(admission.opening_sources->held(from), 8u) << from;
  }
  EXPECT_EQ(idle.size(), 32u);
  EXPECT_EQ(admission.counters->rejected_connections.load(), 32u);
  // A fifth address gets in, and once its connection is past its opening it no
  // longer counts among those still opening; its share of the listener it keeps.
  auto caller = admit_connection(admission, "model_transfer", "127.0.0.6");
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(admission.opening_sources->held("127.0.0.6"), 1u);
  caller->opened();
  EXPECT_EQ(admission.opening_sources->held("127.0.0.6"), 0u);
  EXPECT_EQ(admission.sources->held("127.0.0.6"), 1u);
  EXPECT_EQ(admission.opening->available(), 16u);

  // However many addresses try, connections still opening never take the last
  // quarter of the permits: it stays for connections past their opening.
  for (int a = 10; a < 40; ++a) {
    if (auto p = admit_connection(admission, "model_transfer", fmt::format("127.0.1.{}", a))) idle.push_back(std::move(*p));
  }
  EXPECT_EQ(admission.opening->available(), 0u);
  EXPECT_EQ(admission.semaphore->available(), 64u - 48u - 1u);
  EXPECT_FALSE(admit_connection(admission, "model_transfer", "127.0.0.7").has_value());
  // A connection that ends while still opening gives back both of its places.
  idle.pop_back();
  EXPECT_EQ(admission.opening->available(), 1u);
  EXPECT_TRUE(admit_connection(admission, "model_transfer", "127.0.0.7").has_value());
}

TEST(PeerAddress, OfAConnectedSocketAndOfNone) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept(l, nullptr, nullptr);
  EXPECT_EQ(peer_address(s), "127.0.0.1");
  EXPECT_EQ(peer_address(l), "");  // not connected
  ::close(s);
  ::close(c);
  ::close(l);
}

TEST(TrafficClass, ErrorOnlyWhenBothOptionsFail) {
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_FALSE(set_socket_traffic_class(tcp, true).has_value());
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(tcp, IPPROTO_IP, IP_TOS, &value, &len), 0);
  EXPECT_EQ(value, 0x20);
  ASSERT_EQ(::getsockopt(tcp, SOL_SOCKET, SO_PRIORITY, &value, &len), 0);
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(set_socket_traffic_class(tcp, false).has_value());
  ASSERT_EQ(::getsockopt(tcp, IPPROTO_IP, IP_TOS, &value, &len), 0);
  EXPECT_EQ(value, 0x88);
  ASSERT_EQ(::getsockopt(tcp, SOL_SOCKET, SO_PRIORITY, &value, &len), 0);
  EXPECT_EQ(value, 6);
  ::close(tcp);

  // A Unix socket takes the priority but has no type of service: no error.
  int unix_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(unix_socket, 0);
  EXPECT_FALSE(set_socket_traffic_class(unix_socket, true).has_value());
  ::close(unix_socket);

  // Not a socket at all: both fail, and the error says so.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto error = set_socket_traffic_class(pipe_fds[0], true);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->value(), ENOTSOCK);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace gpuz::gateway
