/*
 * Tests a download that splits a file into byte ranges, fetches them in parallel and resumes after
 * a failure. A local file peer serves the content, plays scripted faults and records its requests,
 * so each test can compare the ranges asked for with the planned ones and the digest of the result
 * with that of the source. Progress of each part is kept in a sidecar beside the destination,
 * which a finished download removes and a failed or killed one leaves for the next call. Since the
 * peer's request list keeps growing, it is cleared before a second download is judged.
 */
#include "fetch/chunked.hpp"

#include "base/task.hpp"
#include "support/co_test.hpp"
#include "support/standins/file_peer.hpp"
#include "support/log_capture.hpp"
#include "support/controller/loopback_pki.hpp"
#include "support/process/process.hpp"
#include "tls.hpp"
#include "support/build_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace gpuz;
using namespace gpuz::fetch;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

// Scales the plan down so that 256 KiB over four connections makes four parts of 64 KiB. The last
// value is the rewind: a part 20 KiB along is asked again from 12 KiB.
PartPlanConfig small_parts() { return PartPlanConfig{64 * kKiB, 16 * kKiB, 64 * kKiB, 8 * kKiB}; }

struct Served : test::ServedFiles {
  using ServedFiles::ServedFiles;
  // Parallel requests arrive in no fixed order, so they are compared as a multiset, which still
  // reveals a range asked twice. A request without a Range header is entered as "(none)".
  std::multiset<std::string> ranges() const {
    std::multiset<std::string> out;
    for (const auto& r : peer->requests()) out.insert(r.range.value_or("(none)"));
    return out;
  }
};

// A part's end is exclusive while an HTTP range includes its last byte: {0, 65536} becomes
// bytes=0-65535. The end must therefore be above zero, or the subtraction wraps.
std::string range_of(const PartRange& r) { return fmt::format("bytes={}-{}", r.start, r.end - 1); }

std::multiset<std::string> ranges_of(const std::vector<PartRange>& parts) {
  std::multiset<std::string> out;
  for (const auto& p : parts) out.insert(range_of(p));
  return out;
}

}  // namespace

TEST(PartPlan, CountsAndRanges) {
  struct Case {
    std::uint64_t size;
    std::uint64_t connections;
    std::uint64_t parts;
  };
  // The cases fit this reading: below 64 MiB or with one connection, one part; otherwise one per
  // connection or per 64 MiB, whichever is more, but none under 16 MiB and at most 4096. So 1024
  // MiB over 4 gives 16, and 64 MiB over 8 gives 4. The largest 64-bit size checks that rounding
  // does not overflow.
  for (const auto& c : std::vector<Case>{{100 * kMiB, 4, 4},
                                         {1024 * kMiB, 4, 16},
                                         {40 * kMiB, 64, 1},
                                         {64 * kMiB, 8, 4},
                                         {64 * kMiB - 1, 8, 1},
                                         {200 * kMiB, 1, 1},
                                         {100 * kMiB, 2, 2},
                                         {1ull << 50, 8, 4096},
                                         {~0ull, 1000, 4096}}) {
    EXPECT_EQ(plan_part_count(c.size, c.connections), c.parts) << c.size << " over " << c.connections;
  }
  // The byte that does not divide evenly goes to the first part, which gets 25 MiB + 1; the others
  // get 25 MiB each, without gaps or overlap.
  auto r = plan_part_ranges(100 * kMiB + 1, 4);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], (PartRange{0, 25 * kMiB + 1}));
  EXPECT_EQ(r[1], (PartRange{25 * kMiB + 1, 50 * kMiB + 1}));
  EXPECT_EQ(r[3].end, 100 * kMiB + 1);
}

// Eight free connections on a file of four parts' worth: every part asked once by
// its own range, the digest while they arrive, no sidecar afterwards.
CO_TEST(RangedDownload, FetchesEveryPartOnceAndHashesAlongTheWay) {
  Served s;
  const auto src = s.add_file("f.bin", 256 * kKiB + 3);
  auto budget = std::make_shared<ConnectionBudget>(8);
  TransferObserver none;
  auto r = co_await download_ranged_parts(s.source("f.bin"), s.target("f.bin", 256 * kKiB + 3), budget, none,
                                          small_parts());
  CO_ASSERT_TRUE(r.ok());
  // The returned digest was computed during the transfer, so the file on disk is hashed separately
  // below; either could be wrong alone.
  EXPECT_EQ(*r, test::sha256sum_of(src));
  EXPECT_EQ(test::sha256sum_of(s.dest_dir + "/f.bin"), test::sha256sum_of(src));
  // 256 KiB over 8 connections: 8 parts (more than the 5 of the target size).
  EXPECT_EQ(s.ranges(), ranges_of(plan_part_ranges(256 * kKiB + 3, 8)));
  EXPECT_FALSE(fs::exists(sidecar_path(s.dest_dir + "/f.bin")));
  EXPECT_EQ(budget->in_use(), 0u);

  // A file that plans more parts than the budget has connections: every free
  // connection taken, the parts sharing them, not one stream.
  s.peer->clear_requests();
  auto tight = std::make_shared<ConnectionBudget>(4);
  // With a target of 16 KiB, 256 KiB + 3 bytes make 17 parts for 4 connections, so connections
  // must be used again as parts finish.
  const PartPlanConfig fine{64 * kKiB, 4 * kKiB, 16 * kKiB, 8 * kKiB};
  auto many = co_await download_ranged_parts(s.source("f.bin"), s.target("g.bin", 256 * kKiB + 3), tight, none, fine);
  CO_ASSERT_TRUE(many.ok());
  EXPECT_EQ(*many, test::sha256sum_of(src));
  EXPECT_EQ(s.ranges(), ranges_of(plan_part_ranges(256 * kKiB + 3, plan_part_count(256 * kKiB + 3, 4, fine))));
  EXPECT_EQ(tight->in_use(), 0u);

  // A budget with a single free connection: one stream.
  s.peer->clear_requests();
  auto busy = std::make_shared<ConnectionBudget>(2);
  // One of the two connections is held by the test, which leaves a single free one for the
  // download.
  CO_ASSERT_TRUE(busy->try_take(1));
  auto one = co_await download_ranged_parts(s.source("f.bin"), s.target("h.bin", 256 * kKiB + 3), busy, none, fine);
  CO_ASSERT_TRUE(one.ok());
  // The single stream sends no Range header at all, not a range that spans the whole file.
  EXPECT_EQ(s.ranges(), (std::multiset<std::string>{"(none)"}));
  // The download returned its own connection and left the one held by the test alone.
  EXPECT_EQ(busy->in_use(), 1u);
}

// A sidecar from an interrupted download: each unfinished part asked again from
// its done count less the rewind (never before its start), a complete part not at
// all; a sidecar of another part count, or a short file, starts afresh.
CO_TEST(RangedDownload, ResumesFromTheSidecarLessTheRewind) {
  Served s;
  const std::uint64_t size = 256 * kKiB;
  const auto src = s.add_file("f.bin", size);
  const auto parts = plan_part_ranges(size, 4);
  const auto dest = s.dest_dir + "/f.bin";
  // Builds the state an interrupted download leaves: a destination of the given length and a
  // sidecar with one done count per part. The filler differs from the source, so a resume from a
  // wrong offset leaves garbage and the digest check fails.
  auto prepare = [&](std::vector<std::uint64_t> done_values, std::uint64_t length) {
    // The bytes that are done are the real ones; the rest is garbage.
    std::string content(length, '\xee');
    const std::string real = [&] {
      std::ifstream in(src, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    for (std::size_t i = 0; i < parts.size() && i < done_values.size(); ++i)
      content.replace(parts[i].start, done_values[i], real.substr(parts[i].start, done_values[i]));
    std::ofstream(dest, std::ios::binary | std::ios::trunc) << content;
    // Atomics can be neither copied nor moved, so the vector gets its size first and the values
    // are stored one by one.
    std::vector<std::atomic<std::uint64_t>> done(done_values.size());
    for (std::size_t i = 0; i < done_values.size(); ++i) done[i] = done_values[i];
    // Two done values produce a sidecar that is consistent in itself, with two parts of 128 KiB,
    // but does not match the four parts the download will plan.
    std::vector<PartRange> ranges = done_values.size() == parts.size() ? parts : plan_part_ranges(size, done_values.size());
    save_sidecar_state(dest, size, ranges, done);
  };
  auto budget = std::make_shared<ConnectionBudget>(4);
  TransferProgressInit init;
  init.node_id = "n";
  init.name = "org/m";
  init.total_files = 1;
  init.total_bytes = size;
  TransferProgress progress(init);
  auto obs = new_transfer_observer(progress, "f.bin", "LAN peer");

  // Part 0 is complete. Part 1 restarts at 20 - 8 = 12 KiB. Part 2 has 5 KiB, less than the
  // rewind, so it restarts at its beginning, as does the untouched part 3.
  prepare({64 * kKiB, 20 * kKiB, 5 * kKiB, 0}, size);
  auto r = co_await download_ranged_parts(s.source("f.bin"), s.target("f.bin", size), budget, obs, small_parts());
  CO_ASSERT_TRUE(r.ok());
  EXPECT_EQ(test::sha256sum_of(dest), test::sha256sum_of(src));
  EXPECT_EQ(s.ranges(), (std::multiset<std::string>{fmt::format("bytes={}-{}", parts[1].start + 12 * kKiB, parts[1].end - 1),
                                                    range_of(parts[2]), range_of(parts[3])}));
  // Kept and fetched bytes add up to the file: 64 + 12 KiB kept, 52 + 64 + 64 KiB fetched, 256 KiB
  // in all.
  EXPECT_EQ(progress.file("f.bin")->received, size);

  // In both cases some parts are marked done, so trusting the sidecar would show up as missing
  // requests; the full set of four ranges is expected.
  for (auto [what, done_values, length] :
       std::vector<std::tuple<const char*, std::vector<std::uint64_t>, std::uint64_t>>{
           {"another part count", {64 * kKiB, 64 * kKiB}, size},
           {"a short file", {64 * kKiB, 64 * kKiB, 0, 0}, size - 1}}) {
    s.peer->clear_requests();
    prepare(done_values, length);
    auto again = co_await download_ranged_parts(s.source("f.bin"), s.target("f.bin", size), budget, obs, small_parts());
    CO_ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, test::sha256sum_of(src));
    EXPECT_EQ(s.ranges(), ranges_of(parts)) << what;
  }
}

// What a source does wrong, part by part.
CO_TEST(RangedDownload, SourceFaults) {
  // The faults share one source file, but each block writes to its own destination, so a sidecar
  // left by one block cannot be resumed by another.
  Served s;
  const std::uint64_t size = 256 * kKiB;
  const auto src = s.add_file("f.bin", size);
  const auto want = test::sha256sum_of(src);
  const auto parts = plan_part_ranges(size, 4);
  auto budget = std::make_shared<ConnectionBudget>(4);
  TransferObserver none;

  {
    // a 200 to a ranged part: one stream from 0, warned once.
    test::LogCapture logs("warn");
    s.peer->set_faults({{"/f.bin", {{"ignore_range", true}}}});
    auto r = co_await download_ranged_parts(s.source("f.bin"), s.target("a.bin", size), budget, none, small_parts());
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, want);
    EXPECT_EQ(test::sha256sum_of(s.dest_dir + "/a.bin"), want);
    // Several parts may meet the 200 at the same moment, yet the warning must appear once for the
    // file.
    EXPECT_EQ(logs.count({"source does not honour byte ranges \u2014 falling back to one stream", "/f.bin"}), 1u);
    // The number of ranged requests made before the fallback is not fixed, so just the one
    // unranged stream is counted.
    EXPECT_EQ(s.ranges().count("(none)"), 1u);
    EXPECT_FALSE(fs::exists(sidecar_path(s.dest_dir + "/a.bin")));
  }
  {
    // more bytes than a part's range: the excess dropped.
    s.peer->clear_requests();
    // Written out, the extra 1000 bytes would run into the start of the next part and could
    // overwrite data that part had already stored.
    s.peer->set_faults({{"/f.bin", {{"extra_bytes", 1000}}}});
    auto r = co_await download_ranged_parts(s.source("f.bin"), s.target("b.bin", size), budget, none, small_parts());
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, want);
    EXPECT_EQ(s.ranges(), ranges_of(parts));
  }
  {
    // one part fails six times without a byte: the others still finish.
    s.peer->clear_requests();
    // Each zero closes one response before its first byte. The fault is tied to the range of part
    // 1, so the other three parts are served normally.
    s.peer->set_faults({{"/f.bin", {{"by_range", {{range_of(parts[1]), {{"close_after", {0, 0, 0, 0, 0, 0}}}}}}}}});
    auto r = co_await download_ranged_parts(s.source("f.bin"), s.target("c.bin", size), budget, none, small_parts());
    CO_ASSERT_TRUE(!r.ok());
    // After six attempts without a byte the download gives up and reports the error of the stream.
    EXPECT_THAT(r.error().display(), StartsWith("response stream failed: "));
    // The sidecar must outlive the failure, with the three good parts complete and part 1 at zero,
    // because the next call plans its requests from it.
    auto side = load_sidecar_state(s.dest_dir + "/c.bin", size);
    CO_ASSERT_TRUE(side.has_value());
    CO_ASSERT_TRUE(side->parts.size() == 4);
    EXPECT_EQ(side->parts[0].done, parts[0].length());
    EXPECT_EQ(side->parts[1].done, 0u);
    EXPECT_EQ(side->parts[2].done, parts[2].length());
    EXPECT_EQ(side->parts[3].done, parts[3].length());
    EXPECT_EQ(s.ranges().count(range_of(parts[1])), 6u);
    // The next call resumes: only the failed part is asked again.
    s.peer->clear_requests();
    // An empty object removes the faults, so the second call meets a healthy source.
    s.peer->set_faults(nlohmann::json::object());
    auto again = co_await download_ranged_parts(s.source("f.bin"), s.target("c.bin", size), budget, none, small_parts());
    CO_ASSERT_TRUE(again.ok());
    EXPECT_EQ(test::sha256sum_of(s.dest_dir + "/c.bin"), want);
    EXPECT_EQ(s.ranges(), (std::multiset<std::string>{range_of(parts[1])}));
  }
  {
    // a refused grant fails the download as such.
    s.peer->clear_requests();
    // A 401 has its own error kind, so a caller can tell a refused grant from a broken stream.
    s.peer->set_faults({{"/f.bin", {{"status", {401}}}}});
    auto r = co_await download_ranged_parts(s.source("f.bin"), s.target("d.bin", size), budget, none, small_parts());
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().kind, TransferError::Kind::GrantRejected);
  }
  // Checked after successes and failures alike: a connection not returned on an error path would
  // shrink the budget for later downloads.
  EXPECT_EQ(budget->in_use(), 0u);
}

// The operator's cancel ends every part before its next write; nothing is retried
// and the sidecar keeps what is on disk.
CO_TEST(RangedDownload, StopsAtACancellation) {
  Served s;
  const std::uint64_t size = 4 * kMiB;
  s.add_file("f.bin", size);
  // The rate applies to each response, so a 1 MiB part needs about four seconds and the cancel at
  // 300 KiB lands well inside the transfer.
  s.peer->set_faults({{"/f.bin", {{"rate", 256 * kKiB}}}});
  auto op = std::make_shared<StageOperation>(nullptr, 4);
  TransferProgressInit init;
  init.node_id = "n";
  init.name = "org/m";
  init.operation = op;
  TransferProgress progress(init);
  auto obs = new_transfer_observer(progress, "f.bin", "LAN peer");
  struct Canceller {
    // The progress is passed by value, and this copy must see the bytes recorded through the
    // observer, so copies share their state. Until the first event the file has no entry, hence
    // the empty default. The loop ends after about 10 s at the latest, so a stalled download still
    // gets cancelled.
    static awaitable<void> run(std::shared_ptr<StageOperation> op, TransferProgress p) {
      for (int i = 0; i < 1000 && p.file("f.bin").value_or(FileTransferState{}).received < 300 * kKiB; ++i)
        co_await sleep_for(10ms);
      op->cancel();
    }
  };
  auto task = spawn("canceller", Canceller::run(op, progress));
  // Uses the operation's own budget of four connections, whose count is checked at the end.
  auto r = co_await download_ranged_parts(s.source("f.bin"), s.target("f.bin", size), op->connection_budget(), obs,
                                          PartPlanConfig{1 * kMiB, 256 * kKiB, 1 * kMiB, 64 * kKiB});
  co_await task.join();
  CO_ASSERT_TRUE(!r.ok());
  EXPECT_EQ(r.error().kind, TransferError::Kind::Cancelled);
  auto side = load_sidecar_state(s.dest_dir + "/f.bin", size);
  CO_ASSERT_TRUE(side.has_value());
  std::uint64_t done = 0;
  for (const auto& p : side->parts) done += p.done;
  // Some bytes, but not all of them, must be on record, which shows the cancel arrived in the
  // middle and the progress was saved.
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, size);
  const auto asked = s.peer->requests().size();
  // One request for each of the four parts; a higher number would mean a part was retried after
  // the cancel.
  EXPECT_EQ(asked, 4u);
  EXPECT_EQ(op->connections().in_use(), 0u);
}

// An HTTPS source trusted through the client's own CA that redirects to another
// port: the file arrives, and the Authorization stays with the first server.
CO_TEST(RangedDownload, HttpsRedirectToAnotherPortDropsTheAuthorization) {
  const auto& leaf = test::loopback_pki().at("leaf");
  test::FilePeerOptions tls;
  tls.tls_cert_path = leaf.cert_path;
  tls.tls_key_path = leaf.key_path;
  // Two peers on different ports share one certificate, so the redirect changes the port while the
  // TLS trust stays the same.
  Served far(tls);
  const auto src = far.add_file("f.bin", 100 * kKiB);
  Served near(tls);
  near.peer->set_faults({{"/f.bin", {{"redirect", far.peer->url("/f.bin")}}}});
  net::HttpClientOptions opts;
  // The certificates are issued by a test CA, which the client does not know unless it is added
  // here.
  opts.extra_ca_der = split_pem_certificates(test::loopback_pki().at("ca").cert_pem);
  DownloadSource source = near.source("f.bin");
  source.client = net::HttpClient(opts);
  source.authorization = "Bearer grant-1";
  TransferObserver none;
  // Without a budget and with a file far below the splitting size, this is one plain request, so
  // each peer should see exactly one.
  auto r = co_await download_ranged_parts(source, near.target("f.bin", 100 * kKiB), nullptr, none);
  CO_ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, test::sha256sum_of(src));
  auto first = near.peer->requests();
  auto second = far.peer->requests();
  CO_ASSERT_TRUE(first.size() == 1 && second.size() == 1);
  EXPECT_EQ(first[0].authorization, "Bearer grant-1");
  EXPECT_EQ(first[0].status, 302);
  // Another port is another origin, so the bearer value must not travel with the redirect, even
  // though the second server has the same certificate.
  EXPECT_EQ(second[0].authorization, std::nullopt);
  EXPECT_EQ(second[0].status, 200);
}

// ---- kill -9 and resume, through the built driver ----------------------------------

namespace {

std::string driver_bin() { return gpuz::test::binary_dir() + "/tests/support/download_driver/download_driver"; }

// The driver must reach the peer started by the test, so it gets no network namespace of its own.
// The timeout bounds a run that hangs.
test::ProcessOptions host_net() {
  test::ProcessOptions o;
  o.own_netns = false;
  o.timeout_seconds = 120;
  return o;
}

}  // namespace

TEST(DownloadResume, RangedDownloadKilledMidTransferResumesEveryUnfinishedPart) {
  Served s;
  const std::uint64_t size = 128 * kMiB;
  const auto src = s.add_file("big.bin", size);
  // Eight parts at 5 MiB/s each: about three seconds for the whole file.
  s.peer->set_faults({{"/big.bin", {{"rate", 5 * kMiB}}}});
  const auto dest = s.dest_dir + "/big.bin";
  // The arguments are the URL, the destination, the size and the number of connections. The same
  // list serves both runs, so the second plans the same eight parts of 16 MiB.
  const std::vector<std::string> args = {driver_bin(), s.peer->url("/big.bin"), dest, std::to_string(size), "8"};
  {
    test::Daemon first(args, host_net());
    // Killed once the sidecar records a part past the rewind that is not complete.
    bool progressed = false;
    // Polls for at most about 15 s. The sidecar may not exist yet, in which case the load returns
    // nothing and the loop tries again.
    for (int i = 0; i < 3000 && !progressed; ++i) {
      if (auto side = load_sidecar_state(dest, size)) {
        // The default rewind is 8 MiB, so a part must be further along than that for its resume to
        // begin past its start.
        for (const auto& p : side->parts) progressed |= p.done > 8 * kMiB && p.done < p.end - p.start;
      }
      if (!progressed) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(progressed) << first.err();
    // SIGKILL cannot be caught, so the driver has no chance to save on exit; what the next run
    // finds was written during the transfer.
    first.signal(SIGKILL);
    // The process must be gone before the sidecar is read, or the counts could still change
    // afterwards.
    ASSERT_TRUE(first.wait(10000).has_value());
  }
  // Read before the second run, which updates the sidecar and finally removes it; the expected
  // ranges are derived from this copy.
  auto side = load_sidecar_state(dest, size);
  ASSERT_TRUE(side.has_value());
  ASSERT_EQ(side->parts.size(), 8u);
  s.peer->clear_requests();
  s.peer->set_faults(nlohmann::json::object());
  auto rerun = test::run_process(args, host_net());
  ASSERT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
  EXPECT_EQ(rerun.out, "digest " + test::sha256sum_of(src) + "\n");
  EXPECT_EQ(test::sha256sum_of(dest), test::sha256sum_of(src));
  std::multiset<std::string> want;
  for (const auto& p : side->parts) {
    if (p.done >= p.end - p.start) continue;
    // A part with 10 MiB done resumes 2 MiB past its start; one with 5 MiB done starts over. The
    // comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t from = p.start + (p.done > 8 * kMiB ? p.done - 8 * kMiB : 0);
    want.insert(fmt::format("bytes={}-{}", from, p.end - 1));
  }
  EXPECT_EQ(s.ranges(), want);
  EXPECT_FALSE(fs::exists(sidecar_path(dest)));
}

TEST(DownloadResume, SingleStreamKilledMidTransferResumesFromItsLength) {
  Served s;
  const std::uint64_t size = 32 * kMiB;
  const auto src = s.add_file("one.bin", size);
  s.peer->set_faults({{"/one.bin", {{"rate", 4 * kMiB}}}});
  const auto dest = s.dest_dir + "/one.bin";
  // One connection selects the single stream, where the length of the destination file is the
  // record of progress.
  const std::vector<std::string> args = {driver_bin(), s.peer->url("/one.bin"), dest, std::to_string(size), "1"};
  {
    test::Daemon first(args, host_net());
    // At 4 MiB/s the 32 MiB take about eight seconds, so stopping after the first MiB leaves most
    // of the file to fetch.
    for (int i = 0; i < 3000 && file_length_or_zero(dest) < 1 * kMiB; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(file_length_or_zero(dest), 1 * kMiB) << first.err();
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait(10000).has_value());
  }
  const std::uint64_t partial = file_length_or_zero(dest);
  // Had the file been complete, there would be nothing to resume and the range expected below
  // would make no sense.
  ASSERT_LT(partial, size);
  s.peer->clear_requests();
  s.peer->set_faults(nlohmann::json::object());
  auto rerun = test::run_process(args, host_net());
  ASSERT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
  // A resumed single stream reports no digest, so the test hashes the finished file itself.
  EXPECT_EQ(rerun.out, "no digest\n");
  EXPECT_EQ(test::sha256sum_of(dest), test::sha256sum_of(src));
  // The request continues at the exact length on disk, without a rewind, and leaves the end open:
  // 1 MiB present gives bytes=1048576-.
  EXPECT_EQ(s.ranges(), (std::multiset<std::string>{fmt::format("bytes={}-", partial)}));
}
