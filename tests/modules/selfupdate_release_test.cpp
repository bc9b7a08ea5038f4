/*
 * Tests how the base address for releases is chosen and how a download is held to its size cap.
 * The base comes from the environment, then the stored value, then the first controller's address;
 * the first two are state of the whole process, so the tests set and clear them. Downloads run
 * through a fake fetcher that plays a prepared answer through CappedBody and records the arguments
 * it was given. The texts compared at the end are the ones download_artifact builds from a
 * FetchFailure.
 */
#include "modules/selfupdate_release.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

using namespace gpuz;
using namespace gpuz::modules;

namespace {

// Puts an environment variable back as it was when the scope ends.
class EnvGuard {
 public:
  // Copies the old value, since the pointer from getenv may stop being valid after a later setenv.
  // Only the name's pointer is kept, so the name must outlive the guard.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // A variable that was unset is removed again; setting it to an empty string would leave it
    // present.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const char* value) { ::setenv(name_, value, 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A server answer as the HTTP layer would see it, fed through the cap the way a
// real fetcher must.
struct FakeAnswer {
  // The cases fill this struct by position, so the order of the fields is part of how they read.
  std::uint16_t status = 200;
  std::optional<std::uint64_t> announced;
  std::vector<std::string> chunks;
  std::optional<FetchFailure> fail_before = std::nullopt;  // the request itself fails
  std::optional<std::string> read_error_after_chunks = std::nullopt;
};

// Plays one answer in the order of a real exchange: request failure, status, announced length,
// chunks, then a read error. The first fault met ends the fetch, so an answer with several faults
// reports the earliest.
class FakeFetcher : public ArtifactFetcher {
 public:
  explicit FakeFetcher(FakeAnswer a) : answer_(std::move(a)) {}
  awaitable<Result<std::string, FetchFailure>> fetch(const std::string& url, std::uint64_t cap,
                                                     Clock::time_point deadline) override {
    seen_url = url;
    seen_cap = cap;
    seen_deadline = deadline;
    if (answer_.fail_before) co_return Err{*answer_.fail_before};
    // Anything outside 200 to 299 fails, so a 302 ends here as HTTP 302 and no second address is
    // asked for.
    if (answer_.status < 200 || answer_.status > 299) {
      FetchFailure f;
      f.kind = FetchFailure::Kind::HttpStatus;
      f.status = answer_.status;
      co_return Err{f};
    }
    CappedBody body(cap);
    if (answer_.announced) {
      if (auto f = body.check_announced(*answer_.announced)) co_return Err{*f};
    }
    for (const auto& chunk : answer_.chunks) {
      // Counted before the append, so a chunk that the cap refuses counts as read too.
      ++chunks_read;
      if (auto f = body.append(chunk)) co_return Err{*f};
    }
    if (answer_.read_error_after_chunks) {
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
  // Capturing by reference works because block_on hands back the result while the closure and both
  // arguments are still alive.
  auto r = block_on([&]() -> awaitable<std::optional<Result<std::string, std::string>>> {
    co_return co_await download_artifact(fetcher, request);
  }());
  return std::move(*r);
}

}  // namespace

TEST(ReleaseBase, FirstRuleThatGivesAValueWins) {
  EnvGuard env("GPUZ_CONTROLLER_RELEASE_URL");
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
    if (c.env) {
      env.set(c.env);
    } else {
      env.unset();
    }
    // An empty text clears the stored base, so no case inherits the one before it.
    set_release_base(c.stored ? c.stored : "");
    EXPECT_EQ(release_base_url(c.controllers), c.expected);
  }
  set_release_base("");
}

TEST(ReleaseBase, StoredBaseDropsTrailingSlashAndEmptyClears) {
  set_release_base("https://ctl:8443/api/releases/");
  EXPECT_EQ(stored_release_base(), "https://ctl:8443/api/releases");
  // A lone slash is empty once its trailing slash is dropped, so it clears the base as an empty
  // text does.
  set_release_base("/");
  EXPECT_EQ(stored_release_base(), std::nullopt);
}

TEST(ArtifactDownload, CapAndFailuresGiveTheirTexts) {
  const std::string url = "https://ctl:8443/api/releases/gpu-zorvane-worker.minisig";
  const std::uint64_t cap = 8;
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
  // With the cap at 8, chunks of 4 and 4 bytes just fit, while 4 and 5 make 9 and fail on the
  // second append. An empty chunk does not end the body. A client setup failure is the one text
  // here that leaves out the address, as no request was made yet.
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
    auto before = Clock::now();
    auto r = download(fetcher, DownloadRequest{url, cap});
    EXPECT_EQ(fetcher.seen_url, url);
    EXPECT_EQ(fetcher.seen_cap, cap);
    // The deadline is computed inside the call, so it must lie between the two clock readings,
    // each moved on by the timeout.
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

TEST(ArtifactDownload, AnnouncedOversizeStopsBeforeAnyBodyIsRead) {
  // The announced length is one more than the cap of 536870912 bytes, so check_announced refuses
  // it before the chunk loop starts.
  FakeFetcher fetcher(FakeAnswer{200, 536870913, {"x"}});
  auto r = download(fetcher, DownloadRequest{"https://h/a", 536870912});
  ASSERT_FALSE(r);
  EXPECT_EQ(fetcher.chunks_read, 0);
}

TEST(ArtifactDownload, AFetcherThatIgnoresTheCapStillHandsNothingOver) {
  class Careless : public ArtifactFetcher {
   public:
    awaitable<Result<std::string, FetchFailure>> fetch(const std::string&, std::uint64_t,
                                                       Clock::time_point) override {
      // Returns 100 bytes against a cap of 10 without using CappedBody, so the refusal has to come
      // from a size check in download_artifact itself.
      co_return std::string(100, 'x');
    }
  } careless;
  auto r = download(careless, DownloadRequest{"https://h/a", 10});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download https://h/a: body exceeds the 10-byte cap");
}
