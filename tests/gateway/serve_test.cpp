#include "gateway/serve.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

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
