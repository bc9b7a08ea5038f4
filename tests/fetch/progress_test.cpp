/*
 * Checks how a download's progress is counted and reported, how received files are hashed, how
 * failures map to numeric classes, and how a connection budget hands out its slots. The progress
 * tests drive a rig whose clock moves by hand: they record byte events, advance the time, then
 * compare a snapshot or the queued activity messages. Cancellation runs through the rest as shared
 * state: a StageOperation, once cancelled, refuses new transfers, stops a digest check mid-file
 * and ends a verification. Most of the remaining tests are tables that pair an error with its text
 * and class.
 */
#include "fetch/progress.hpp"
#include "fetch/verify_file.hpp"
#include "fetch/progress_errors.hpp"

#include "base/task.hpp"
#include "support/co_test.hpp"
#include "support/standins/file_peer.hpp"
#include "support/process/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::cache;
using namespace gpuz::fetch;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A manual clock and the events the progress sent.
struct ProgressRig {
  // The clock starts at a fixed 100 s and moves when a test adds to it, so rates and pacing come
  // out the same on every run.
  Clock::time_point now = Clock::time_point{} + 100s;
  std::pair<OutboundSender, OutboundReceiver> q = OutboundQueue::make(256);
  std::optional<TransferProgress> progress;

  explicit ProgressRig(std::uint64_t total_files, std::optional<std::string> fixed = std::nullopt,
                       std::shared_ptr<StageOperation> op = nullptr) {
    TransferProgressInit init;
    init.node_id = "node-1";
    init.operation_id = "op-1";
    init.name = "org/model";
    init.fixed_detail = std::move(fixed);
    init.outbound = q.first;
    // Small on purpose: tests that record more than 1000 bytes for a file never seeded see its
    // count stop here.
    init.total_bytes = 1000;
    init.total_files = total_files;
    init.operation = std::move(op);
    // The callback holds this rig's address, so a rig must stay where it was built; a copy or move
    // would leave the progress reading the clock of the old object.
    init.now = [this] { return now; };
    progress.emplace(std::move(init));
  }
  // Empties the queue without waiting, so each call returns just the events sent since the call
  // before. Tests call it both to read events and to throw earlier ones away.
  std::vector<Json> activities() {
    std::vector<Json> out;
    while (auto m = q.second.try_receive()) out.push_back(m->payload["activity"]);
    return out;
  }
};

// The zero padding makes the order by text equal the order by number: f009 sorts before f010,
// which the expected pending rows rely on.
std::string path_of(int i) { return fmt::format("f{:03}", i); }

}  // namespace

// 113 files against a limit of 40 rows: 3 active, then 10 done, then as many pending as still fit,
// 40 - 13 = 27, which are f000 to f026.
TEST(TransferProgress, SnapshotRowsInTheirOrder) {
  ProgressRig rig(113);
  auto& p = *rig.progress;
  for (int i = 0; i < 113; ++i) p.seed_file(path_of(i), 10, 0);
  for (int i = 0; i < 10; ++i) p.mark_file_done(path_of(100 + i), "LAN peer");
  // Three files with 4 bytes each give the 12 transferred bytes expected below, all credited to
  // "upstream".
  for (int i = 0; i < 3; ++i) p.record_file_transfer(path_of(50 + i), "upstream", TransferEvent::Received, 4);
  // A verifying file stays among the active rows at its place by path: f051 remains between f050
  // and f052.
  p.mark_file_verifying(path_of(51), false);
  rig.activities();
  rig.now += 1s;
  auto snap = p.build_transfer_snapshot(false);
  ASSERT_TRUE(snap.has_value());
  ASSERT_TRUE(snap->files.has_value());
  const auto& rows = *snap->files;
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows[0].path, "f050");
  EXPECT_EQ(rows[0].state, "transferring");
  EXPECT_EQ(rows[1].state, "verifying");
  EXPECT_EQ(rows[2].path, "f052");
  EXPECT_EQ(rows[2].source, "upstream");
  // The ten done, latest first.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rows[3 + i].path, path_of(109 - i));
    EXPECT_EQ(rows[3 + i].state, "done");
  }
  // Then the first 27 pending by path.
  EXPECT_EQ(rows[13].path, "f000");
  EXPECT_EQ(rows[13].state, "pending");
  EXPECT_EQ(rows[39].path, "f026");
  EXPECT_EQ(snap->detail, "10/113 files transferred \u00b7 verifying 1");
  EXPECT_EQ(snap->transferredBytes, 12u);  // done outside one-stream mode adds no bytes
  // A source is listed for finished files as well as for bytes: "LAN peer" has 10 files here
  // although no bytes were recorded from it.
  ASSERT_TRUE(snap->sources.has_value());
  ASSERT_EQ(snap->sources->size(), 2u);
  EXPECT_EQ((*snap->sources)[0].source, "LAN peer");
  EXPECT_EQ((*snap->sources)[0].files, 10u);
  EXPECT_EQ((*snap->sources)[1].source, "upstream");
  EXPECT_EQ((*snap->sources)[1].bytes, 12u);

  // Fifty active files fill the rows alone.
  ProgressRig many(60);
  for (int i = 0; i < 50; ++i) many.progress->record_file_transfer(path_of(i), "LAN peer", TransferEvent::Received, 1);
  // The finished file must not push out an active one: with 50 active files for 40 rows, "zz" gets
  // no row.
  many.progress->mark_file_done("zz", "LAN peer");
  many.now += 1s;
  auto s2 = many.progress->build_transfer_snapshot(false);
  ASSERT_TRUE(s2 && s2->files);
  EXPECT_EQ(s2->files->size(), 40u);
  for (const auto& r : *s2->files) EXPECT_EQ(r.state, "transferring");
}

TEST(TransferProgress, PacingRateWindowAndDiscards) {
  ProgressRig rig(1);
  auto& p = *rig.progress;
  rig.now += 1s;
  p.record_file_transfer("a", "LAN peer", TransferEvent::Received, 100);
  auto first = rig.activities();
  ASSERT_EQ(first.size(), 1u);
  // 100 bytes in the 1 s since the rig was built.
  EXPECT_EQ(first[0]["bytesPerSecond"], 100);
  rig.now += 300ms;
  p.record_file_transfer("a", "LAN peer", TransferEvent::Received, 100);
  EXPECT_TRUE(rig.activities().empty());  // paced: less than a whole second
  rig.now += 700ms;
  p.record_file_transfer("a", "LAN peer", TransferEvent::Received, 100);
  auto second = rig.activities();
  ASSERT_EQ(second.size(), 1u);
  // The paced event loses nothing: its 100 bytes join the next window, so 200 bytes over the full
  // second since the last event give 200 per second, and the total is 300.
  EXPECT_EQ(second[0]["bytesPerSecond"], 200);
  EXPECT_EQ(second[0]["transferredBytes"], 300);
  // A window of 0.2 s gives no rate and keeps counting.
  rig.now += 200ms;
  // With true the snapshot is available 0.2 s after the last event, sooner than the pacing above
  // would send one. The rate is left empty instead of being worked out from so short a window.
  auto short_window = p.build_transfer_snapshot(true);
  ASSERT_TRUE(short_window.has_value());
  EXPECT_FALSE(short_window->bytesPerSecond.has_value());

  // Resumed 10 MiB, discarded 4 MiB from "resumed", then 8 MiB more.
  p.record_file_transfer("b", "LAN peer", TransferEvent::Resumed, 10 << 20);
  EXPECT_EQ(p.file("b")->received, 1000u);  // capped at the operation's total bytes
  ProgressRig big(1);
  // Seeding gives the file its own size of 20 MiB, so its count may pass the operation's 1000
  // bytes. The 10 MiB already present are booked under the source "resumed".
  big.progress->seed_file("b", 20 << 20, 10 << 20);
  big.progress->record_file_transfer("b", "LAN peer", TransferEvent::Received, 1 << 20);
  // 10 MiB resumed plus 1 MiB received less 4 MiB leaves 7 MiB. The loss is taken from "resumed",
  // 10 - 4 = 6 MiB, and the peer keeps its 1 MiB.
  big.progress->record_file_transfer("b", "LAN peer", TransferEvent::Discarded, 4 << 20);
  auto b = big.progress->file("b");
  EXPECT_EQ(b->received, 7u << 20);
  EXPECT_EQ(b->bytes_by_source, (std::map<std::string, std::uint64_t>{{"LAN peer", 1 << 20}, {"resumed", 6 << 20}}));
  // Discarding 8 MiB when 7 MiB are counted must stop at zero; the counts are unsigned and would
  // otherwise wrap to a huge number. Sources that reach zero leave the map.
  big.progress->record_file_transfer("b", "LAN peer", TransferEvent::Discarded, 8 << 20);
  b = big.progress->file("b");
  EXPECT_EQ(b->received, 0u);
  EXPECT_TRUE(b->bytes_by_source.empty());
}

// With a fixed detail the whole transfer is one stream under the empty path. Its 600 + 600 bytes
// are held at the total of 1000, and the messages carry the given text and no file rows.
TEST(TransferProgress, FixedDetailDescribesOneStream) {
  ProgressRig rig(1, std::string("copying from shared cache"));
  auto& p = *rig.progress;
  p.record_file_transfer("", "shared", TransferEvent::Received, 600);
  p.record_file_transfer("", "shared", TransferEvent::Received, 600);
  EXPECT_EQ(p.file("")->received, 1000u);
  p.mark_file_done("", "shared");
  auto acts = rig.activities();
  ASSERT_FALSE(acts.empty());
  // The clock never moves in this test, yet the last message must already show the final 1000
  // bytes, so the end of the stream cannot be lost to pacing.
  EXPECT_EQ(acts.back()["detail"], "copying from shared cache");
  EXPECT_FALSE(acts.back().contains("files"));
  EXPECT_EQ(acts.back()["transferredBytes"], 1000);
}

TEST(TransferObserver, ReportsIntoItsFileAndSeesTheCancellation) {
  auto op = std::make_shared<StageOperation>(nullptr, 2);
  ProgressRig rig(1, std::nullopt, op);
  auto obs = new_transfer_observer(*rig.progress, "w.bin", "peer-3");
  obs.on_resume(5);
  obs.on_bytes(7);
  // Resumed and newly received bytes both count towards the file: 5 + 7 = 12.
  EXPECT_EQ(rig.progress->file("w.bin")->received, 12u);
  EXPECT_FALSE(obs.is_cancelled());
  {
    // The admission is a guard: the transfer counts as running while it lives, and the end of this
    // block gives it back.
    auto a = obs.admit();
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(op->running_transfers(), 1u);
  }
  EXPECT_EQ(op->running_transfers(), 0u);
  op->cancel();
  EXPECT_TRUE(obs.is_cancelled());
  auto refused = obs.admit();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Model transfer cancelled by the operator");
  // An observer built without a progress or an operation admits everything and never reports a
  // cancellation, so download code can call it without a special case.
  TransferObserver detached;
  EXPECT_FALSE(detached.is_cancelled());
  EXPECT_TRUE(detached.admit().ok());
}

// ---- received-file digest check ---------------------------------------------------

namespace {

struct DigestFiles {
  std::string dir = test::make_temp_dir();
  ~DigestFiles() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    fs::remove_all(dir, ec);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a reader.
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  }
};

std::string git_hash_object(const std::string& path) {
  test::ProcessOptions o;
  o.own_netns = false;
  auto r = test::run_process({"git", "hash-object", path}, o);
  // The output is 40 hex digits and a newline; the cut drops the newline so that the digest
  // compares equal.
  return r.out.substr(0, 40);
}

// Runs one digest check with a fixed relative path. Without an admission the check has no
// operation that could cancel it.
Result<void, PlanFetchError> check(const std::string& path, FileIntegrity::Algorithm a, std::string digest,
                                   std::uint64_t size, std::optional<TransferAdmission> admission = std::nullopt) {
  ReceivedFileCheck c;
  c.path = path;
  c.expected = FileIntegrity{a, std::move(digest)};
  c.planned_size = size;
  c.rel_path = "x";
  c.admission = std::move(admission);
  return verify_received_file(std::move(c));
}

}  // namespace

TEST(ReceivedFileDigest, BothAlgorithmsAgainstTheStandardTools) {
  DigestFiles f;
  using A = FileIntegrity::Algorithm;
  const auto empty = f.write("empty", "");
  EXPECT_TRUE(check(empty, A::Sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0).ok());
  // Git hashes a header with the type and length before the content, so even an empty blob has a
  // digest other than the plain SHA-1 of nothing.
  EXPECT_TRUE(check(empty, A::GitBlobSha1, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", 0).ok());
  // Same digest in capitals: the comparison must ignore the case of the hex digits.
  EXPECT_TRUE(check(empty, A::Sha256, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", 0).ok());
  const auto twelve = f.write("twelve", "hello world\n");
  const auto big = f.dir + "/big";
  // The 17 bytes past 3 MiB leave an uneven tail, so a check that reads in blocks must also hash a
  // short last one.
  test::write_pattern_file(big, 3 * (1 << 20) + 17);
  for (const auto& p : {twelve, big}) {
    const auto size = fs::file_size(p);
    EXPECT_TRUE(check(p, A::GitBlobSha1, git_hash_object(p), size).ok()) << p;
    EXPECT_TRUE(check(p, A::Sha256, test::sha256sum_of(p), size).ok()) << p;
  }
  // Wrong digests, among them the file's correct digest under the other algorithm. A 40-digit
  // value given as SHA-256, or 64 digits given as a git blob hash, must be an ordinary mismatch of
  // the algorithm asked for.
  struct Bad {
    A algorithm;
    std::string digest;
    std::string text;
  };
  for (const auto& b : std::vector<Bad>{{A::Sha256, std::string(64, '0'), "sha256 mismatch"},
                                        {A::GitBlobSha1, std::string(40, '0'), "git blob sha1 mismatch"},
                                        {A::Sha256, git_hash_object(twelve), "sha256 mismatch"},
                                        {A::GitBlobSha1, test::sha256sum_of(twelve), "git blob sha1 mismatch"}}) {
    auto r = check(twelve, b.algorithm, b.digest, 12);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PlanFetchError::Kind::Mismatch);
    EXPECT_EQ(r.error().text(), b.text);
    EXPECT_EQ(plan_error_failure_class(r.error()), 8);
  }
  // A file that cannot be opened is reported with the system's reason and not as a mismatch.
  auto missing = check(f.dir + "/none", A::Sha256, std::string(64, '0'), 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open for hashing: No such file or directory");
}

// The cancel flag is set while the check is in the middle of the file: the file is
// a pipe that delivers 1 MiB, then (after the cancel) more bytes; the check ends
// with the cancellation, not with a digest or a mismatch.
TEST(ReceivedFileDigest, StopsWhenTheOperationIsCancelledMidFile) {
  DigestFiles f;
  const std::string pipe = f.dir + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto op = std::make_shared<StageOperation>(nullptr, 1);
  // Taken while the operation is still active, because a cancelled one hands out no admission. The
  // check later notices the cancel through this value.
  auto admitted = cancelled_error(op);
  ASSERT_TRUE(admitted.ok());
  // The check may close its end before the last write: EPIPE, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    // Opening a FIFO for writing blocks until a reader opens it, so this needs a thread of its own
    // while the check opens the other end.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string block(1 << 20, 'w');
    // A pipe holds 64 KiB: this returns once the check has read the whole MiB.
    (void)!::write(fd, block.data(), block.size());
    // The write end is still open at this point, so the check cannot meet the end of the file and
    // finish its digest before the cancel is set.
    op->cancel();
    (void)!::write(fd, block.data(), 4096);
    ::close(fd);
  });
  auto r = check(pipe, FileIntegrity::Algorithm::Sha256, std::string(64, '0'), 0, std::move(admitted).value());
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program. The thread also uses locals by reference.
  writer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, PlanFetchError::Kind::Cancelled);
  EXPECT_EQ(r.error().text(), "Model transfer cancelled by the operator");
  EXPECT_EQ(plan_error_failure_class(r.error()), std::nullopt);
}

// ---- staging errors and announcements ---------------------------------------------

TEST(StagingErrors, ClassTables) {
  using K = CopyError::Kind;
  struct Case {
    CopyError e;
    std::string text;
    StageFailureClass cls;
  };
  // The third field names the step that failed and takes the place of "copy failed" at the front
  // of the text.
  CopyError step{K::Step, "No space left on device", "rename staged dir failed"};
  const std::vector<Case> cases = {
      {{K::CopyMessage, "disk gone"}, "copy failed: disk gone", 9},
      {step, "rename staged dir failed: No space left on device", 9},
      {{K::PublishConflict, "abc"}, "publish conflict: destination already holds revision abc", std::nullopt},
      {{K::Cancelled}, "copy failed: Model transfer cancelled by the operator", std::nullopt},
      {{K::Panicked, "boom"}, "copy task panicked: boom", 0},
      {{K::Class10, "x"}, "x", 10},
      {{K::Class8, "y"}, "y", 8},
      {{K::Message, "z"}, "z", std::nullopt},
      {CopyError::seed_retries(3, {K::Class10, "nfs origin write: NFS3ERR_NOSPC"}),
       "nfs origin: seed failed after 3 attempts: nfs origin write: NFS3ERR_NOSPC", 10},
  };
  // Both ways of asking for the class must agree. Class 0 is a real value, given to a panicked
  // task, and differs from no class, which a cancellation gets. The retry wrapper changes the text
  // but keeps the inner error's class 10.
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_copy_error(c.e), c.text);
    EXPECT_EQ(copy_error_failure_class(c.e), c.cls) << c.text;
    EXPECT_EQ(classify_copy_error(c.e).failure_class, c.cls) << c.text;
  }
  using P = PlanFetchError;
  // Wraps the errors of the single sources into one, whose class is then worked out from the list.
  // Unauthorized yields 11 even beside a cancellation, and an empty list still yields 8.
  auto all = [](std::vector<P> fs) { return P{P::Kind::AllSourcesFailed, "all sources failed", nullptr, std::move(fs)}; };
  EXPECT_EQ(plan_error_failure_class(all({{P::Kind::Transfer, "t"}, {P::Kind::Mismatch, "m"}})), 8);
  EXPECT_EQ(plan_error_failure_class(all({{P::Kind::Transfer, "t"}, {P::Kind::OriginUnavailable, "o"}})), 8);
  EXPECT_EQ(plan_error_failure_class(all({{P::Kind::Unauthorized, ""}, {P::Kind::Cancelled, "c"}})), 11);
  EXPECT_EQ(plan_error_failure_class(all({})), 8);
  EXPECT_EQ(plan_error_failure_class(P{P::Kind::HashTask, "hash task failed: x"}), 0);
  EXPECT_EQ(plan_error_failure_class(P{P::Kind::PlanCheck, "source plan contains no files"}), std::nullopt);
  EXPECT_EQ(weights_error_failure_class(WeightsError::mismatch("m")), 8);
  EXPECT_EQ(weights_error_failure_class(WeightsError::refused("r")), 10);
  EXPECT_EQ(weights_error_failure_class(WeightsError::task_failed("t")), 0);
  EXPECT_EQ(weights_error_failure_class(WeightsError::cancelled()), std::nullopt);
}

// The phase decides the content: "staging_model" names the repository, "pulling_image" names the
// image, and "launching" sends a null activity in place of a description.
TEST(StagingActivity, AnnouncementsAndTheLaunchingPhase) {
  auto [tx, rx] = OutboundQueue::make(8);
  report_staging_activity(tx, "node-1", "staging_model", "verifying weights", "org/m", "img", std::string("op-1"));
  report_staging_activity(tx, "node-1", "pulling_image", "pulling from registry", "org/m", "img:1", std::nullopt);
  report_staging_activity(tx, "node-1", "launching", "", "org/m", "img", std::string("op-1"));
  auto a = rx.try_receive();
  auto b = rx.try_receive();
  auto c = rx.try_receive();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->payload["operationId"], "op-1");
  EXPECT_EQ(a->payload["activity"]["kind"], "model");
  EXPECT_EQ(a->payload["activity"]["name"], "org/m");
  EXPECT_EQ(a->payload["activity"]["detail"], "verifying weights");
  // Without an operation id the key is left out of the message, not sent as null.
  EXPECT_FALSE(b->payload.contains("operationId"));
  EXPECT_EQ(b->payload["activity"]["kind"], "image");
  EXPECT_EQ(b->payload["activity"]["name"], "img:1");
  EXPECT_TRUE(c->payload["activity"].is_null());
}

CO_TEST(StagingVerification, PrivateModelsNeedTheirManifest) {
  auto [tx, rx] = OutboundQueue::make(8);
  VerifyStagedModelRequest req;
  req.node_id = "node-1";
  req.outbound = tx;
  // The directory does not exist, so an answer that needed its files would show up as a different
  // result.
  req.repo_dir = "/nonexistent/models--gpuz--secret";
  req.hf_repo = "gpuz/secret";
  auto refused = co_await verify_staged_model(req);
  // The plain ASSERT macros contain a bare return, which a coroutine does not allow, hence the CO_
  // forms.
  CO_ASSERT_TRUE(!refused.ok());
  EXPECT_EQ(refused.error().kind(), WeightsError::Kind::InvalidInput);
  EXPECT_EQ(refused.error().text(),
            "Private model \"gpuz/secret\" is missing its controller manifest; refusing to use unverified private weights");
  // Only the repository name changes, and the same missing manifest is now accepted.
  req.hf_repo = "org/public";
  EXPECT_TRUE((co_await verify_staged_model(req)).ok());
  // A stage operation no longer active ends the verification before any file is read.
  req.manifest = WeightsManifest{};
  req.operation = std::make_shared<StageOperation>(nullptr, 1);
  req.operation->cancel();
  auto ended = co_await verify_staged_model(req);
  CO_ASSERT_TRUE(!ended.ok());
  EXPECT_EQ(ended.error().kind(), WeightsError::Kind::OperationEnded);
  EXPECT_EQ(ended.error().text(), "Model transfer cancelled by the operator");
}

CO_TEST(ConnectionBudget, OneWaitedForTheRestAllOrNothing) {
  ConnectionBudget b(4);
  co_await b.take_one();
  // One of four is taken, so a request for 4 fails and must not keep the 3 that were free: in_use
  // stays 1.
  EXPECT_FALSE(b.try_take(4));
  EXPECT_EQ(b.in_use(), 1u);
  EXPECT_TRUE(b.try_take(3));
  EXPECT_EQ(b.free(), 0u);
  struct Waiter {
    // The coroutine keeps references to the budget and the flag, so both must outlive it; the join
    // below ensures that.
    static awaitable<void> run(ConnectionBudget& b, std::atomic<bool>& got) {
      co_await b.take_one();
      got = true;
    }
  };
  std::atomic<bool> got{false};
  auto t = spawn("waiter", Waiter::run(b, got));
  co_await sleep_for(20ms);
  EXPECT_FALSE(got.load());
  // Two of the four come back and the waiter takes one of them, which leaves 4 - 2 + 1 = 3 in use.
  b.give_back(2);
  co_await t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(b.in_use(), 3u);
  // Giving back more than is in use stops at zero and does not create extra connections.
  b.give_back(10);
  EXPECT_EQ(b.in_use(), 0u);
  // A capacity of zero is raised to one; with none, a caller of take_one would wait forever.
  b.set_capacity(0);
  EXPECT_EQ(b.capacity(), 1u);
}
