// "gpu-zorvane-worker enroll" driven from outside, as an operator runs it, against
// the test controller. The worker runs in the controller's network namespace.
#include "support/log_capture.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/controller/test_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

using namespace gpuz;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

class EnrollFromOutside : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  void TearDown() override { fs::remove_all(root_); }

  std::string identity() const { return root_ + "/identity"; }

  // Runs a shell command line in the controller's namespace with the worker at
  // "$WORKER", the identity directory and installation id file under the test's
  // temporary directory unless `env` names them.
  test::ProcessResult run(const test::TestController& ctl, const std::string& script,
                          std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = ctl.netns_prefix();
    EXPECT_FALSE(args.empty()) << "the controller must have a namespace of its own";
    for (const auto& a : {std::string("sh"), std::string("-c"), script}) args.push_back(a);
    test::ProcessOptions opts;
    opts.own_netns = false;  // already in the controller's namespace
    opts.timeout_seconds = 60;
    opts.env = std::move(env);
    opts.env["WORKER"] = test::worker_bin();
    opts.env["CONTROLLER"] = ctl.address();
    // A test may give its own identity folder (an empty one included).
    opts.env.emplace("GPUZ_IDENTITY_DIR", identity());
    opts.env.emplace("GPUZ_MACHINE_ID_FILE", root_ + "/machine-id");
    return test::run_process(args, opts);
  }


  std::string root_;
};

}  // namespace

TEST_F(EnrollFromOutside, EnrollsOnceAndKeepsTheIdentityAfterwards) {
  test::TestController ctl;
  auto r = run(ctl, R"(printf ' %s\n' "$TOKEN" | "$WORKER" enroll --controller "$CONTROLLER" --token-stdin)",
               {{"TOKEN", ctl.token()}});
  ASSERT_EQ(r.exit_code, 0) << r.err << "\n" << ctl.log();
  EXPECT_EQ(r.out, fmt::format("[worker] enrolling against {} ...\n"
                               "[worker] enrolled. Identity persisted under {}. Start the daemon with "
                               "`gpu-zorvane-worker`.\n",
                               ctl.address(), identity()));

  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(test::mode_of(identity()), 0700u);
  EXPECT_EQ(test::mode_of(identity() + "/key.pem"), 0600u);
  EXPECT_EQ(test::mode_of(identity() + "/cert.pem"), 0600u);
  EXPECT_EQ(test::mode_of(identity() + "/identity.json"), 0600u);
  EXPECT_EQ(test::mode_of(identity() + "/ca.pem"), 0666u & ~umask_now);
  EXPECT_EQ(test::mode_of(root_ + "/machine-id"), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(identity())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lock", "ca.pem", "cert.pem", "identity.json", "key.pem"}));
  EXPECT_EQ(test::mode_of(identity() + "/.lock"), 0600u);
  auto meta = nlohmann::json::parse(std::ifstream(identity() + "/identity.json"));
  EXPECT_EQ(meta["controller_url"], fmt::format("wss://127.0.0.1:{}/ws/worker", ctl.port()));
  EXPECT_EQ(meta["spki_pin"], ctl.ca_pin());

  // The request the controller received verifies, and is for the key kept in key.pem.
  auto requests = ctl.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = nlohmann::json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["token"], ctl.token());
  const std::string csr = root_ + "/received.csr";
  std::ofstream(csr) << body["csr"].get<std::string>();
  EXPECT_THAT(test::shell_output("openssl req -in " + csr + " -verify -noout 2>&1"), HasSubstr("verify OK"));
  EXPECT_EQ(test::shell_output("openssl req -in " + csr + " -pubkey -noout"),
            test::shell_output("openssl pkey -in " + identity() + "/key.pem -pubout"));

  // An enrolled node exits 0 without looking at any token and asks nothing of the controller.
  auto again = run(ctl, R"("$WORKER" enroll --controller "$CONTROLLER" < /dev/null)");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_THAT(again.err, HasSubstr("already enrolled; keeping the persisted identity"));
  EXPECT_EQ(ctl.requests().size(), 1u);
  // ... but still refuses an address with a path first.
  auto bad_address = run(ctl, R"("$WORKER" enroll --controller "$CONTROLLER/api")");
  EXPECT_EQ(bad_address.exit_code, 1);
  EXPECT_THAT(bad_address.err, HasSubstr("[worker] config: controller URL "));
}

TEST_F(EnrollFromOutside, RefusalsEndWithTheirErrorLineAndExitOne) {
  struct Case {
    const char* what;
    nlohmann::json config;
    std::string script;
    std::string line;  // the start of the last line on standard error
    std::string also;
  };
  std::vector<Case> cases = {
      {"controller certificate from a foreign CA", {{"server_chain", "foreign"}},
       R"(printf ' %s\n' "$TOKEN" | "$WORKER" enroll --controller "$CONTROLLER" --token-stdin)", "[worker] tls: ",
       "SPKI pin not found in server chain"},
      {"controller answers 403", nlohmann::json::object(),
       R"(printf '%s' "$WRONG_TOKEN" | "$WORKER" enroll --controller "$CONTROLLER" --token-stdin)",
       "[worker] enroll HTTP 403: ", "enrollment token rejected"},
      {"--token is taken verbatim", nlohmann::json::object(),
       R"("$WORKER" enroll --controller "$CONTROLLER" --token " $TOKEN")",
       "[worker] enrollment token malformed: missing gpuz-enr1. prefix", ""},
      {"no token at all", nlohmann::json::object(), R"("$WORKER" enroll --controller "$CONTROLLER" < /dev/null)",
       "[worker] config: enroll needs --token-stdin (or --token for interactive compatibility)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestControllerOptions opts;
    opts.config = c.config;
    test::TestController ctl(opts);
    std::string wrong = ctl.token();
    wrong.replace(10, 4, "ZZZZ");
    auto r = run(ctl, c.script, {{"TOKEN", ctl.token()}, {"WRONG_TOKEN", wrong}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    auto last_line_start = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
    std::string last = r.err.substr(last_line_start == std::string::npos ? 0 : last_line_start + 1);
    EXPECT_THAT(last, ::testing::StartsWith(c.line)) << r.err;
    EXPECT_THAT(last, HasSubstr(c.also));
    EXPECT_FALSE(fs::exists(identity() + "/identity.json"));
  }
}

// A blank "GPUZ_IDENTITY_DIR=" line in the settings file is no setting: the identity
// goes to the default folder, never into whatever folder enroll was started from.
// The default folder is written in a private copy of /etc (an overlay in a mount
// namespace of the run's own), which the script lists before it ends.
TEST_F(EnrollFromOutside, AnEmptyIdentityFolderSettingMeansTheDefaultFolder) {
  test::TestController ctl;
  const std::string scratch = root_ + "/scratch";
  fs::create_directories(scratch);
  fs::create_directories(root_ + "/etc-overlay");
  const std::string inner = R"(set -u
mount -t tmpfs tmpfs "$OVERLAY" || exit 90
mkdir "$OVERLAY/upper" "$OVERLAY/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$OVERLAY/upper,workdir=$OVERLAY/work" /etc || exit 91
cd "$SCRATCH" || exit 92
printf ' %s\n' "$TOKEN" | "$WORKER" enroll --controller "$CONTROLLER" --token-stdin
echo "enroll exit $?"
echo "default folder:" $(ls -A /etc/gpu-zorvane/identity 2>/dev/null)
)";
  auto r = run(ctl, R"(exec unshare -m sh -c "$INNER")",
               {{"INNER", inner}, {"TOKEN", ctl.token()}, {"SCRATCH", scratch}, {"OVERLAY", root_ + "/etc-overlay"},
                {"GPUZ_IDENTITY_DIR", ""}});
  EXPECT_THAT(r.out, HasSubstr("Identity persisted under /etc/gpu-zorvane/identity.")) << r.err;
  EXPECT_THAT(r.out, HasSubstr("enroll exit 0\n")) << r.err;
  EXPECT_THAT(r.out, HasSubstr("default folder: .lock ca.pem cert.pem identity.json key.pem\n")) << r.err;
  EXPECT_TRUE(fs::is_empty(scratch)) << "the working folder got files";
  EXPECT_EQ(ctl.requests().size(), 1u);
}

// An identity folder on a file system without room is refused before the token
// goes to the controller: the one-time token stays good for the next attempt.
TEST_F(EnrollFromOutside, NoRoomForTheIdentityIsRefusedBeforeTheTokenIsSent) {
  test::TestController ctl;
  const std::string full = root_ + "/full";
  fs::create_directories(full);
  const std::string inner = R"sh(set -u
mount -t tmpfs -o size=64k tmpfs "$FULL" || exit 90
dd if=/dev/zero of="$FULL/filler" bs=4096 2>/dev/null
[ "$(df -P "$FULL" | awk 'NR == 2 { print $4 }')" = 0 ] || { echo "the file system is not full"; exit 93; }
printf ' %s\n' "$TOKEN" | "$WORKER" enroll --controller "$CONTROLLER" --token-stdin
echo "enroll exit $?"
echo "identity folder:" $(ls -A "$FULL/identity" 2>/dev/null)
)sh";
  auto r = run(ctl, R"(exec unshare -m sh -c "$INNER")",
               {{"INNER", inner}, {"TOKEN", ctl.token()}, {"FULL", full}, {"GPUZ_IDENTITY_DIR", full + "/identity"}});
  EXPECT_EQ(r.out, "enroll exit 1\nidentity folder:\n") << r.err;
  EXPECT_TRUE(ctl.requests().empty()) << "the token was sent";
  auto last_line_start = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
  std::string last = r.err.substr(last_line_start == std::string::npos ? 0 : last_line_start + 1);
  EXPECT_THAT(last, ::testing::StartsWith("[worker] io: ")) << r.err;
  EXPECT_THAT(last, HasSubstr(full + "/identity")) << r.err;
  EXPECT_THAT(last, HasSubstr("No space left on device")) << r.err;
  EXPECT_THAT(last, HasSubstr("the enrollment token was not sent")) << r.err;
}

// The daemon enrolling itself with the token the controller published shares the
// check: no room, no request, and the folder named in its warning.
TEST_F(EnrollFromOutside, ADaemonEnrollingItselfWithoutRoomKeepsThePublishedToken) {
  test::TestController ctl;
  const std::string full = root_ + "/full";
  fs::create_directories(full);
  const std::string token_file = root_ + "/published-token";
  std::ofstream(token_file) << ctl.token() << "\n";
  const std::string inner = R"sh(mount -t tmpfs -o size=64k tmpfs "$FULL" || exit 90
dd if=/dev/zero of="$FULL/filler" bs=4096 2>/dev/null
)sh" + test::daemon_until_lines_script({"local enrollment attempt ended"}, 2400);
  auto r = run(ctl, R"(exec unshare -m sh -c "$INNER" sh "$WORKER" "$ROOT")",
               {{"INNER", inner},
                {"FULL", full},
                {"ROOT", root_},
                {"GPUZ_IDENTITY_DIR", full + "/identity"},
                {"GPUZ_SELF_ENROLL_FILE", token_file},
                {"GPUZ_CONTROLLER_URLS", ctl.address()},
                {"GPUZ_MANIFEST_PATH", root_ + "/manifest.json"},
                {"GPUZ_RUNTIME_DIR", root_ + "/run"},
                {"GPUZ_CACHE_HOST_PATH", root_ + "/cache"},
                {"NODE_ID", "full-disk-node"}});
  const std::string err = test::slurp(root_ + "/daemon.err");
  // Waiting for enrollment, the daemon has no signal handler: SIGTERM ends it.
  EXPECT_EQ(r.out, "daemon exit 143\n") << r.err << err;
  // Once, or again after the first wait on a slow machine.
  EXPECT_GE(test::lines_with_all(err, {" WARN ", "local enrollment attempt ended",
                                       "cannot write the node identity into " + full + "/identity",
                                       "No space left on device", "the enrollment token was not sent"}),
            1u)
      << err;
  EXPECT_TRUE(ctl.requests().empty()) << "the token was sent";
}
