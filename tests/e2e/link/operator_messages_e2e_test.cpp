// What an operator reads when a setting or a command cannot work as given: each row
// runs the built executable with one such setting or command (in a network
// namespace and with a node lock of its own) and checks the lines it gives. A
// command ends with its status, the last of those lines last, and no sanitizer
// report.
#include "support/fixed_paths.hpp"
#include "support/process/daemon_end.hpp"
#include "support/process/process.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/build_paths.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <signal.h>

using namespace gpuz;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// How a row runs the executable.
enum class Run {
  Command,  // runs to its end
  Daemon,   // waits (for enrollment): the lines are awaited, then it is stopped
};

struct Row {
  const char* name;
  Run run;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // "{root}" is the row's temporary folder
  // Written before the run: path below the row's folder, text ("{root}" replaced).
  std::vector<std::pair<std::string, std::string>> files;
  int exit_code;  // a command's status
  // Lines that must each appear exactly once: every piece of a line on one line. A
  // command's last line is the last of them.
  std::vector<std::vector<std::string>> lines;
  // As a user who is not root (nobody).
  bool unprivileged = false;
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

std::string with_root(std::string s, const std::string& root) {
  for (auto at = s.find("{root}"); at != std::string::npos; at = s.find("{root}", at + root.size()))
    s.replace(at, 6, root);
  return s;
}

// An identity that loads for "enroll", which does not look into its PEM texts (a
// daemon would refuse them at its start).
const char* kEnrolledMeta =
    R"({"worker_id":"w-17","org_id":"o","role":"worker","not_after":"2099-01-01T00:00:00Z",)"
    R"("spki_pin":"pin","controller_url":"wss://10.1.2.3:8443/ws/worker"})";

std::vector<std::pair<std::string, std::string>> enrolled_identity() {
  return {{"identity/identity.json", kEnrolledMeta},
          {"identity/key.pem", "key"},
          {"identity/cert.pem", "cert"},
          {"identity/ca.pem", "ca"}};
}

const Row kRows[] = {
    {"UnusableControllerAddressesAreEachNamedOnceAMinuteBesideTheHandEnrollHint",
     Run::Daemon,
     {"run"},
     {{"GPUZ_CONTROLLER_URLS", "wss://ctl.example:99999, wss://controller.invalid:8443, wss://127.0.0.1:8443"},
      {"GPUZ_DISCOVERY_PORT", "48797"}},
     {},
     0,
     {{"WARN", "GPUZ_CONTROLLER_URLS entry cannot be parsed; it is skipped (expected wss://HOST:PORT)",
       "entry=wss://ctl.example:99999", "bad port in wss://ctl.example:99999"},
      {"WARN", "GPUZ_CONTROLLER_URLS entry could not be reached", "entry=wss://controller.invalid:8443",
       "cannot resolve controller.invalid"},
      {"WARN", "GPUZ_CONTROLLER_URLS entry could not be reached", "entry=wss://127.0.0.1:8443",
       "no discovery answer on UDP port 48797 within 5s"},
      {"INFO",
       "this node is not enrolled; to enroll it by hand, run as root: gpu-zorvane-worker enroll --controller "
       "wss://HOST:PORT --token-stdin (the enrollment token from the controller on standard input), then restart "
       "the daemon"}}},
    {"AnUnreadableIdentityNamesItsFolder",
     Run::Command,
     {"run"},
     {},
     {{"identity/identity.json", "{"}, {"identity/key.pem", "k"}, {"identity/cert.pem", "c"}, {"identity/ca.pem", "a"}},
     1,
     {{"ERROR", "the node identity cannot be read: repair the file the error names, or remove the identity folder",
       "path={root}/identity"},
      {"[worker] identity store: identity.json: "}}},
    {"ApplyWithoutAManifestNamesItsPath",
     Run::Command,
     {"apply"},
     {},
     {},
     1,
     {{"ERROR", "apply reads the node manifest, which cannot be read", "path={root}/manifest.json",
       "install-manifest --from FILE"},
      {"[worker] config: cannot read manifest {root}/manifest.json: No such file or directory \u2014 a plain worker "
       "node has no manifest and nothing to apply"}}},
    {"EnrollAsAUserWhoIsNotRootNamesThePathAndRoot",
     Run::Command,
     {"enroll", "--controller", "wss://10.1.2.3:8443", "--token", "gpuz-enr1.token"},
     {},
     {},
     1,
     {{"[worker] io: cannot write {root}/identity: Permission denied \u2014 enroll writes the node identity into "
       "{root}/identity and the installation id {root}/machine-id; it runs as root: sudo gpu-zorvane-worker enroll "
       "--controller wss://HOST:PORT --token-stdin"}},
     true},
    // The daemon as another user says what is off and that whatever else needs root
    // fails, the identity folder first (this one it cannot even enter).
    {"ADaemonAsAUserWhoIsNotRootSaysThatWhatNeedsRootFails",
     Run::Daemon,
     {"run"},
     {{"GPUZ_DISCOVERY_PORT", "48796"}},
     {},
     0,
     {{"WARN",
       "not running as root (euid != 0) \u2014 GPU clock/power control (NVML writes) and native LED locate are "
       "DISABLED, and whatever else needs root fails: the node's identity and state under /etc/gpu-zorvane, "
       "/var/lib/gpu-zorvane and /run/gpu-zorvane (unless settings move them to folders this user may write), the "
       "Docker engine (unless this user may use its socket) and a self-update. Run the worker as root."},
      {"INFO", "not enrolled; searching for a controller on the LAN"}},
     true},
    {"EnrollWithAnotherControllerOnAnEnrolledNodeChangesNothingAndFails",
     Run::Command,
     {"enroll", "--controller", "wss://10.9.9.9:8443", "--token", "gpuz-enr1.token"},
     {},
     enrolled_identity(),
     1,
     {{"INFO", "already enrolled; keeping the persisted identity"},
      {"[worker] config: this node is already enrolled with wss://10.1.2.3:8443/ws/worker (worker id w-17), not "
       "with wss://10.9.9.9:8443/ws/worker; nothing was changed. To enroll it anew: stop the daemon, remove the "
       "identity folder {root}/identity and run enroll again."}}},
    {"EnrollWithTheSameControllerOnAnEnrolledNodeSaysWhichItIs",
     Run::Command,
     {"enroll", "--controller", "https://10.1.2.3:8443/"},
     {},
     enrolled_identity(),
     0,
     {{"INFO", "already enrolled; keeping the persisted identity"},
      {"INFO", "this node is enrolled with that controller; nothing to do", "remove the identity folder",
       "controller=wss://10.1.2.3:8443/ws/worker", "worker_id=w-17", "identity_dir={root}/identity"}}},
};

class OperatorMessage : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(root_);
  }

  std::string root_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_P(OperatorMessage, GivesItsLinesOnce) {
  const Row& row = GetParam();
  for (const auto& [path, text] : row.files) {
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    std::ofstream(root_ + "/" + path) << with_root(text, root_);
  }
  // Node folders of its own: the command runs in a mount namespace with a fresh
  // node lock folder, configuration folder and default model cache.
  std::vector<std::string> args = {"unshare", "-m", "sh", "-c", test::cover_node_folders() + " && exec \"$@\"", "sh"};
  if (row.unprivileged) {
    for (const auto& a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) args.push_back(a);
  }
  args.push_back(test::worker_bin());
  for (const auto& a : row.args) args.push_back(a);
  test::ProcessOptions opts;
  opts.env = {{"GPUZ_IDENTITY_DIR", root_ + "/identity"},
              {"GPUZ_MACHINE_ID_FILE", root_ + "/machine-id"},
              {"GPUZ_MANIFEST_PATH", root_ + "/manifest.json"},
              {"GPUZ_RUNTIME_DIR", root_ + "/run"},
              {"GPUZ_LOG", "info"},
              {"HOME", root_}};  // the node id it makes up stays in the test's folder
  for (const auto& [k, v] : row.env) opts.env[k] = with_root(v, root_);
  opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_HEALTH_BIND", "GPUZ_WORKER_HEALTH_PORT", "DISCOVERY_ENABLED",
                "GPUZ_SELF_ENROLL_FILE"};
  for (const auto& [k, v] : row.env) std::erase(opts.unset, k);
  opts.timeout_seconds = 180;

  std::vector<std::vector<std::string>> lines;
  for (const auto& line : row.lines) {
    std::vector<std::string> pieces;
    for (const auto& p : line) pieces.push_back(with_root(p, root_));
    lines.push_back(std::move(pieces));
  }

  std::string err;
  if (row.run == Run::Command) {
    auto r = test::run_process(args, opts);
    EXPECT_TRUE(test::ended_as(r.exit_code, r.err, {row.exit_code, lines.back()}));
    err = r.err;
  } else {
    daemon_ = std::make_unique<test::Daemon>(args, opts);
    // Every line, and then a second pass of the wait: a line said once a minute is
    // not said again by then.
    auto said = [&] {
      for (const auto& l : lines)
        if (test::lines_with_all(daemon_->err(), l) == 0) return false;
      return test::lines_with_all(daemon_->err(), {"awaiting LAN enrollment"}) >= 2;
    };
    ASSERT_TRUE(test::wait_until([&] { return said() || daemon_->wait(0); }, std::chrono::seconds(180)))
        << daemon_->err();
    ASSERT_FALSE(daemon_->wait(0)) << daemon_->err();
    daemon_->signal(SIGKILL);
    (void)daemon_->wait(60'000);
    err = daemon_->err();
  }
  for (const auto& l : lines) EXPECT_EQ(test::lines_with_all(err, l), 1u) << ::testing::PrintToString(l) << "\n" << err;
}

INSTANTIATE_TEST_SUITE_P(Settings, OperatorMessage, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
