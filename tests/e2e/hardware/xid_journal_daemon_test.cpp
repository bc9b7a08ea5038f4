// The Xid journal of a running daemon, seen from outside: the file beside the
// manifest, an Xid queued in the stand-in library, a restart within one boot, and a
// file left by another boot.
#include "monitor/xid_journal.hpp"

#include "support/gpu/fake_nvml.hpp"
#include "support/fixed_paths.hpp"
#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

// Runs the daemon on private folders and judges it mainly by the journal file it writes. A test
// calls start, polls the file with wait_journal and ends the process with stop. dir_ lasts for the
// whole test, so a second start finds the file the first one left, which is what the restart test
// relies on.
class XidJournalDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir();
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "lock");
    // The config folder is not created here: in the first test the daemon has to make it. The path
    // must stay next to GPUZ_MANIFEST_PATH below, since the journal's place follows from the
    // manifest's.
    journal_ = dir_ / "config" / "xid-journal.json";
  }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(dir_);
  }

  // Starts the daemon in namespaces of its own; `with_nvml` puts the stand-in
  // library on its search path.
  void start(bool with_nvml) {
    test::ProcessOptions opts;
    opts.own_netns = false;  // the wrapper makes the namespaces
    opts.env = {{"NODE_ID", "xid-e2e"},
                {"GPUZ_MANIFEST_PATH", (dir_ / "config" / "manifest.json").string()},
                {"GPUZ_IDENTITY_DIR", (dir_ / "identity").string()},
                {"GPUZ_MACHINE_ID_FILE", (dir_ / "machine-id").string()},
                {"GPUZ_RUNTIME_DIR", (dir_ / "run").string()},
                {"GPUZ_LOG", "info"}};
    if (with_nvml) opts.env["LD_LIBRARY_PATH"] = test::fake_nvml_dir();
    opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_HEALTH_BIND", "GPUZ_SELF_ENROLL_FILE", "DISCOVERY_ENABLED"};
    if (!with_nvml) opts.unset.push_back("LD_LIBRARY_PATH");
    test::FixedPaths paths{(dir_ / "state").string(), (dir_ / "lock").string(), false};
    daemon_ = std::make_unique<test::Daemon>(test::with_fixed_paths(paths, {test::worker_bin(), "run"}), opts);
  }

  void stop() {
    daemon_->signal(SIGTERM);
    // The process must be gone before the next start, or two daemons would write one journal. The
    // handle is dropped only afterwards because the failure message still reads its log.
    ASSERT_TRUE(daemon_->wait(60'000).has_value()) << daemon_->err();
    daemon_.reset();
  }

  std::string read_journal() const {
    // A file that does not exist yet reads as an empty string.
    std::ifstream in(journal_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Polls the journal file (for at most `limit`, which only a hung daemon reaches)
  // until `ok` holds for its content.
  bool wait_journal(const std::function<bool(const XidJournalState&)>& ok,
                    std::chrono::seconds limit = std::chrono::seconds(180)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto parsed = parse_persisted_journal(read_journal());
      // Content that does not parse counts as not ready, so polling may begin before the first
      // write.
      if (parsed && ok(*parsed)) return true;
      if (daemon_ && daemon_->wait(0)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fs::path dir_, journal_;
  std::unique_ptr<test::Daemon> daemon_;
};

// Counts the coverage spans of one GPU; an unknown UUID gives 0. In the restart test each daemon
// run adds one span, so the number tells which run has reached the file.
std::size_t segments(const XidJournalState& s, const std::string& uuid) {
  auto it = s.gpus.find(uuid);
  return it == s.gpus.end() ? 0 : it->second.coverage.size();
}

}  // namespace

TEST_F(XidJournalDaemon, WritesXidsBesideTheManifestAndKeepsThemAcrossARestart) {
  std::optional<std::string> boot = read_boot_id();
  ASSERT_TRUE(boot) << "this host has no readable boot id";
  test::FakeNvml nvml;
  nlohmann::json state = {{"gpus", {test::fake_gpu_json(0), test::fake_gpu_json(1)}}};
  nvml.write(state);

  start(true);
  // The first span shows that the GPU is being watched, so the event is queued only after this.
  ASSERT_TRUE(wait_journal([](const XidJournalState& s) { return segments(s, "GPU-fake-0") == 1; }))
      << daemon_->err();

  state["events"] = {{{"gpu", 0}, {"type", 8}, {"data", 79}}};
  nvml.write(state);
  // The data value 79 queued above is read back further down as the event's code.
  ASSERT_TRUE(wait_journal([](const XidJournalState& s) {
    auto it = s.gpus.find("GPU-fake-0");
    return it != s.gpus.end() && it->second.events.size() == 1;
  })) << daemon_->err();
  stop();

  // The stand-in delivers its queue again to a new process: empty it first.
  state.erase("events");
  nvml.write(state);
  start(true);
  // Two spans mean that the new run loaded the old journal and added to it; starting afresh would
  // give one.
  ASSERT_TRUE(wait_journal([](const XidJournalState& s) { return segments(s, "GPU-fake-0") == 2; }))
      << daemon_->err();
  auto s = parse_persisted_journal(read_journal());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->boot_id, boot);
  const GpuJournal& g0 = s->gpus.at("GPU-fake-0");
  // Exactly one event: the restart neither lost it nor stored it twice.
  ASSERT_EQ(g0.events.size(), 1u);
  EXPECT_EQ(g0.events[0].code, 79u);
  // The first run's span must end before the second's begins, so the time the daemon was down is
  // not claimed as covered.
  EXPECT_LE(g0.coverage[0].to, g0.coverage[1].from);
  EXPECT_EQ(segments(*s, "GPU-fake-1"), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(journal_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stop();
}

TEST_F(XidJournalDaemon, AJournalOfAnotherBootIsReplacedByAnEmptyOneOfThisBoot) {
  std::optional<std::string> boot = read_boot_id();
  ASSERT_TRUE(boot) << "this host has no readable boot id";
  // No daemon has run yet, so the test makes the folder itself.
  fs::create_directories(journal_.parent_path());
  {
    // The inner block closes the stream, so the whole text is on disk before the daemon starts.
    std::ofstream out(journal_);
    out << R"({"version":1,"bootId":"another-boot","gpus":{"GPU-old":{"events":[{"code":79,"at":1}],)"
           R"("coverage":[],"losses":[]}}})";
  }
  start(false);  // no management library at all
  ASSERT_TRUE(wait_journal([&](const XidJournalState& s) { return s.boot_id == boot; })) << daemon_->err();
  // The old GPU and its event must be gone, and with no library no new GPU is added, so the whole
  // text can be compared.
  EXPECT_EQ(read_journal(), R"({"version":1,"bootId":")" + *boot + R"(","gpus":{}})");
  // A node without the library is a normal case here and must not be logged as a listener failure.
  EXPECT_EQ(daemon_->err().find("could not start the Xid journal listener"), std::string::npos);
  stop();
}
