/*
 * Exercises the download code from the bottom up: first the rules for range headers, waits and
 * retries, then ranged requests, then whole files fetched over a single stream. The rules are
 * called directly, with the clock passed in as a value where time matters, so no test sleeps to
 * reach a limit. The networked tests script faults per path on a local peer, await the call, and
 * compare the result, the requests the peer recorded and the bytes on disk. Within one test the
 * request log and the destination directory persist, so steps clear the log first, and some rely
 * on a file an earlier step left.
 */
#include "fetch/chunked.hpp"

#include "base/log.hpp"
#include "base/task.hpp"
#include "support/co_test.hpp"
#include "support/standins/file_peer.hpp"
#include "support/log_capture.hpp"
#include "support/controller/loopback_pki.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace gpuz;
using namespace gpuz::fetch;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * 1024;

// Adds the Range header of each recorded request, in order, with nullopt for a request that had
// none. Comparing the whole vector therefore checks the number of requests as well as their
// offsets.
struct PeerFixture : test::ServedFiles {
  std::vector<std::optional<std::string>> ranges() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : peer->requests()) out.push_back(r.range);
    return out;
  }
};

// Binary mode keeps the bytes exact. A file that can't be opened reads as an empty string, not as
// an error.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// bytes are visible to the code under test right after the call. A failed open passes silently.
void write_bytes(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::shared_ptr<StageOperation> new_operation(std::uint64_t connections = 8) {
  return std::make_shared<StageOperation>(nullptr, connections);
}

// The observer shares ownership of the operation passed in, so a cancel() on the caller's pointer
// reaches a download that was given this observer.
TransferObserver observer_of(const std::shared_ptr<StageOperation>& op) {
  TransferProgressInit init;
  init.node_id = "node-1";
  init.name = "org/model";
  init.operation = op;
  init.total_files = 1;
  return new_transfer_observer(TransferProgress(std::move(init)), "f.bin", "LAN peer");
}

}  // namespace

// ---- request layer ----------------------------------------------------------------

TEST(RangeRequests, HeaderAndThrottleWaitFollowTheirRules) {
  // Starting at 0 with no end means the whole file, which needs no header. Both ends of a header
  // are inclusive: 0-99 asks for 100 bytes and 5-5 for one.
  EXPECT_EQ(range_header(0, std::nullopt), std::nullopt);
  EXPECT_EQ(range_header(0, 99), "bytes=0-99");
  EXPECT_EQ(range_header(1000, std::nullopt), "bytes=1000-");
  EXPECT_EQ(range_header(5, 5), "bytes=5-5");
  struct Case {
    std::optional<std::string> header;
    std::chrono::milliseconds wait;
  };
  // Whole seconds are honoured up to a cap of 5 s, so 12 waits 5000 ms and 3 waits 3000 ms. A 0 is
  // a real answer and means no wait. A missing header, a word, a date or a fraction falls back to
  // 100 ms.
  for (const auto& c : std::vector<Case>{{"12", 5000ms},
                                         {"5", 5000ms},
                                         {"3", 3000ms},
                                         {"0", 0ms},
                                         {"soon", 100ms},
                                         {"Wed, 21 Oct 2015 07:28:00 GMT", 100ms},
                                         {"1.5", 100ms},
                                         {std::nullopt, 100ms}}) {
    EXPECT_EQ(throttle_wait(c.header), c.wait) << c.header.value_or("(none)");
  }
}

TEST(RetryBudget, FiveFailuresInARowAndProgressResets) {
  RetryBudget b = new_retry_budget(RetryTiming{});
  const auto t0 = b.reset_at;
  // All these failures carry the same instant, so only the count of failures in a row can refuse
  // one here, not the time limit.
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(retry_budget_allows(b, false, t0)) << i;
  EXPECT_FALSE(retry_budget_allows(b, false, t0));  // the sixth in a row
  // Progress clears the count and also moves the start of the time window, here to t0 + 10 s.
  EXPECT_TRUE(retry_budget_allows(b, true, t0 + 10s));
  EXPECT_EQ(b.attempts, 0u);
  // This is the first failure after the reset and the one below only the second, well under the
  // limit of five, so the refusal at 300 s comes from the elapsed time alone.
  EXPECT_TRUE(retry_budget_allows(b, false, t0 + 10s + 299s));
  EXPECT_FALSE(retry_budget_allows(b, false, t0 + 10s + 300s));  // 300 s since the last progress
}

TEST(RetryBudget, BackOffLiesWithinAQuarterOfItsStep) {
  RetryBudget b = new_retry_budget(RetryTiming{});
  // Steps double from 200 ms and stop growing at 800 ms. With the jitter of a quarter, the first
  // step may give 150 to 250 ms and the capped one 600 to 1000 ms.
  const std::vector<std::chrono::milliseconds> steps = {200ms, 400ms, 800ms, 800ms, 800ms};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    b.attempts = static_cast<std::uint32_t>(i + 1);
    // The delay is random, so one draw would prove little; many draws per step make a value
    // outside the bounds likely to show.
    for (int k = 0; k < 200; ++k) {
      const auto d = retry_backoff_delay(b);
      EXPECT_GE(d, steps[i] * 3 / 4) << i;
      EXPECT_LE(d, steps[i] * 5 / 4) << i;
    }
  }
  std::set<long> seen;
  for (int k = 0; k < 50; ++k) seen.insert(jittered_delay(1000ms).count());
  EXPECT_GT(seen.size(), 10u);  // jitter, not a constant
}

CO_TEST(RangeRequests, ClassifiesEveryAnswer) {
  PeerFixture f;
  f.add_file("f.bin", 1000);
  // A row with a failure expects that kind of error; a row without one expects success with the
  // given status. On failure rows a status of 0 means the status is not compared.
  struct Case {
    nlohmann::json script;
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    std::optional<RangeFailure::Kind> failure;
    std::uint16_t status;
  };
  // A 416 and an ignored range share the kind RangeIgnored, since neither yields the part asked
  // for. WrongRange is kept for a partial answer that covers other bytes. A 302 is reported like
  // any other unexpected status.
  std::vector<Case> cases = {
      {{{"status", {401}}}, 0, std::nullopt, RangeFailure::Kind::Unauthorized, 0},
      {{{"status", {416}}}, 0, 99, RangeFailure::Kind::RangeIgnored, 0},
      {{{"status", {429}}}, 0, std::nullopt, RangeFailure::Kind::Throttled, 0},
      {{{"status", {503}}}, 0, std::nullopt, RangeFailure::Kind::HttpStatus, 503},
      {{{"status", {302}}}, 0, std::nullopt, RangeFailure::Kind::HttpStatus, 302},
      {{{"ignore_range", true}}, 0, 99, RangeFailure::Kind::RangeIgnored, 0},
      {nlohmann::json::object(), 0, std::nullopt, std::nullopt, 200},
      {nlohmann::json::object(), 0, 99, std::nullopt, 206},
      {{{"shift_range", 10}}, 0, 99, RangeFailure::Kind::WrongRange, 0},
      {{{"shift_range", 10}}, 100, std::nullopt, std::nullopt, 206},  // the open end: nothing to shift into
      {{{"shift_range", 10}}, 100, 199, RangeFailure::Kind::WrongRange, 0},
  };
  for (const auto& c : cases) {
    f.peer->set_faults({{"/f.bin", c.script}});
    auto r = co_await send_range_request(f.source("f.bin"), c.start, c.end);
    if (c.failure) {
      // Must end the test on a mismatch, because error() is read right after. The plain gtest
      // ASSERT macros expand to a return statement, which a coroutine can't contain.
      CO_ASSERT_TRUE(!r.ok());
      EXPECT_EQ(r.error().kind, *c.failure) << c.script.dump();
      if (c.status) {
        EXPECT_EQ(r.error().status, c.status);
      }
    } else {
      CO_ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->status(), c.status);
      // Reads the body too, so success covers delivery and not just the headers. The 10000 is well
      // above the file's 1000 bytes.
      CO_ASSERT_TRUE((co_await r->read_all(10000)).ok());
    }
  }
  // Nothing listening: a transport failure with the client's text.
  DownloadSource nowhere = f.source("f.bin");
  nowhere.url = "http://127.0.0.1:1/f.bin";
  auto t = co_await send_range_request(nowhere, 0, std::nullopt);
  CO_ASSERT_TRUE(!t.ok());
  EXPECT_EQ(t.error().kind, RangeFailure::Kind::Transport);
  EXPECT_THAT(t.error().error, HasSubstr("127.0.0.1:1"));
}

// A 206 is taken only for the range asked: its Content-Range must start there
// and, with an end asked, end there.
TEST(RangeRequests, ContentRangeMustBeTheOneAsked) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    bool matches;
  };
  // Ends are inclusive, so the last valid offset of 1000 bytes is 999 and 0-1000/1000 is refused.
  // An unknown total written as * is accepted, but a missing total, another unit or a trailing
  // space is not. The long run of zeros equals 0 in value and is still refused for its length.
  const std::vector<Case> cases = {
      {"bytes 0-99/1000", 0, 99, true},
      {"bytes 100-999/1000", 100, std::nullopt, true},
      {"bytes 100-999/*", 100, std::nullopt, true},
      {"bytes 110-209/1000", 100, 209, false},  // another start
      {"bytes 100-149/1000", 100, 199, false},  // a shorter range than asked
      {"bytes 0-999/1000", 100, std::nullopt, false},
      {"bytes 100-99/1000", 100, std::nullopt, false},  // ends before it starts
      {"bytes 0-1000/1000", 0, std::nullopt, false},  // past the total
      {"bytes */1000", 0, 99, false},
      {"items 0-99/1000", 0, 99, false},
      {"bytes 0-99/1000 ", 0, 99, false},
      {"bytes 0-99", 0, 99, false},
      {"bytes 00000000000000000000000-99/1000", 0, 99, false},  // more digits than a size holds
      {std::nullopt, 0, 99, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_range_matches(c.header, c.start, c.end), c.matches) << c.header.value_or("(none)");
  }
}

// What a restart counts as present is what the resume will keep: a finished part
// whole, an unfinished one less its rewind (never below 0).
TEST(ResumedBytes, CountTheRewindOfUnfinishedParts) {
  test::TempDir tmp;
  const std::string path = (tmp.path / "f.bin").string();
  // The file already has its full planned length, so its size says nothing about progress; the
  // count has to come from the sidecar.
  write_bytes(path, std::string(3000, 'x'));
  // Atomics can be neither copied nor moved, so the vector gets its size up front and the counters
  // are assigned in place. Each counter is the number of bytes done within its own part, not an
  // offset in the file.
  std::vector<std::atomic<std::uint64_t>> done(3);
  done[0] = 1000;  // finished
  done[1] = 700;   // unfinished: 700 - 500
  done[2] = 300;   // unfinished, less than the rewind: 0
  // Part ranges exclude their end, unlike HTTP ranges: one part ends at 1000 and the next starts
  // there. Counters and parts are matched by index.
  save_sidecar_state(path, 3000, {PartRange{0, 1000}, PartRange{1000, 2000}, PartRange{2000, 3000}}, done);
  // 1000 for the finished part, 700 - 500 = 200 for the second and 0 for the third. With no rewind
  // the sum is simply 1000 + 700 + 300.
  EXPECT_EQ(resumed_partial_bytes(path, 3000, 500), 1200u);
  EXPECT_EQ(resumed_partial_bytes(path, 3000, 0), 2000u);
}

// ---- single stream ----------------------------------------------------------------

CO_TEST(SingleStream, FromZeroGivesTheDigestAndAResumeGivesNone) {
  PeerFixture f;
  const std::string src = f.add_file("f.bin", 300 * KiB);
  const auto want = test::sha256sum_of(src);
  TransferObserver none;
  // A digest comes back only when the run received every byte from 0. After a resume the result is
  // ok but holds nullopt, so a caller that needs a digest has to hash the file itself.
  auto fresh = co_await download_single_stream(f.source("f.bin"), f.target("f.bin", 300 * KiB), none);
  CO_ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, want);
  EXPECT_EQ(test::sha256sum_of(f.dest_dir + "/f.bin"), want);
  EXPECT_EQ(f.ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));

  // A partial prefix resumes with "bytes=N-" and gives no digest.
  f.peer->clear_requests();
  // The prefix has to be the true first 1000 bytes: the resume asks only for the rest and keeps
  // what is there, so other content would spoil the final hash.
  write_bytes(f.dest_dir + "/g.bin", slurp(src).substr(0, 1000));
  auto resumed = co_await download_single_stream(f.source("f.bin"), f.target("g.bin", 300 * KiB), none);
  CO_ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(*resumed, std::nullopt);
  EXPECT_EQ(test::sha256sum_of(f.dest_dir + "/g.bin"), want);
  EXPECT_EQ(f.ranges(), (std::vector<std::optional<std::string>>{"bytes=1000-"}));

  // Exactly the planned size: nothing asked, no digest.
  f.peer->clear_requests();
  // Relies on g.bin having been completed by the resume above.
  auto whole = co_await download_single_stream(f.source("f.bin"), f.target("g.bin", 300 * KiB), none);
  CO_ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, std::nullopt);
  EXPECT_TRUE(f.peer->requests().empty());

  // Longer than planned, or left by a ranged download: removed before the request.
  f.peer->clear_requests();
  // The filler differs from the served content, so any old byte that survived would change the
  // hash.
  write_bytes(f.dest_dir + "/h.bin", std::string(400 * KiB, 'z'));
  auto longer = co_await download_single_stream(f.source("f.bin"), f.target("h.bin", 300 * KiB), none);
  CO_ASSERT_TRUE(longer.ok());
  EXPECT_EQ(*longer, want);
  // At 1000 bytes this file would pass for a resumable prefix, like g.bin above. Only the sidecar
  // marks it as the work of a ranged download, whose length doesn't show which bytes are filled
  // in.
  write_bytes(f.dest_dir + "/i.bin", std::string(1000, 'z'));
  std::vector<std::atomic<std::uint64_t>> done(1);
  done[0] = 1000;
  save_sidecar_state(f.dest_dir + "/i.bin", 300 * KiB, {PartRange{0, 300 * KiB}}, done);
  auto parted = co_await download_single_stream(f.source("f.bin"), f.target("i.bin", 300 * KiB), none);
  CO_ASSERT_TRUE(parted.ok());
  EXPECT_EQ(*parted, want);
  EXPECT_FALSE(fs::exists(sidecar_path(f.dest_dir + "/i.bin")));
  EXPECT_EQ(f.ranges(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

// The request layer's failures as a single stream meets them.
CO_TEST(SingleStream, FailuresAndRetries) {
  PeerFixture f;
  const std::string src = f.add_file("f.bin", 200 * KiB);
  const auto want = test::sha256sum_of(src);
  // Rows with neither error nor kind must succeed and hash to the source. The error is compared as
  // a prefix of the displayed text, which may go on with details.
  struct Case {
    const char* what;
    nlohmann::json script;
    std::string partial;  // bytes already in the destination
    std::optional<std::string> error;
    std::optional<TransferError::Kind> kind;
    std::size_t requests;
  };
  // The request counts follow from the retry budget. Failures in a row end after 1 first try + 5
  // retries = 6 requests. Seven cuts that each follow new bytes reset the budget every time, so
  // the eighth request can finish the file. The throttling script holds seven answers, one more
  // than is used, so it can't run out and turn into a success.
  std::vector<Case> cases = {
      {"401 is not retried", {{"status", {401}}}, "", std::nullopt, TransferError::Kind::GrantRejected, 1},
      {"other status fails at once", {{"status", {500}}}, "", "source returned HTTP 500", std::nullopt, 1},
      {"one byte more than planned", {{"extra_bytes", 1}}, "", "source sent more bytes than planned", std::nullopt, 1},
      {"a resume answered 200 restarts from 0", {{"ignore_range", true}}, slurp(src).substr(0, 1000), std::nullopt,
       std::nullopt, 2},
      {"a 416 restarts from 0", {{"status", {416}}}, slurp(src).substr(0, 1000), std::nullopt, std::nullopt, 2},
      {"throttled twice then served", {{"status", {429, 429}}}, "", std::nullopt, std::nullopt, 3},
      {"always throttled", {{"status", {429, 429, 429, 429, 429, 429, 429}}}, "",
       "source remained throttled after retries", std::nullopt, 6},
      {"closes mid-body, each time with progress", {{"close_after", {1000, 2000, 3000, 4000, 5000, 6000, 7000}}},
       "", std::nullopt, std::nullopt, 8},
      {"closes before any byte six times", {{"close_after", {0, 0, 0, 0, 0, 0}}}, "", "response stream failed: ",
       std::nullopt, 6},
  };
  int n = 0;
  for (const auto& c : cases) {
    // (No SCOPED_TRACE: its stack is per thread, and a coroutine changes threads.)
    const std::string name = "d" + std::to_string(n++);
    if (!c.partial.empty()) write_bytes(f.dest_dir + "/" + name, c.partial);
    f.peer->set_faults({{"/f.bin", c.script}});
    // Without this the counts would add up across cases.
    f.peer->clear_requests();
    TransferObserver none;
    auto r = co_await download_single_stream(f.source("f.bin"), f.target(name, 200 * KiB), none);
    EXPECT_EQ(f.peer->requests().size(), c.requests) << c.what;
    if (c.error || c.kind) {
      CO_ASSERT_TRUE(!r.ok());
      if (c.kind) {
        EXPECT_EQ(r.error().kind, *c.kind) << c.what;
      }
      if (c.error) {
        EXPECT_THAT(r.error().display(), StartsWith(*c.error)) << c.what;
      }
      // A failed case has no complete file to hash.
      continue;
    }
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(test::sha256sum_of(f.dest_dir + "/" + name), want) << c.what;
  }
  // The extra byte cost the partial file.
  EXPECT_FALSE(fs::exists(f.dest_dir + "/d2"));

  // Nothing listening: six attempts, then the client's failure.
  DownloadSource nowhere = f.source("f.bin");
  nowhere.url = "http://127.0.0.1:1/f.bin";
  TransferObserver none;
  // A failure before any answer arrives reads "request failed", while a body that breaks off reads
  // "response stream failed".
  auto dead = co_await download_single_stream(nowhere, f.target("dead", 10), none);
  CO_ASSERT_TRUE(!dead.ok());
  EXPECT_THAT(dead.error().display(), StartsWith("request failed: "));
}

// A source that keeps ending early (an announced length it never delivers, or a
// file shorter than the plan) restarts from 0 on each resume; bytes delivered
// again are not progress, so the retries end with a failure.
CO_TEST(SingleStream, ASourceThatKeepsEndingEarlyRunsOutOfRetries) {
  PeerFixture f;
  f.add_file("f.bin", 200 * KiB);
  f.add_file("short.bin", 100 * KiB);
  struct Case {
    const char* what;
    const char* file;
    nlohmann::json script;
    const char* error;
  };
  // After the first answer the resumes would start at 500 and at 102400, the latter just past the
  // last byte of the short file. Refused resumes and restarts then alternate, so the seventh
  // request is a restart, and its early end supplies the error text expected here.
  const std::vector<Case> cases = {
      {"every answer cut after 500 bytes, resumes answered whole", "f.bin",
       {{"close_after_every", 500}, {"ignore_range", true}}, "response stream failed: "},
      {"an honest file shorter than the plan", "short.bin", nlohmann::json::object(),
       "source ended before the planned file size"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "early" + std::to_string(n++);
    f.peer->set_faults({{std::string("/") + c.file, c.script}});
    f.peer->clear_requests();
    TransferObserver none;
    auto r = co_await download_single_stream(f.source(c.file), f.target(name, 200 * KiB), none);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_THAT(r.error().display(), StartsWith(c.error)) << c.what;
    // The first answer is progress; then five refunds-free failures (resume
    // refused, restart short, ...) and the sixth ends it.
    EXPECT_EQ(f.peer->requests().size(), 7u) << c.what;
  }
}

// A planned file of 0 bytes is created without a request: the digest check and
// the publication that follow need it to be there.
CO_TEST(SingleStream, AnEmptyPlannedFileIsCreated) {
  PeerFixture f;
  TransferObserver none;
  // Any existing content is longer than a plan of 0 bytes, so the old file has to be emptied and
  // not taken as finished.
  write_bytes(f.dest_dir + "/stale", "left over");
  for (const char* name : {"empty", "stale"}) {
    auto r = co_await download_single_stream(f.source("nothing"), f.target(name, 0), none);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_TRUE(fs::is_regular_file(f.dest_dir + "/" + name)) << name;
    EXPECT_EQ(fs::file_size(f.dest_dir + "/" + name), 0u) << name;
  }
  EXPECT_TRUE(f.peer->requests().empty());
}

// A cancellation stops the stream before its next write and starts no retry; the
// partial file stays for a resume.
CO_TEST(SingleStream, StopsAtACancellationAndKeepsThePartialFile) {
  PeerFixture f;
  f.add_file("f.bin", 4 * MiB);
  // Slowing the peer keeps the body arriving long enough for the canceller, which polls every 10
  // ms, to act in the middle of it.
  f.peer->set_faults({{"/f.bin", {{"rate", 1 * MiB}}}});
  auto op = new_operation();
  auto obs = observer_of(op);
  const auto dest = f.dest_dir + "/f.bin";
  // Takes its arguments by value in a static function, so the coroutine frame owns its own copies
  // across every suspension. The captures of a lambda would live in the lambda object instead and
  // could be gone by then.
  struct Canceller {
    static awaitable<void> run(std::shared_ptr<StageOperation> op, std::string dest) {
      // Waits until 100 KiB are on disk, but for at most about 500 * 10 ms = 5 s. It cancels in
      // either case, so a stalled download fails the checks below instead of hanging the test.
      for (int i = 0; i < 500 && file_length_or_zero(dest) < 100 * 1024; ++i) co_await sleep_for(10ms);
      op->cancel();
    }
  };
  // Has to be started before the download is awaited, since this coroutine doesn't continue until
  // the download ends.
  auto task = spawn("canceller", Canceller::run(op, dest));
  auto r = co_await download_single_stream(f.source("f.bin"), f.target("f.bin", 4 * MiB), obs);
  // Joined before any assertion can leave the test, so the task doesn't outlive the fixture whose
  // directory it polls.
  co_await task.join();
  CO_ASSERT_TRUE(!r.ok());
  EXPECT_EQ(r.error().kind, TransferError::Kind::Cancelled);
  EXPECT_EQ(r.error().display(), "Model transfer cancelled by the operator");
  // The lower bound holds because the cancellation waited for that much; the upper one shows that
  // the stream really stopped early.
  const auto kept = file_length_or_zero(dest);
  EXPECT_GE(kept, 100 * KiB);
  EXPECT_LT(kept, 4 * MiB);
  EXPECT_EQ(f.peer->requests().size(), 1u);
  // A cancelled operation starts nothing at all.
  auto again = co_await download_single_stream(f.source("f.bin"), f.target("f.bin", 4 * MiB), obs);
  CO_ASSERT_TRUE(!again.ok());
  EXPECT_EQ(again.error().kind, TransferError::Kind::Cancelled);
  // The operation stays cancelled, so the second call must add no request to the first and leave
  // the partial file at the same length.
  EXPECT_EQ(f.peer->requests().size(), 1u);
  EXPECT_EQ(file_length_or_zero(dest), kept);
}
