#include "net/tls_connect.hpp"

#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <boost/beast/core/error.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

using namespace gpuz;
using namespace std::chrono_literals;

namespace {

// The name the silent server is asked for; it is in no hosts file.
constexpr const char* kUnanswered = "controller.gpuz-silent.test";

}  // namespace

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
