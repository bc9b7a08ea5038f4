/*
 * Checks weights verification against snapshots laid out on disk like a hub, with snapshot files
 * that link into blobs. A verification checks the manifest first, then accepts a current marker,
 * and otherwise goes through the files in manifest order, comparing size and then digest, and
 * writes a new marker on success. The marker sits beside the repository directory and records the
 * manifest with each file's size and time, so a changed file makes it stale. A full check ignores
 * the marker but still accepts digests taken on arrival. Progress callbacks also carry
 * cancellation into the hashing.
 */
#include "cache/weights/verify.hpp"

#include "support/standins/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::cache::weights;
namespace fs = std::filesystem;

namespace {

const std::string kRev = std::string(64, '0');

// A repository in a hub whose snapshot files link into blobs, and its manifest.
struct Snapshot {
  // The members build on one another, so their order counts: dir has to come first, and it is
  // destroyed last, after everything that lies in it.
  test::TempDir dir;
  fs::path hub = dir.path / "hub";
  fs::path repo = hub / "models--o--n";
  fs::path content = repo / "snapshots" / kRev;
  WeightsManifest manifest;

  // Adds the file on disk and its manifest entry together and renews total and root each time, so
  // the manifest is consistent after every call.
  void add(const std::string& rel, const std::string& data) {
    test::add_linked_file(repo, kRev, rel, data);
    manifest.files.push_back({rel, test::sha256_hex(data), data.size()});
    manifest.total_size += data.size();
    manifest.root_sha256 = manifest_root_sha256(manifest.files);
  }
  // Tests refer to these files by index: 0 is the 7-byte config, 1 the large file, 2 the empty
  // one. The large file has 3145745 bytes, three full blocks of 1 MiB and 17 bytes more, so a
  // cancellation can fall inside it.
  Snapshot() {
    add("config.json", "{\"a\":1}");
    add("w/model-00001.bin", std::string(3 * 1048576 + 17, 'x'));
    add("empty.txt", "");
  }
  // Takes the manifest as it stands at the call, so a test has to finish its changes to the
  // snapshot first.
  VerifyRequest request() const {
    VerifyRequest r;
    r.repo_dir = repo;
    r.content_dir = content;
    r.manifest = manifest;
    r.node_id = "node-a";
    r.progress_total = manifest.total_size;
    return r;
  }
};

// Sets access and modification time alike, and follows a link to its target. The ASSERT leaves
// only this helper, so a test goes on after a failure here.
void set_mtime_ns(const fs::path& p, long sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

}  // namespace

TEST(WeightsHashing, StreamsThroughProgressAndStopsWhenAsked) {
  test::TempDir dir;
  fs::path f = dir.path / "f";
  std::string data(2 * 1048576 + 5, 'q');
  test::write_text(f, data);
  std::vector<std::uint64_t> steps;
  auto digest = sha256_file_with_progress(f, [&](std::uint64_t n) -> Result<void, WeightsError> {
    steps.push_back(n);
    return {};
  });
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, test::sha256_hex(data));
  // 0 first, then 0 before each read and the block size after it.
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{0, 0, 1048576, 0, 1048576, 0, 5, 0}));

  test::write_text(dir.path / "empty", "");
  EXPECT_EQ(*sha256_file_with_progress(dir.path / "empty", [](std::uint64_t) -> Result<void, WeightsError> { return {}; }),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Cancelled in the middle of the file: after the first block.
  int calls = 0;
  auto cancelled = sha256_file_with_progress(f, [&](std::uint64_t n) -> Result<void, WeightsError> {
    // The first three calls report 0, 0 and 1048576; the fourth comes before the second read and
    // stops the hashing there.
    if (++calls > 3) return Err{WeightsError::cancelled()};
    return {};
  });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text(), "Model transfer cancelled by the operator");

  auto missing = sha256_file_with_progress(dir.path / "none", [](std::uint64_t) -> Result<void, WeightsError> { return {}; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + (dir.path / "none").string() + ": No such file or directory");
  // A directory can be opened for reading on Linux and fails only at the read, hence the different
  // verb in the message.
  auto is_dir = sha256_file_with_progress(dir.path, [](std::uint64_t) -> Result<void, WeightsError> { return {}; });
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().text(), "read " + dir.path.string() + ": Is a directory");
}

TEST(WeightsVerification, SecondRunTakesTheMarkerAndReadsNoContent) {
  Snapshot s;
  auto first = verify_weights_against_manifest(s.request());
  ASSERT_TRUE(first.ok()) << first.error().text();
  fs::path marker = s.hub / "models--o--n.gpuz.manifest.ok";
  ASSERT_TRUE(fs::exists(marker));
  // The marker is written under the temporary name first; nothing may remain there after a
  // success.
  EXPECT_FALSE(fs::exists(s.hub / "models--o--n.gpuz.manifest.ok.tmp"));
  std::string text = test::slurp(marker);
  EXPECT_EQ(text.rfind(R"({"version":2,"manifest":{"version":1,"files":[{"path":"config.json")", 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"node_id":"node-a","files":[{"path":"config.json","size":7,"mtime_ns":)"), std::string::npos);

  // The fast path: a cancellation flag that is set would stop any hashing at once.
  auto req = s.request();
  // Success under a set flag therefore proves that the marker was accepted and no file was hashed.
  req.cancelled = std::make_shared<std::atomic<bool>>(true);
  EXPECT_TRUE(verify_weights_against_manifest(req).ok());
  // The full check bypasses it.
  req.full_check = true;
  auto full = verify_weights_against_manifest(req);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), WeightsError::Kind::Cancelled);
  // The cancelled full check leaves the earlier marker in place and still valid.
  EXPECT_TRUE(marker_is_current(s.repo, s.content, s.manifest));
}

TEST(WeightsVerification, TouchedFileMakesTheMarkerStale) {
  Snapshot s;
  ASSERT_TRUE(verify_weights_against_manifest(s.request()).ok());
  // The recorded time is that of the blob the link leads to, so the blob is what has to be
  // touched.
  fs::path blob = fs::canonical(s.content / "config.json");
  set_mtime_ns(blob, 1700000000, 123);
  EXPECT_FALSE(marker_is_current(s.repo, s.content, s.manifest));
  // The bytes are unchanged, so the stale marker costs a new hashing and not a failure.
  auto again = verify_weights_against_manifest(s.request());
  ASSERT_TRUE(again.ok());
  // Rewritten with the new time.
  EXPECT_TRUE(marker_is_current(s.repo, s.content, s.manifest));
  auto marker = load_verification_marker(s.repo);
  ASSERT_TRUE(marker);
  // Seconds and nanoseconds are joined into one count, here 1700000000000000123, which needs 64
  // bits.
  EXPECT_EQ(marker->files[0].mtime_ns, 1700000000LL * 1000000000LL + 123);
}

// A digest taken as a file arrived speaks for it while the file keeps its device,
// inode, size and time: the full check then does not read it again. Each row
// changes the file's bytes behind the digest's back (same size, time put back) so
// that a reading of the file would tell.
TEST(WeightsVerification, DigestsTakenOnArrivalStandForUnchangedFiles) {
  const std::string rel = "w/model-00001.bin";
  struct Row {
    const char* what;
    bool right_digest;  // the arrived digest is the manifest's
    bool touched;       // the file's time moves after the digest was taken
    std::string expect;  // "" for success
  };
  const std::string mismatch = "file \"w/model-00001.bin\" content does not match its sha256";
  const std::vector<Row> rows = {
      {"unchanged file: the digest is taken, the file not read", true, false, ""},
      {"touched file: read again, and its bytes tell", true, true, mismatch},
      {"a digest that differs from the manifest fails the file", false, false, mismatch},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Snapshot s;
    const fs::path blob = fs::canonical(s.content / rel);
    // Fixes the time before the digest's facts are taken, so that the same value can be put back
    // after the bytes change.
    set_mtime_ns(blob, 1700000000, 5);
    const std::string sha = row.right_digest ? s.manifest.files[1].sha256 : std::string(64, 'a');
    // The digest passed in is recorded without being compared with the file, which is how the
    // third row can plant a wrong one.
    auto arrived = arrived_digest_of(s.content / rel, sha);
    ASSERT_TRUE(arrived);
    // The same length and the same inode: the first row passes only because the rewrite keeps
    // both. Reading the file would find the letter y and fail.
    test::write_text(blob, std::string(3 * 1048576 + 17, 'y'));
    // A difference of one nanosecond, 6 against 5, is enough to void the arrived digest.
    set_mtime_ns(blob, 1700000000, row.touched ? 6 : 5);
    auto req = s.request();
    req.full_check = true;
    req.arrived = {*arrived};
    auto r = verify_weights_against_manifest(req);
    if (row.expect.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), row.expect);
    }
  }
  // Only regular files have such facts.
  test::TempDir dir;
  EXPECT_FALSE(arrived_digest_of(dir.path, "x"));
  EXPECT_FALSE(arrived_digest_of(dir.path / "absent", "x"));
}

TEST(WeightsVerification, FailuresInManifestOrder) {
  struct Row {
    std::string name;
    std::function<void(Snapshot&)> change;
    WeightsError::Kind kind;
    std::string text;
  };
  // Most rows damage a single thing, and the manifest is rehashed where a file's digest is edited,
  // so the failure comes from the intended check. The replacement {"a":2} is 7 bytes long like the
  // original: it passes the size check and only the digest tells. The message names the file that
  // comes first in the manifest.
  const std::vector<Row> rows = {
      {"missing file before a wrong one",
       [](Snapshot& s) {
         // Both the first and the last file are bad here; the missing one is reported because it
         // stands earlier in the manifest.
         fs::remove(s.content / "config.json");
         test::write_text(fs::canonical(s.content / "empty.txt"), "now not empty");
       },
       WeightsError::Kind::Mismatch, "missing file \"config.json\""},
      {"dangling link counts as missing",
       [](Snapshot& s) { fs::remove(fs::canonical(s.content / "w/model-00001.bin")); },
       WeightsError::Kind::Mismatch, "missing file \"w/model-00001.bin\""},
      {"size differs",
       [](Snapshot& s) { test::write_text(fs::canonical(s.content / "config.json"), "{}"); },
       WeightsError::Kind::Mismatch, "file \"config.json\" has 2 bytes, the manifest declares 7"},
      {"content differs",
       [](Snapshot& s) { test::write_text(fs::canonical(s.content / "config.json"), "{\"a\":2}"); },
       WeightsError::Kind::Mismatch, "file \"config.json\" content does not match its sha256"},
      {"upper-case digest never matches",
       [](Snapshot& s) {
         auto& d = s.manifest.files[0].sha256;
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // Without a new root the manifest would be refused as inconsistent before any file was
         // looked at.
         s.manifest.root_sha256 = manifest_root_sha256(s.manifest.files);
       },
       WeightsError::Kind::Mismatch, "file \"config.json\" content does not match its sha256"},
      {"inconsistent manifest",
       [](Snapshot& s) { s.manifest.total_size += 1; },
       WeightsError::Kind::InvalidInput,
       "the weights manifest is inconsistent (root hash mismatch) \u2014 re-import the model through Models -> Import"},
      {"path refused first",
       [](Snapshot& s) {
         s.manifest.files[2].path = "../x";
         // The root is wrong as well, so the path error in the result shows that paths are checked
         // before consistency.
         s.manifest.root_sha256 = "bad";
       },
       WeightsError::Kind::InvalidInput, "invalid weights manifest file path: expected a canonical relative path"},
  };
  for (const auto& row : rows) {
    // 0 stands for the direct call without tasks; 1 and 4 run the asynchronous form, which has to
    // give the same error.
    for (unsigned parallel : {0u, 1u, 4u}) {
      // Each run gets a snapshot of its own, because the change damages files and manifest for
      // good.
      Snapshot s;
      row.change(s);
      auto req = s.request();
      auto r = parallel == 0 ? verify_weights_against_manifest(req) : block_on(verify_weights(req, parallel));
      ASSERT_FALSE(r.ok()) << row.name << " parallel " << parallel;
      EXPECT_EQ(r.error().kind(), row.kind) << row.name;
      EXPECT_EQ(r.error().text(), row.text) << row.name << " parallel " << parallel;
      // A failed verification must leave no marker, or the next run would take the fast path.
      EXPECT_FALSE(fs::exists(s.hub / "models--o--n.gpuz.manifest.ok")) << row.name;
    }
  }
}

TEST(WeightsVerification, ParallelRunGivesTheFirstFailureAndWritesTheMarker) {
  Snapshot s;
  // Twelve files of 300000 to 300011 bytes, each with its own letter, join the three of the
  // fixture, so four workers have enough to overlap.
  for (int i = 0; i < 12; ++i) s.add(fmt::format("part-{:02}.bin", i), std::string(300000 + i, static_cast<char>('a' + i)));
  auto ok = block_on(verify_weights(s.request(), 4));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_TRUE(marker_is_current(s.repo, s.content, s.manifest));
  // Two wrong files: the earlier one in manifest order is reported every time.
  test::write_text(fs::canonical(s.content / "part-09.bin"), std::string(300009, 'z'));
  // The sizes 300009 and 300004 stay as declared, so both files fail only by digest, after being
  // read in full.
  test::write_text(fs::canonical(s.content / "part-04.bin"), std::string(300004, 'z'));
  // Which worker finishes first can vary between runs, so several rounds are needed to show that
  // the reported file does not depend on it.
  for (int round = 0; round < 5; ++round) {
    auto req = s.request();
    req.full_check = true;
    auto r = block_on(verify_weights(req, 4));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "file \"part-04.bin\" content does not match its sha256");
  }
}

TEST(WeightsVerification, ReportsProgressAndCancelsMidFile) {
  Snapshot s;
  auto [tx, rx] = OutboundQueue::make(64);
  Clock::time_point t = Clock::now();
  // The clock refers to t by reference, so t has to outlive the reporter. Each reading moves it on
  // by 700 ms.
  auto reporter = gpuz::new_activity_progress("node-a", tx, "op-1", "model", "o/n", [&t] {
    t += std::chrono::milliseconds(700);  // every reading is later: the throttle lets updates through
    return t;
  });
  auto req = s.request();
  req.reporter = reporter;
  ASSERT_TRUE(verify_weights_against_manifest(req).ok());
  // Nothing is received while the verification runs, so the updates wait in the queue until they
  // are drained here.
  std::size_t events = rx.size();
  EXPECT_GT(events, 0u);
  std::optional<WsMessage> last;
  while (rx.size() > 0) last = block_on(rx.receive());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload["activity"]["detail"], "verifying weights");
  EXPECT_EQ(last->payload["activity"]["totalBytes"], s.manifest.total_size);

  // The flag set while the big file is being hashed.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  req = s.request();
  req.cancelled = flag;
  req.full_check = true;
  std::uint64_t seen = 0;
  auto big = s.content / "w/model-00001.bin";
  auto r = sha256_file_with_progress(big, [&](std::uint64_t n) -> Result<void, WeightsError> {
    // The first two calls add 0 and the third adds 1048576, which sets the flag. The report in
    // that same call then returns the cancellation, so no second block is counted.
    seen += n;
    if (seen >= 1048576) flag->store(true);
    return report_verify_progress(req, n);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), WeightsError::Kind::Cancelled);
  EXPECT_EQ(seen, 1048576u);
}

TEST(WeightsVerification, ReadOnlyHubOnlyLogsTheMarkerFailure) {
  Snapshot s;
  // The marker's temporary name is taken by a directory: the write fails the way
  // a read-only hub makes it fail, also for root.
  fs::create_directories(s.hub / "models--o--n.gpuz.manifest.ok.tmp");
  test::LogCapture logs;
  // The files were verified, so the result stays a success; without a marker, the next run has to
  // hash again.
  auto r = verify_weights_against_manifest(s.request());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(logs.count({"could not write the manifest verification marker: write manifest verification marker: "}), 1u)
      << logs.text();
  EXPECT_EQ(logs.count({"verified 3 files (", "bytes) against manifest " + s.manifest.root_sha256.substr(0, 12)}), 1u)
      << logs.text();
  EXPECT_FALSE(fs::exists(s.hub / "models--o--n.gpuz.manifest.ok"));
}

TEST(VerificationMarker, AcceptanceRules) {
  struct Row {
    std::string name;
    std::function<void(VerificationMarker&, WeightsManifest&, Snapshot&)> change;
  };
  // Renews the root after an edit, so that a row is refused for its own reason and not for an
  // inconsistent manifest.
  auto rehash = [](WeightsManifest& m) { m.root_sha256 = manifest_root_sha256(m.files); };
  const std::vector<Row> rows = {
      {"marker version 1", [](VerificationMarker& k, WeightsManifest&, Snapshot&) { k.version = 1; }},
      {"marker version 3", [](VerificationMarker& k, WeightsManifest&, Snapshot&) { k.version = 3; }},
      {"manifest differs in one sha256",
       [&](VerificationMarker& k, WeightsManifest&, Snapshot&) {
         // Swaps the first digit for one that is sure to differ, whatever the digest begins with.
         k.manifest.files[1].sha256[0] = k.manifest.files[1].sha256[0] == 'a' ? 'b' : 'a';
         rehash(k.manifest);
       }},
      {"other root", [](VerificationMarker& k, WeightsManifest&, Snapshot&) { k.manifest.root_sha256 = std::string(64, 'f'); }},
      {"manifest version 2",
       [](VerificationMarker& k, WeightsManifest& m, Snapshot&) { k.manifest.version = m.version = 2; }},
      {"upper-case sha256",
       [&](VerificationMarker& k, WeightsManifest& m, Snapshot&) {
         for (auto& c : m.files[0].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         rehash(m);
         // The marker receives the same edited manifest, so the two compare equal and only the
         // form of the digest is left to object to.
         k.manifest = m;
       }},
      {"repeated path",
       [&](VerificationMarker& k, WeightsManifest& m, Snapshot&) {
         // The entry is repeated in the manifest, the total, the root and the marker's own list,
         // so that only the duplicate path remains as a reason to refuse.
         m.files.push_back(m.files[0]);
         m.total_size += m.files[0].size;
         rehash(m);
         k.manifest = m;
         k.files.push_back(k.files[0]);
       }},
      {"fewer marker files", [](VerificationMarker& k, WeightsManifest&, Snapshot&) { k.files.pop_back(); }},
      {"recorded size differs", [](VerificationMarker& k, WeightsManifest&, Snapshot&) { k.files[0].size += 1; }},
      {"recorded time differs", [](VerificationMarker& k, WeightsManifest&, Snapshot&) { k.files[2].mtime_ns += 1; }},
      {"file now missing",
       [](VerificationMarker&, WeightsManifest&, Snapshot& s) { fs::remove(s.content / "empty.txt"); }},
  };
  for (const auto& row : rows) {
    // A new snapshot for each row, since the last one deletes a file.
    Snapshot s;
    ASSERT_TRUE(write_verification_marker(s.repo, s.manifest, s.content, "other-node").ok());
    auto marker = load_verification_marker(s.repo);
    ASSERT_TRUE(marker);
    // Untouched, the marker of another node is accepted.
    ASSERT_TRUE(marker_matches_manifest(*marker, s.manifest, s.content)) << row.name;
    // Each row works on copies of the marker and the manifest, which had matched just before, so
    // the refusal below comes from the row's change.
    WeightsManifest m = s.manifest;
    row.change(*marker, m, s);
    EXPECT_FALSE(marker_matches_manifest(*marker, m, s.content)) << row.name;
  }
  // An empty consistent manifest verifies and writes a marker that is never accepted.
  Snapshot s;
  WeightsManifest empty;
  empty.root_sha256 = manifest_root_sha256({});
  VerifyRequest req = s.request();
  // The content directory still holds the three files, but a manifest that lists none gives
  // nothing to compare.
  req.manifest = empty;
  ASSERT_TRUE(verify_weights_against_manifest(req).ok());
  EXPECT_TRUE(load_verification_marker(s.repo).has_value());
  EXPECT_FALSE(marker_is_current(s.repo, s.content, empty));
}

TEST(VerificationMarker, UnreadableMarkersCountAsAbsent) {
  Snapshot s;
  fs::path marker = s.hub / "models--o--n.gpuz.manifest.ok";
  // Covers text that is empty, cut off, of the wrong type, short of fields and with a repeated
  // key; each reads as no marker, not as an error.
  const std::string rows[] = {"", "{", "[]", R"({"version":2})", "{\"version\":2,\"version\":2}"};
  for (const auto& text : rows) {
    test::write_text(marker, text);
    EXPECT_FALSE(load_verification_marker(s.repo).has_value()) << text;
  }
  fs::remove(marker);
  // Opening a FIFO for reading waits for a writer, so a loader that did not guard against other
  // file types would hang here.
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);  // would block a plain read
  EXPECT_FALSE(load_verification_marker(s.repo).has_value());
  remove_verification_marker(s.repo);
  EXPECT_FALSE(fs::exists(marker));
  remove_verification_marker(s.repo);  // absent: ignored
  // With a trailing slash the path's last component is empty, and a name built from it would put
  // the marker inside the repository instead of beside it.
  EXPECT_EQ(verification_marker_path(s.repo.string() + "/"), marker);
}

TEST(VerificationMarker, FileFacts) {
  test::TempDir dir;
  test::write_text(dir.path / "f", "abc");
  set_mtime_ns(dir.path / "f", 5, 7);
  auto facts = stat_regular_file(dir.path / "f");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->size, 3u);
  // 5 s and 7 ns give 5 * 1000000000 + 7.
  EXPECT_EQ(facts->mtime_ns, 5000000007);
  set_mtime_ns(dir.path / "f", -5, 0);
  // A time before 1970 is recorded as 0, not as a negative number.
  EXPECT_EQ(stat_regular_file(dir.path / "f")->mtime_ns, 0);
  EXPECT_FALSE(stat_regular_file(dir.path));
  EXPECT_FALSE(stat_regular_file(dir.path / "none"));
}

// The writer and the reader of a marker keep to one file limit: a snapshot of
// exactly as many files as a manifest may list gets a marker that is read back and
// proves it (each file found by its path: a walk of the marker per file would not
// end in a test's time); one file more and the writer refuses, naming the limit,
// where a reader would refuse such a marker too.
TEST(VerificationMarker, WriterAndReaderKeepToOneFileLimit) {
  test::TempDir dir;
  const fs::path repo = dir.path / "hub" / "models--o--many";
  const fs::path content = repo / "snapshots" / kRev;
  fs::create_directories(content);
  // One file more than the limit, so that the entry past it is also a real file. The names have to
  // be those the manifest lists below, f000000 to f100000.
  test::write_empty_files(content, 0, kManifestMaxFiles + 1);
  const std::string empty_sha = test::sha256_hex("");
  WeightsManifest at_limit;
  // The sizes are all 0, so the untouched total is already right.
  for (std::size_t i = 0; i < kManifestMaxFiles; ++i) at_limit.files.push_back({fmt::format("f{:06}", i), empty_sha, 0});
  at_limit.root_sha256 = manifest_root_sha256(at_limit.files);
  ASSERT_TRUE(write_verification_marker(repo, at_limit, content, "node-a").ok());
  auto marker = load_verification_marker(repo);
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker_matches_manifest(*marker, at_limit, content));
  // What the import reckons before hashing covers the marker written, and closely.
  const auto written = fs::file_size(verification_marker_path(repo));
  const auto bound = verification_marker_size_bound(at_limit.files, "node-a");
  EXPECT_GE(bound, written);
  // The estimate may exceed the written marker by 64 bytes at most, over 100000 entries.
  EXPECT_LE(bound, written + 64);

  WeightsManifest past = at_limit;
  past.files.push_back({fmt::format("f{:06}", kManifestMaxFiles), empty_sha, 0});
  past.root_sha256 = manifest_root_sha256(past.files);
  auto refused = write_verification_marker(repo, past, content, "node-a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "cannot record the verification: 100001 files exceed the limit of 100000 files per model");
  // The marker that stands is still the one of the smaller list.
  EXPECT_EQ(fs::file_size(verification_marker_path(repo)), written);
  // The marker the writer would have written for the longer list proves nothing.
  marker->manifest = past;
  const auto facts = stat_regular_file(content / past.files.back().path);
  ASSERT_TRUE(facts);
  // With the true size and time recorded, the extra entry is correct in itself, which leaves the
  // file limit as the reason for the refusal.
  marker->files.push_back({past.files.back().path, 0, facts->mtime_ns});
  EXPECT_FALSE(marker_matches_manifest(*marker, past, content));
}
