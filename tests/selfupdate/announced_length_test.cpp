// A download whose server announces a body far larger than the node's memory,
// within a cap as large: the body is read as it comes, and ends as the bytes do.
#include "selfupdate/release.hpp"
#include "support/controller/loopback_pki.hpp"
#include "support/standins/tls_test_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

using namespace gpuz;
using namespace gpuz::selfupdate;
using namespace std::chrono_literals;

TEST(AnnouncedLength, AHugeAnnouncementWithinTheCapIsReadAsItComes) {
  constexpr std::uint64_t kHuge = 10000000000000ull;  // 10 TB
  struct Case {
    std::uint64_t announced;
    std::string body;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {kHuge, "the first bytes", "read body"},
           {15, "the first bytes", "body the first bytes"},
       }) {
    SCOPED_TRACE(c.announced);
    test::ScriptedTlsServer server(test::loopback_server_context(), [&](test::TlsServerConn& conn) {
      conn.read_request();
      conn.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", c.announced,
                             c.body));
    });
    HttpsArtifactFetcher fetcher(test::loopback_pki().at("ca").cert_pem);
    const std::string url = fmt::format("https://127.0.0.1:{}/api/releases/corpus/chat.jsonl", server.port());
    const auto start = Clock::now();
    auto got = block_on([&]() -> awaitable<Result<std::string, FetchFailure>> {
      co_return co_await fetcher.fetch(url, kHuge, Clock::now() + 120s);
    }());
    // Well before the download's own limit: the end of the bytes ends it.
    EXPECT_LT(Clock::now() - start, 60s);
    if (got) {
      EXPECT_EQ("body " + *got, c.expected);
    } else {
      EXPECT_EQ(got.error().kind, FetchFailure::Kind::ReadBody) << got.error().detail;
      EXPECT_EQ("read body", c.expected) << got.error().detail;
    }
  }
}
