// "gpu-zorvane-worker enroll" driven from outside, as an operator runs it, against
// the test controller. The worker runs in the controller's network namespace.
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
  // temporary directory.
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
    opts.env["GPUZ_IDENTITY_DIR"] = identity();
    opts.env["GPUZ_MACHINE_ID_FILE"] = root_ + "/machine-id";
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
  EXPECT_EQ(names, (std::vector<std::string>{"ca.pem", "cert.pem", "identity.json", "key.pem"}));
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
