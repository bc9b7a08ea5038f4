/*
 * Checks which base URL a node takes for releases and how a download is bounded and its failures
 * worded. The download path is the same throughout: download_artifact gives an ArtifactFetcher a
 * URL, a cap and a deadline, gets back a body or a FetchFailure, and turns the failure into the
 * text the cases compare. The first group scripts the answers in FakeFetcher without a network;
 * the HttpsDownload group runs the real HTTPS fetcher against a TLS server on loopback. Cases that
 * need a short deadline call fetch themselves and word the failure with download_failure_text. The
 * stored release base outlives a call, so cases that use it set it before reading.
 */
#include "selfupdate/release.hpp"

#include "base/files.hpp"
#include "support/scoped.hpp"
#include "support/controller/loopback_pki.hpp"
#include "support/controller/test_controller.hpp"
#include "support/standins/tls_test_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

using namespace gpuz;
using namespace gpuz::selfupdate;
namespace fs = std::filesystem;

namespace {

// A server answer as the HTTP layer would see it, fed through the cap the way a
// real fetcher must.
struct FakeAnswer {
  // The tables fill these fields by position, so their order is part of every row.
  std::uint16_t status = 200;
  // nullopt stands for an answer that gives no length, where the cap can be enforced on the
  // arriving bytes alone.
  std::optional<std::uint64_t> announced;
  std::vector<std::string> chunks;
  std::optional<FetchFailure> fail_before = std::nullopt;  // the request itself fails
  // The connection breaks after the last chunk, so a body within the cap still ends as a failure.
  std::optional<std::string> read_error_after_chunks = std::nullopt;
};

// Plays one FakeAnswer in the order a real exchange has: request failure, status, announced
// length, chunks, read error. The first step that fails ends the fetch, and the arguments it was
// called with stay readable.
class FakeFetcher : public ArtifactFetcher {
 public:
  explicit FakeFetcher(FakeAnswer a) : answer_(std::move(a)) {}
  awaitable<Result<std::string, FetchFailure>> fetch(const std::string& url, std::uint64_t cap,
                                                     Clock::time_point deadline) override {
    seen_url = url;
    seen_cap = cap;
    seen_deadline = deadline;
    if (answer_.fail_before) co_return Err{*answer_.fail_before};
    // Anything outside 200 to 299 is a failure, which is how a 302 ends up reported and not
    // followed.
    if (answer_.status < 200 || answer_.status > 299) {
      FetchFailure f;
      f.kind = FetchFailure::Kind::HttpStatus;
      f.status = answer_.status;
      co_return Err{f};
    }
    CappedBody body(cap);
    if (answer_.announced) {
      // Must come before the chunks: an oversized announcement is then refused with chunks_read
      // still 0.
      if (auto f = body.check_announced(*answer_.announced)) co_return Err{*f};
    }
    for (const auto& chunk : answer_.chunks) {
      // Counted before the cap check, so a refused chunk counts as read.
      ++chunks_read;
      if (auto f = body.append(chunk)) co_return Err{*f};
    }
    if (answer_.read_error_after_chunks) {
      // What was collected so far is dropped; a partial body never leaves as a success.
      FetchFailure f;
      f.kind = FetchFailure::Kind::ReadBody;
      f.detail = *answer_.read_error_after_chunks;
      co_return Err{f};
    }
    co_return body.take();
  }

  std::string seen_url;
  std::uint64_t seen_cap = 0;
  Clock::time_point seen_deadline{};
  int chunks_read = 0;

 private:
  FakeAnswer answer_;
};

// Runs a download to its end on the scheduler.
Result<std::string, std::string> download(ArtifactFetcher& fetcher, DownloadRequest request) {
  auto r = block_on([&]() -> awaitable<std::optional<Result<std::string, std::string>>> {
    co_return co_await download_artifact(fetcher, request);
  }());
  return std::move(*r);
}

}  // namespace

// The environment comes first, then the stored base, then the first controller's address.
TEST(ReleaseBase, FirstRuleThatGivesAValueWins) {
  test::EnvGuard env;
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset
    const char* stored;  // nullptr: nothing stored
    std::vector<std::string> controllers;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"environment wins, slashes removed", "https://rel.example:9443/base///", "https://stored", {"wss://c:8443/ws/worker"},
       "https://rel.example:9443/base"},
      {"empty environment is ignored", "", "https://stored/", {"wss://c:8443/ws/worker"}, "https://stored"},
      {"controller over TLS", nullptr, nullptr, {"wss://c.example:8443/ws/worker", "wss://d:1/ws/worker"},
       "https://c.example:8443/api/releases"},
      {"plain controller", nullptr, nullptr, {"ws://c.example:8443"}, "http://c.example:8443/api/releases"},
      {"trailing slash without /ws/", nullptr, nullptr, {"wss://c.example:8443/"},
       "https://c.example:8443/api/releases"},
      {"empty first controller", nullptr, nullptr, {"", "wss://d:1/ws/worker"}, std::nullopt},
      {"nothing known", nullptr, nullptr, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer and an empty string differ here: one unsets the variable, the other sets it
    // to nothing. Both must fall through to the next rule.
    if (c.env) {
      env.set("GPUZ_CONTROLLER_RELEASE_URL", c.env);
    } else {
      env.unset("GPUZ_CONTROLLER_RELEASE_URL");
    }
    // Set in every row, with an empty string clearing it, or a base stored by an earlier row would
    // win over the controllers of a later one.
    set_release_base(c.stored ? c.stored : "");
    EXPECT_EQ(release_base_url(c.controllers), c.expected);
  }
  // Leaves nothing stored for tests that run after this one in the same process.
  set_release_base("");
}

TEST(ReleaseBase, StoredBaseDropsTrailingSlashAndEmptyClears) {
  set_release_base("https://ctl:8443/api/releases/");
  EXPECT_EQ(stored_release_base(), "https://ctl:8443/api/releases");
  // Nothing is left of "/" once the trailing slash is gone, so it clears the base like an empty
  // string.
  set_release_base("/");
  EXPECT_EQ(stored_release_base(), std::nullopt);
}

TEST(ArtifactDownload, CapAndFailuresGiveTheirTexts) {
  const std::string url = "https://ctl:8443/api/releases/gpu-zorvane-worker.minisig";
  const std::uint64_t cap = 8;
  // Fills kind and detail alone, for failures whose text needs no status or sizes.
  auto failure = [](FetchFailure::Kind k, std::string detail = {}) {
    FetchFailure f;
    f.kind = k;
    f.detail = std::move(detail);
    return f;
  };
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<std::string> body;
    std::string error;
  };
  // The boundary is exact: 4 + 4 bytes fill the cap of 8 and pass, 4 + 5 make 9 and fail. An
  // announced 9 is refused with its own text, which names the number. A failed client setup is the
  // one text without the URL, since no request was made.
  const std::vector<Case> cases = {
      {"exactly the cap", {200, 8, {"abcd", "efgh"}}, "abcdefgh", ""},
      {"no announced length", {200, std::nullopt, {"abc", "", "de"}}, "abcde", ""},
      {"one byte past the cap", {200, std::nullopt, {"abcd", "efghi"}}, std::nullopt,
       "download " + url + ": body exceeds the 8-byte cap"},
      {"announced past the cap", {200, 9, {"abcdefghi"}}, std::nullopt,
       "download " + url + ": body announces 9 bytes, cap is 8"},
      {"not found", {404, std::nullopt, {}}, std::nullopt, "download " + url + ": HTTP 404"},
      {"redirect not followed", {302, std::nullopt, {}}, std::nullopt, "download " + url + ": HTTP 302"},
      {"request failed", {200, std::nullopt, {}, failure(FetchFailure::Kind::Request, "connection refused")},
       std::nullopt, "download " + url + ": connection refused"},
      {"client setup failed", {200, std::nullopt, {}, failure(FetchFailure::Kind::ClientBuild, "no trust anchors")},
       std::nullopt, "cannot build http client: no trust anchors"},
      {"read failed", {200, std::nullopt, {"ab"}, std::nullopt, "connection reset"}, std::nullopt,
       "read body " + url + ": connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFetcher fetcher(c.answer);
    // The deadline is computed somewhere between this reading and the one after the download, so
    // it must lie between the two plus kDownloadTimeout. That checks it without a fixed clock.
    auto before = Clock::now();
    auto r = download(fetcher, DownloadRequest{url, cap});
    EXPECT_EQ(fetcher.seen_url, url);
    EXPECT_EQ(fetcher.seen_cap, cap);
    EXPECT_GE(fetcher.seen_deadline, before + kDownloadTimeout);
    EXPECT_LE(fetcher.seen_deadline, Clock::now() + kDownloadTimeout);
    if (c.body) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The announced length is one more than the cap of 512 * 1024 * 1024 bytes. The body itself is a
// single byte and would fit, so the announcement alone must cause the refusal.
TEST(ArtifactDownload, AnnouncedOversizeStopsBeforeAnyBodyIsRead) {
  FakeFetcher fetcher(FakeAnswer{200, 536870913, {"x"}});
  auto r = download(fetcher, DownloadRequest{"https://h/a", 536870912});
  ASSERT_FALSE(r);
  EXPECT_EQ(fetcher.chunks_read, 0);
}

// download_artifact measures the body again after the fetch: 100 bytes against a cap of 10 fail
// with the same text as a fetcher that kept to the cap.
TEST(ArtifactDownload, AFetcherThatIgnoresTheCapStillHandsNothingOver) {
  class Careless : public ArtifactFetcher {
   public:
    awaitable<Result<std::string, FetchFailure>> fetch(const std::string&, std::uint64_t,
                                                       Clock::time_point) override {
      co_return std::string(100, 'x');
    }
  } careless;
  auto r = download(careless, DownloadRequest{"https://h/a", 10});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download https://h/a: body exceeds the 10-byte cap");
}

// ---- downloads through the shared HTTPS client, from a TLS server on loopback

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const test::TestPki& release_pki() { return test::loopback_pki(); }

net::TlsContextPtr release_server_tls() { return test::loopback_server_context(); }

// Encodes a body in HTTP/1.1 chunked framing, with sizes in hex: 1000 bytes are headed "3e8". The
// pieces must not be empty, because a chunk of size 0 is the end mark and would cut the body
// short.
std::string chunked(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
  return out + "0\r\n\r\n";
}

// A node whose identity directory holds no controller CA, so that only the
// anchors a test names are trusted.
class HttpsDownload : public ::testing::Test {
 protected:
  // Uses the address and not "localhost", because the server's certificate has to match the host
  // in the URL.
  std::string url(std::uint16_t port, std::string_view path = "/api/releases/gpu-zorvane-worker") const {
    return fmt::format("https://127.0.0.1:{}{}", port, path);
  }
  test::TempDir dir_;
};

}  // namespace

TEST_F(HttpsDownload, BodyUpToTheCapArrivesWhateverItsFraming) {
  const std::string body(4096, 'w');
  struct Case {
    const char* name;
    std::string response;
  };
  // The chunks are 1000, 3000 and 96 bytes, again 4096 in all. The last row has neither a length
  // nor chunks, so the end of the connection is the end of the body; its 203 also shows that
  // success is not tied to 200.
  const std::vector<Case> cases = {
      {"announced length equal to the cap", "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      chunked({body.substr(0, 1000), body.substr(1000, 3000), body.substr(4000)})},
      {"ended by closing the connection", "HTTP/1.1 203 Non-Authoritative Information\r\nConnection: close\r\n\r\n" + body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by the server before it answers, and read after the download has returned.
    std::string seen;
    test::ScriptedTlsServer server(release_server_tls(), [&](test::TlsServerConn& conn) {
      seen = conn.read_request();
      conn.write(c.response);
    });
    HttpsArtifactFetcher fetcher(release_pki().at("ca").cert_pem);
    // The cap equals the body's size, so one byte counted too many, framing included, would fail.
    // The query must reach the request line unchanged.
    auto r = download(fetcher, DownloadRequest{url(server.port()) + "?v=2", 4096});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, body);
    EXPECT_THAT(seen, ::testing::StartsWith("GET /api/releases/gpu-zorvane-worker?v=2 HTTP/1.1\r\n"));
    EXPECT_THAT(seen, HasSubstr(fmt::format("Host: 127.0.0.1:{}\r\n", server.port())));
  }
}

TEST_F(HttpsDownload, TheNodesControllerCaIsTrustedByDefault) {
  test::ScriptedTlsServer server(release_server_tls(),
                                 test::ScriptedTlsServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nsig"));
  const std::string address = url(server.port(), "/api/releases/gpu-zorvane-worker.minisig");
  // Not enrolled yet: nobody vouches for the server.
  auto fetch_default = [&]() -> awaitable<std::optional<Result<std::string, std::string>>> {
    DownloadRequest request{address, 8192};
    co_return co_await download_artifact(dir_.path / "identity", std::move(request));
  };
  // The identity directory does not exist yet. That is not an error of its own: the download goes
  // ahead and fails on the certificate.
  auto untrusted = block_on(fetch_default());
  ASSERT_FALSE(*untrusted);
  EXPECT_THAT(untrusted->error(), HasSubstr("download " + address + ": error sending request for url"));
  EXPECT_THAT(untrusted->error(), HasSubstr("certificate verify failed"));

  fs::create_directories(dir_.path / "identity");
  ASSERT_TRUE(write_file_atomic(dir_.path / "identity" / "ca.pem", release_pki().at("ca").cert_pem, 0644));
  auto trusted = block_on(fetch_default());
  ASSERT_TRUE(*trusted) << trusted->error();
  EXPECT_EQ(**trusted, "sig");
}

TEST_F(HttpsDownload, RefusalsGiveTheirTexts) {
  const std::uint64_t cap = 1000;
  struct Case {
    const char* name;
    std::string head;              // written after the request is read
    std::string rest;              // written after a pause, unless it stalls
    // The server keeps the connection open and sends nothing more, so the client has to end the
    // exchange.
    bool stall_after_head = false;
    std::string expected;          // "{url}" stands for the URL
    bool prefix = false;           // the text starts with `expected`
  };
  // The first row announces 1001 bytes and then stalls. A fetcher that waited for the body would
  // run into its deadline and give the timeout text, so the expected text proves the refusal came
  // from the head. In the second row 600 + 401 bytes pass the cap by one.
  const std::vector<Case> cases = {
      {"announced one byte past the cap, refused before the body", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", "",
       true, "download {url}: body announces 1001 bytes, cap is 1000"},
      {"streamed one byte past the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunked({std::string(600, 'a'), std::string(401, 'b')}), false, "download {url}: body exceeds the 1000-byte cap"},
      {"closed framing past the cap", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(1001, 'c'), false,
       "download {url}: body exceeds the 1000-byte cap"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", "", false,
       "download {url}: HTTP 404"},
      {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n", "",
       false, "download {url}: HTTP 302"},
      {"body stalls past the deadline", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", "", true,
       "read body {url}: error sending request for url ({url}): reading response body: request timed out after", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedTlsServer server(release_server_tls(), [&](test::TlsServerConn& conn) {
      conn.read_request();
      conn.write(c.head);
      if (c.stall_after_head) {
        conn.stall(10s);
        return;
      }
      if (!c.rest.empty()) conn.write(c.rest);
    });
    HttpsArtifactFetcher fetcher(release_pki().at("ca").cert_pem);
    const std::string address = url(server.port());
    auto start = Clock::now();
    // A deadline of its own, so that a stall ends in the test's time.
    auto r = block_on([&]() -> awaitable<std::optional<Result<std::string, FetchFailure>>> {
      co_return co_await fetcher.fetch(address, cap, Clock::now() + 1500ms);
    }());
    // Above the 1.5 s deadline and below the server's 10 s stall, so a fetch that waited for the
    // server fails here.
    EXPECT_LT(Clock::now() - start, 4s);
    ASSERT_FALSE(*r);
    std::string text = download_failure_text(address, cap, r->error());
    std::string expected = c.expected;
    // Replaces each placeholder, as the stall row has two; 5 is the length of "{url}". The address
    // does not contain the placeholder, so the loop ends.
    for (auto at = expected.find("{url}"); at != std::string::npos; at = expected.find("{url}"))
      expected.replace(at, 5, address);
    // The timeout text goes on with a number of milliseconds that varies from run to run, so that
    // row fixes just the part before it.
    if (c.prefix) {
      EXPECT_THAT(text, ::testing::StartsWith(expected));
    } else {
      EXPECT_EQ(text, expected);
    }
  }
}

TEST_F(HttpsDownload, ServerThatNeverAnswersTimesOutAsADownloadFailure) {
  test::ScriptedTlsServer server(release_server_tls(), [](test::TlsServerConn& conn) {
    // Reading the request first means connection and handshake have succeeded, which places the
    // timeout at the response head.
    conn.read_request();
    conn.stall(10s);
  });
  HttpsArtifactFetcher fetcher(release_pki().at("ca").cert_pem);
  const std::string address = url(server.port());
  auto start = Clock::now();
  auto r = block_on([&]() -> awaitable<std::optional<Result<std::string, FetchFailure>>> {
    co_return co_await fetcher.fetch(address, 10, Clock::now() + 400ms);
  }());
  // Well before the server's own end at 10 s: the deadline, not the server, ended it.
  EXPECT_LT(Clock::now() - start, 8s);
  ASSERT_FALSE(*r);
  // Without a response head the request itself has failed. A stall after the head, as in the table
  // above, is worded as a failed body read instead.
  EXPECT_EQ(r->error().kind, FetchFailure::Kind::Request);
  // The budget is what was left of the deadline when the fetch began, in whole milliseconds.
  EXPECT_THAT(download_failure_text(address, 10, r->error()),
              ::testing::MatchesRegex(fmt::format("download {0}: error sending request for url \\({0}\\): reading "
                                                  "response head: request timed out after (39[0-9]|400) ms",
                                                  address)));
}

TEST_F(HttpsDownload, OnlyHttpsUrlsForTheRightHostAreFetched) {
  test::ScriptedTlsServer server(release_server_tls(),
                                 test::ScriptedTlsServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"));
  HttpsArtifactFetcher fetcher(release_pki().at("ca").cert_pem);
  struct Case {
    std::string url;
    std::string text;  // a part of the failure text
  };
  // The first row reaches the same running server under another name, so the certificate's host
  // check is what refuses it, not a failed connection.
  const std::vector<Case> cases = {
      // The certificate names 127.0.0.1 only.
      {fmt::format("https://localhost:{}/a", server.port()), "certificate verify failed"},
      {fmt::format("http://127.0.0.1:{}/a", server.port()), "URL scheme http is not supported; release downloads use https"},
      {"https:///a", "URL has no host"},
      {"not a url", "builder error: invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = download(fetcher, DownloadRequest{c.url, 10});
    ASSERT_FALSE(r);
    // A URL that cannot be used at all is still reported under the download's own text, with the
    // URL as it was given.
    EXPECT_THAT(r.error(), ::testing::StartsWith("download " + c.url + ": "));
    EXPECT_THAT(r.error(), HasSubstr(c.text));
  }
  // A trust anchor that is no certificate leaves no client to send with.
  HttpsArtifactFetcher broken("-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n");
  // The constructor accepts the bad anchor; the failure shows up at the first download, and in the
  // client setup's wording, without the URL.
  auto r = download(broken, DownloadRequest{url(server.port()), 10});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::StartsWith("cannot build http client: trust anchor: "));
}
