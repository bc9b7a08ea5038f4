#include "net/tls/tls_connect.hpp"

#include "support/eventually.hpp"
#include "support/loopback_client.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <boost/beast/core/error.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace gpuz;
using namespace std::chrono_literals;

namespace {

// The name the silent server is asked for; it is in no hosts file.
constexpr const char* kUnanswered = "controller.gpuz-silent.test";

// Binds `fd` to 127.0.0.1 on a port of the system's choosing; that port, or 0.
std::uint16_t bind_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

// A listener on 127.0.0.1 whose accept queue is full: one connection waits in it,
// never accepted, so the kernel drops every further SYN and a connect stays in
// progress until the queue has room again.
struct FullListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = bind_loopback(fd);
  int waiting = -1;

  FullListener() {
    if (port == 0 || ::listen(fd, 0) != 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    waiting = test::connect_loopback(port);
    if (waiting < 0) throw std::runtime_error("cannot fill the accept queue");
  }
  ~FullListener() {
    ::close(waiting);
    ::close(fd);
  }

  // Whether a connect to the listener is in progress: a socket in SYN-SENT to it.
  bool connect_pending() const {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    const std::string remote = fmt::format("0100007F:{:04X}", port);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, rem, state;
      fields >> slot >> local >> rem >> state;
      if (rem == remote && state == "02") return true;
    }
    return false;
  }
};

// `connect_tcp` to 127.0.0.1:port on the scheduler; the peer it reached, if any.
Result<void, net::ConnectFailure> connect_loopback_tcp(std::uint16_t port, Clock::time_point deadline,
                                                       std::optional<asio::ip::tcp::endpoint>* peer = nullptr) {
  return block_on([&]() -> awaitable<Result<void, net::ConnectFailure>> {
    boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
    auto r = co_await net::connect_tcp(stream, "127.0.0.1", port, deadline);
    boost::system::error_code ec;
    if (r.ok() && peer) *peer = stream.socket().remote_endpoint(ec);
    co_return r;
  }());
}

}  // namespace

// A connect the server does not answer at once waits on the socket: it ends at its
// deadline when no answer comes, and it completes when the handshake does, later.
TEST(TlsConnect, AConnectInProgressEndsAtItsDeadlineOrWhenTheHandshakeCompletes) {
  FullListener listener;

  auto late = connect_loopback_tcp(listener.port, Clock::now() + 300ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().step, net::ConnectFailure::Step::Connect);
  EXPECT_TRUE(late.error().timed_out()) << late.error().ec.message();

  // Room is made in the queue once the connect is seen waiting; the SYN the kernel
  // sends again then gets its answer, long before the deadline.
  std::thread make_room([&] {
    if (!test::eventually([&] { return listener.connect_pending(); })) return;
    ::close(::accept(listener.fd, nullptr, nullptr));
  });
  std::optional<asio::ip::tcp::endpoint> peer;
  auto up = connect_loopback_tcp(listener.port, Clock::now() + test::kHangLimit, &peer);
  make_room.join();
  ASSERT_TRUE(up.ok()) << up.error().ec.message();
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->port(), listener.port);
}

// A refused address fails at once with the system's reason.
TEST(TlsConnect, ARefusedConnectFailsWithTheSystemsReason) {
  // Bound, never listening: nothing answers but a reset.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::uint16_t closed = bind_loopback(probe);
  ASSERT_NE(closed, 0);
  auto r = connect_loopback_tcp(closed, Clock::now() + test::kHangLimit);
  ::close(probe);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, net::ConnectFailure::Step::Connect);
  EXPECT_FALSE(r.error().timed_out());
  EXPECT_EQ(r.error().ec, boost::system::errc::connection_refused) << r.error().ec.message();
}

// Runs only inside the namespace `NameResolutionEndsAtTheDeadlineWithASilentServer`
// makes: there the only name server takes queries and never answers, and the
// system resolver waits a minute for it.
TEST(TlsConnectInsideSilentDns, DISABLED_ResolutionEndsAtTheDeadlineAndLiteralsAreNotLookedUp) {
  auto late = block_on(net::resolve_until(kUnanswered, 443, Clock::now() + 300ms));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().step, net::ConnectFailure::Step::Resolve);
  EXPECT_TRUE(late.error().timed_out()) << late.error().ec.message();

  // Address literals are used as they are: no query, so no wait even here.
  for (const char* literal : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(literal);
    auto r = block_on(net::resolve_until(literal, 8443, Clock::now() + 5s));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().address().to_string(), literal);
    EXPECT_EQ(r->front().port(), 8443);
  }

  // The whole connect stops at its deadline as well, in its resolution step.
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  net::TlsStream stream(io, tls);
  auto connect = block_on(net::connect_tls(stream, kUnanswered, 443, std::string(kUnanswered), Clock::now() + 300ms));
  ASSERT_FALSE(connect.ok());
  EXPECT_EQ(connect.error().step, net::ConnectFailure::Step::Resolve);
  EXPECT_TRUE(connect.error().timed_out());
}

// A name server of the test's own, in a mount and network namespace of its own,
// that takes every query and never answers. The resolver would wait a minute for
// it; the test process is given 45 s, so a lookup that outlives its deadline fails it.
TEST(TlsConnect, NameResolutionEndsAtTheDeadlineWithASilentServer) {
  test::TempDir dir;
  std::ofstream(dir.path / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
  std::ofstream(dir.path / "silent_dns.py")
      << "import socket, sys\n"
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "s.bind(('127.0.0.1', 53))\n"
         "print('ready', flush=True)\n"
         "while True:\n"
         "    s.recv(512)\n";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  const std::string out = (dir.path / "dns.out").string();
  const std::string script = "set -e\n"
                             "mount --make-rprivate /\n"
                             "mount --bind " + (dir.path / "resolv.conf").string() + " /etc/resolv.conf\n"
                             "ip link set lo up\n"
                             "python3 " + (dir.path / "silent_dns.py").string() + " > " + out + " 2>&1 < /dev/null &\n"
                             "dns=$!\n"
                             "trap 'kill $dns' EXIT\n"
                             "for i in $(seq 1 400); do grep -q ready " + out + " && break; sleep 0.05; done\n"
                             "grep -q ready " + out + "\n" +
                             self + " --gtest_also_run_disabled_tests --gtest_filter=TlsConnectInsideSilentDns.*\n";
  test::ProcessOptions opts;
  opts.own_netns = false;  // the script makes its own, with the mount namespace
  opts.timeout_seconds = 45;
  auto r = test::run_process({"unshare", "-m", "-n", "--", "sh", "-c", script}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}
