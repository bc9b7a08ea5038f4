/*
 * Checks how a worker finds, verifies and stages its benchmark harness, using small text files
 * signed with a key made for the test. Most tests take the fixture's request, point its sources at
 * files that harness() wrote and signed, run obtain(), and let staged_bytes() turn the result into
 * one string to compare. The later tests call the staging step and the environment reader
 * directly. Together they pin an order: no key means no work, then one source is chosen, its
 * signature and build are checked, and only then does a copy appear under its final name.
 */
#include "benchmark/harness.hpp"

#include "support/controller/release_fixtures.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace gpuz;
using namespace gpuz::benchmark;
namespace fs = std::filesystem;

namespace {

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
// The three build ids share one commit, so only the digits in front make a build older or newer:
// 20260101000000 comes before 20260315120000, and 20261201000000 after it.
const std::string kOwnBuild = "20260315120000-" + kCommit;
const std::string kOlderBuild = "20260101000000-" + kCommit;
const std::string kNewerBuild = "20261201000000-" + kCommit;

class BenchHarness : public ::testing::Test {
 protected:
  // key_ reads keys_.path, so keys_ has to stay declared ahead of key_: members are built in the
  // order of their declaration.
  BenchHarness() : key_(keys_.path) {}

  // A harness file `name` in `dir` holding `bytes`, signed as `artifact@build`.
  fs::path harness(const fs::path& dir, const std::string& name, const std::string& bytes,
                   const std::string& build = kOwnBuild, const std::string& artifact = "gpu-zorvane-bench") {
    fs::create_directories(dir);
    const fs::path p = dir / name;
    EXPECT_TRUE(write_file_atomic(p, bytes, 0755));
    // The signature lands beside the file under its name plus .minisig, where tests read, move or
    // delete it.
    key_.sign(p, artifact, build);
    return p;
  }

  // The baseline finds nothing: no operator's path, an install directory that is not created and
  // no release endpoint. Each test adds just the sources it is about.
  HarnessRequest request() const {
    HarnessRequest r;
    r.signing_key = key_.public_key();
    r.own_build = kOwnBuild;
    r.sources.install_dir = tmp_.path / "no-install-dir";
    r.sources.stage_dirs = {stage_dir()};
    return r;
  }
  fs::path stage_dir() const { return tmp_.path / "stage"; }

  static Result<fs::path, std::string> obtain(const HarnessRequest& r) {
    // The coroutine reaches r through the closure, which is a temporary. block_on finishes the
    // coroutine within this expression, so the closure outlives it.
    return block_on([&]() -> awaitable<Result<fs::path, std::string>> { co_return co_await obtain_bench_harness(r); }());
  }

  // The staged file's bytes, after checking it is a private executable in the stage directory.
  static std::string staged_bytes(const Result<fs::path, std::string>& r, const fs::path& dir) {
    // A failure becomes text with a prefix, so a table needs one expected string for both
    // outcomes. The directory is not compared then.
    if (!r) return "error: " + r.error();
    EXPECT_EQ(r->parent_path(), dir);
    EXPECT_TRUE(r->filename().string().starts_with("gpu-zorvane-bench.verified.")) << *r;
    EXPECT_EQ(test::mode_of(*r), 0700u);
    return test::slurp(*r);
  }

  test::TempDir keys_;
  test::TempDir tmp_;
  test::MinisignKey key_;
};

}  // namespace

// Every harness holds different bytes, so the bytes that come back tell which source won. Rows
// that test precedence offer the losing source as well.
TEST_F(BenchHarness, TakesTheFirstSourceThatApplies) {
  const fs::path bin_dir = tmp_.path / "bin";
  const fs::path install = tmp_.path / "install";
  harness(bin_dir, "my-bench", "operator's harness");
  harness(install, "gpu-zorvane-bench-1.0", "release 1.0");
  harness(install, "gpu-zorvane-bench-2.0", "release 2.0");
  // Signature files are never the harness, though this one sorts last.
  harness(install, "gpu-zorvane-bench-3.0.minisig", "not a harness");
  // By sorting alone the 9.0 entry would win here, since it comes after the bare name. The exact
  // name must be tried before the sorted search.
  const fs::path exact_dir = tmp_.path / "exact";
  harness(exact_dir, "gpu-zorvane-bench", "exact entry");
  harness(exact_dir, "gpu-zorvane-bench-9.0", "release 9.0");
  // The lambda runs at once: the signature has to be made from a file on disk before the server
  // can hand out the same bytes and their signature.
  test::ReleaseEndpoint endpoint([&] {
    const std::string bytes = "downloaded harness";
    const fs::path p = harness(tmp_.path / "rel", "gpu-zorvane-bench", bytes);
    return std::map<std::string, std::string>{{"/api/releases/gpu-zorvane-bench", bytes},
                                              {"/api/releases/gpu-zorvane-bench.minisig", test::slurp(p.string() + ".minisig")}};
  }());

  struct Case {
    const char* name;
    std::function<void(HarnessRequest&)> setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the operator's path over an installation", [&](HarnessRequest& r) {
         r.sources.bin = bin_dir / "my-bench";
         r.sources.install_dir = install;
       }, "operator's harness"},
      {"the versioned entry that sorts last", [&](HarnessRequest& r) { r.sources.install_dir = install; },
       "release 2.0"},
      {"the exact entry over versioned ones", [&](HarnessRequest& r) { r.sources.install_dir = exact_dir; },
       "exact entry"},
      {"the release endpoint when nothing is installed", [&](HarnessRequest& r) {
         r.release_base = endpoint.base();
         r.fetcher = endpoint.fetcher();
       }, "downloaded harness"},
      {"no release endpoint", [](HarnessRequest&) {},
       "error: no controller release endpoint to fetch gpu-zorvane-bench from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessRequest r = request();
    c.setup(r);
    EXPECT_EQ(staged_bytes(obtain(r), stage_dir()), c.expected);
  }
  // One row alone is given the endpoint, so exactly one download is expected: the harness first,
  // then its signature.
  EXPECT_EQ(endpoint.requests(), (std::vector<std::string>{"/api/releases/gpu-zorvane-bench",
                                                           "/api/releases/gpu-zorvane-bench.minisig"}));
}

// The signature binds three things, each broken in its own row: the bytes, the artifact name and
// the build. A build equal to or newer than the worker's passes; an older one is refused even
// though its signature is valid.
TEST_F(BenchHarness, RefusesWhatIsNotSignedForThisBuildAndArtifact) {
  const fs::path dir = tmp_.path / "src";
  const std::string downgrade =
      "error: downgrade refused: the controller serves gpu-zorvane-bench build " + kOlderBuild +
      ", older than this worker (build " + kOwnBuild +
      ") — the controller runs an older release than its workers (rolled back?). A worker never runs an older "
      "bench: reinstall this worker from the controller's release, or move the controller back up to the "
      "worker's release";
  // This signature comes from the same key and names the right artifact and build, so the bytes
  // are the only thing that can fail to match.
  const fs::path other_sig = tmp_.path / "foreign.minisig";
  harness(tmp_.path, "other", "other bytes");
  fs::rename(tmp_.path / "other.minisig", other_sig);

  struct Case {
    const char* name;
    fs::path bin;
    std::optional<fs::path> sig;
    std::string expected;
  };
  // The files are written while this table is built, all into one directory, so each row needs a
  // file name of its own.
  const std::vector<Case> cases = {
      {"a newer build", harness(dir, "newer", "newer", kNewerBuild), std::nullopt, "newer"},
      {"the same build", harness(dir, "same", "same", kOwnBuild), std::nullopt, "same"},
      {"an older build", harness(dir, "older", "older", kOlderBuild), std::nullopt, downgrade},
      {"signed as the worker", harness(dir, "worker", "w", kOwnBuild, "gpu-zorvane-worker"), std::nullopt,
       "error: bench signature verification failed: signature is for gpu-zorvane-worker, not gpu-zorvane-bench"},
      {"a signature of other bytes", harness(dir, "mismatch", "m"), other_sig,
       "error: bench signature verification failed: signature verification failed"},
      {"no signature beside it", [&] {
         // Signed first and then stripped of its signature, so the absent file is the only
         // difference from a row that passes.
         fs::path p = harness(dir, "unsigned", "u");
         fs::remove(p.string() + ".minisig");
         return p;
       }(), std::nullopt,
       "error: bench signature " + (dir / "unsigned").string() +
           ".minisig missing (fail-closed): No such file or directory"},
      {"the named signature missing", harness(dir, "named", "n"), tmp_.path / "absent.minisig",
       "error: cannot read signature " + (tmp_.path / "absent.minisig").string() + ": No such file or directory"},
      {"the harness missing", dir / "absent", std::nullopt,
       "error: cannot read " + (dir / "absent").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessRequest r = request();
    r.sources.bin = c.bin;
    r.sources.signature = c.sig;
    EXPECT_EQ(staged_bytes(obtain(r), stage_dir()), c.expected);
  }
  // Only the two harnesses that passed left a copy: a refused one, copied while its
  // signature was checked, was never given a name.
  std::size_t staged = 0;
  // All rows share one stage directory, so what is left in it at the end is the sum of their
  // effects. The passing rows have created it by now.
  for (const auto& e : fs::directory_iterator(stage_dir())) {
    EXPECT_TRUE(e.path().filename().string().starts_with("gpu-zorvane-bench.verified.")) << e.path();
    ++staged;
  }
  EXPECT_EQ(staged, 2u);
}

TEST_F(BenchHarness, AFifoAsTheHarnessIsRefusedAtOnce) {
  // Opening a FIFO for reading would wait for a writer that never comes.
  const fs::path fifo = tmp_.path / "fifo";
  // No process opens the other end, so a blocking open in the code under test would hang here
  // instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  HarnessRequest r = request();
  r.sources.bin = fifo;
  EXPECT_EQ(staged_bytes(obtain(r), stage_dir()), "error: cannot read " + fifo.string() + ": not a regular file");
  // The same for a signature that is a FIFO.
  r.sources.bin = harness(tmp_.path, "h", "h");
  // h has a valid signature beside it. The refusal shows that a named signature replaces that one,
  // with no fallback to it.
  r.sources.signature = fifo;
  EXPECT_EQ(staged_bytes(obtain(r), stage_dir()),
            "error: cannot read signature " + fifo.string() + ": not a regular file");
}

// The byte position counts from zero: "untrusted comment: " fills positions 0 to 18, so the stray
// 0xff sits at 19.
TEST_F(BenchHarness, ADownloadedSignatureMustBeUtf8) {
  test::ReleaseEndpoint endpoint({{"/api/releases/gpu-zorvane-bench", "bytes"},
                                  {"/api/releases/gpu-zorvane-bench.minisig", "untrusted comment: \xff\n"}});
  HarnessRequest r = request();
  r.release_base = endpoint.base();
  r.fetcher = endpoint.fetcher();
  EXPECT_EQ(staged_bytes(obtain(r), stage_dir()), "error: signature not UTF-8: invalid utf-8 sequence at byte 19");
}

// An endpoint is offered so that a fetch would have somewhere to go. Counting connections as well
// as requests also catches one opened before the key is looked at.
TEST_F(BenchHarness, WithoutAKeyNothingIsReadFetchedOrStaged) {
  test::ReleaseEndpoint endpoint({});
  HarnessRequest r = request();
  r.signing_key.reset();
  r.release_base = endpoint.base();
  r.fetcher = endpoint.fetcher();
  EXPECT_EQ(staged_bytes(obtain(r), stage_dir()),
            "error: bench execution refused: no signing key embedded (fail-closed)");
  EXPECT_EQ(endpoint.connections(), 0);
  EXPECT_TRUE(endpoint.requests().empty());
  EXPECT_FALSE(fs::exists(stage_dir()));
}

TEST_F(BenchHarness, StagingFallsBackToTheNextDirectoryAndKeepsTheLastReason) {
  const fs::path file = tmp_.path / "plain-file";
  ASSERT_TRUE(write_file_atomic(file, "x"));
  const fs::path below_file = file / "stage";         // cannot be created
  // Clearing permission bits would not stop a test run as root, whereas /proc refuses new files
  // from root too. The error is "No such file or directory" although the directory exists.
  const fs::path no_files = "/proc";                    // exists, takes no new file
  const fs::path good = tmp_.path / "deep" / "stage";  // created with its parents
  const std::string cannot_create = "cannot create " + below_file.string() + ": Not a directory";
  const std::string cannot_stage = "cannot stage bench binary in /proc: No such file or directory";

  struct Case {
    std::vector<fs::path> dirs;
    std::string expected;
  };
  // The two failing directories appear in both orders, which shows that the reported reason is
  // that of the last one tried and not of the first.
  for (const auto& c : std::vector<Case>{
           {{below_file, no_files, good}, "verified"},
           {{below_file, no_files}, "error: " + cannot_stage},
           {{no_files, below_file}, "error: " + cannot_create},
           {{}, "error: no stage dir candidate"},
       }) {
    auto r = stage_verified_harness("verified", c.dirs, 1234);
    EXPECT_EQ(staged_bytes(r, good), c.expected);
  }
}

TEST_F(BenchHarness, StagingsInTheSameMillisecondGetFilesOfTheirOwn) {
  // The second harness is shorter, 4096 bytes against 65536, and uses another letter, so a shared
  // file would spoil at least one of the two comparisons below.
  const std::string first(1 << 16, 'a');
  const std::string second(1 << 12, 'b');
  auto a = stage_verified_harness(first, {stage_dir()}, 1700000000000);
  auto b = stage_verified_harness(second, {stage_dir()}, 1700000000000);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(staged_bytes(a, stage_dir()), first);
  EXPECT_EQ(staged_bytes(b, stage_dir()), second);
  EXPECT_TRUE(a->filename().string().starts_with(fmt::format("gpu-zorvane-bench.verified.1700000000000-{}-", ::getpid())));
}

TEST_F(BenchHarness, ANameAlreadyTakenIsNeverWrittenThrough) {
  // Whatever sits under the next names (a file, a link to a file elsewhere) stays
  // as it is; the copy goes under a free name.
  const fs::path victim = tmp_.path / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "precious"));
  fs::create_directories(stage_dir());
  // The probe reveals the number at the end of a staged name. The later call passes the same time,
  // 5, in the same process, so its names share the prefix.
  auto probe = stage_verified_harness("probe", {stage_dir()}, 5);
  ASSERT_TRUE(probe);
  const std::string name = probe->filename().string();
  // If the probe's name ends in -7, n is 7 and base ends in the dash before it; the link then
  // takes 8 and the plain file 9.
  const auto n = std::stoull(name.substr(name.rfind('-') + 1));
  const fs::path base = stage_dir() / name.substr(0, name.rfind('-') + 1);
  fs::create_symlink(victim, base.string() + std::to_string(n + 1));
  ASSERT_TRUE(write_file_atomic(base.string() + std::to_string(n + 2), "other run"));
  auto r = stage_verified_harness("fresh", {stage_dir()}, 5);
  EXPECT_EQ(staged_bytes(r, stage_dir()), "fresh");
  EXPECT_EQ(test::slurp(victim), "precious");
  EXPECT_EQ(test::slurp(base.string() + std::to_string(n + 2)), "other run");
}

TEST(BenchHarnessSettings, ReadFromTheEnvironment) {
  test::EnvGuard env;
  // Values inherited from the shell that runs the tests would otherwise hide the defaults.
  for (const char* v : {"GPUZ_BENCH_BIN", "GPUZ_BENCH_SIG", "GPUZ_BENCH_DIR", "GPUZ_BENCH_EXEC_DIR"}) env.unset(v);
  auto s = harness_sources_from_env("/run/gz");
  EXPECT_FALSE(s.bin);
  EXPECT_FALSE(s.signature);
  EXPECT_EQ(s.install_dir, "/usr/local/lib/gpu-zorvane");
  // By default the caller's runtime directory is the second candidate, after the fixed one. A set
  // GPUZ_BENCH_EXEC_DIR replaces both, as the last check shows.
  EXPECT_EQ(s.stage_dirs, (std::vector<fs::path>{"/var/lib/gpu-zorvane", "/run/gz"}));

  env.set("GPUZ_BENCH_BIN", "");
  env.set("GPUZ_BENCH_SIG", "/s/\xff.minisig");
  env.set("GPUZ_BENCH_DIR", "/opt/bench");
  env.set("GPUZ_BENCH_EXEC_DIR", "/srv/exec");
  s = harness_sources_from_env("/run/gz");
  EXPECT_FALSE(s.bin);        // empty counts as unset
  EXPECT_FALSE(s.signature);  // not UTF-8 counts as unset
  EXPECT_EQ(s.install_dir, "/opt/bench");
  EXPECT_EQ(s.stage_dirs, (std::vector<fs::path>{"/srv/exec"}));
}
