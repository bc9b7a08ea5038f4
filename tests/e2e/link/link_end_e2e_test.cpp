// The end of an enrolled daemon whose node identity breaks while it runs: the
// identity folder moved aside, "identity.json" overwritten with text that is no
// JSON record, or "cert.pem" removed. The controller link finds it when it reads
// the identity again, at its next connection once the controller ended the
// session, or at the certificate's renewal. The daemon ends with status 1 and the
// error naming the file on its last line, and no sanitizer reports. Each fault is
// tried on a node enrolled by the "enroll" subcommand and on one that enrolled
// itself at start-up, from the token the controller published: the link starts in
// a different way for each.
#include "support/process/daemon_end.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

using namespace gpuz;
using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

enum class EnrolledBy {
  Subcommand,  // "gpu-zorvane-worker enroll" before the daemon starts
  Startup,     // the daemon itself, from the published token
};

enum class Fault {
  FolderMovedAside,
  MetadataNotARecord,  // identity.json overwritten with "{bad"
  CertificateRemoved,
};

// When the link reads the broken identity.
enum class ReadAt {
  Reconnect,  // the controller ends the session; the next connection reads it
  Renewal,    // the short-lived certificate's renewal reads it; the session holds
};

struct FaultRow {
  const char* name;
  EnrolledBy enrolled_by;
  Fault fault;
  ReadAt read_at;
  std::vector<std::string> last_line;
};

std::ostream& operator<<(std::ostream& os, const FaultRow& r) { return os << r.name; }

// The lifetime of a certificate to be renewed during a row: the daemon renews at
// two thirds of what is left, so about 40 s after the enrollment; the certificate
// must still be valid when a loaded machine first connects.
constexpr int kRenewableCertLifetimeS = 60;

// A sanitized start, a connection and a reconnection (or a renewal) on a loaded
// machine: only a hang takes longer.
constexpr auto kFaultStepLimit = 180s;

const std::vector<std::string> kMetadataUnreadable = {"[worker] identity store: identity.json: "};
const std::vector<std::string> kMetadataMissing = {"[worker] identity store: identity.json: No such file or directory"};
const std::vector<std::string> kCertificateMissing = {"[worker] identity store: cert.pem: No such file or directory"};
// The renewal ends the process at once with its own line, which names the file.
const std::vector<std::string> kRenewalMetadataUnreadable = {"ERROR", "renewal watchdog: cannot load identity",
                                                             "identity.json: "};

const FaultRow kFaultRows[] = {
    {"FolderMovedAsideOnANodeEnrolledByTheSubcommand", EnrolledBy::Subcommand, Fault::FolderMovedAside,
     ReadAt::Reconnect, kMetadataMissing},
    {"FolderMovedAsideOnANodeThatEnrolledAtStartup", EnrolledBy::Startup, Fault::FolderMovedAside, ReadAt::Reconnect,
     kMetadataMissing},
    {"MetadataNotARecordOnANodeEnrolledByTheSubcommand", EnrolledBy::Subcommand, Fault::MetadataNotARecord,
     ReadAt::Reconnect, kMetadataUnreadable},
    {"MetadataNotARecordOnANodeThatEnrolledAtStartup", EnrolledBy::Startup, Fault::MetadataNotARecord,
     ReadAt::Reconnect, kMetadataUnreadable},
    {"CertificateRemovedOnANodeEnrolledByTheSubcommand", EnrolledBy::Subcommand, Fault::CertificateRemoved,
     ReadAt::Reconnect, kCertificateMissing},
    {"CertificateRemovedOnANodeThatEnrolledAtStartup", EnrolledBy::Startup, Fault::CertificateRemoved,
     ReadAt::Reconnect, kCertificateMissing},
    {"MetadataNotARecordAtTheRenewal", EnrolledBy::Subcommand, Fault::MetadataNotARecord, ReadAt::Renewal,
     kRenewalMetadataUnreadable},
};

class BrokenIdentity : public ::testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(root_);
  }

  void break_identity(Fault fault) const {
    const fs::path dir = fs::path(root_) / "identity";
    switch (fault) {
      case Fault::FolderMovedAside: fs::rename(dir, fs::path(root_) / "identity.aside"); break;
      case Fault::MetadataNotARecord: std::ofstream(dir / "identity.json", std::ios::trunc) << "{bad"; break;
      case Fault::CertificateRemoved: fs::remove(dir / "cert.pem"); break;
    }
  }

  std::string root_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_P(BrokenIdentity, EndsTheDaemonWithStatusOneNamingTheFile) {
  const FaultRow& row = GetParam();
  const std::string gate = root_ + "/identity-broken";
  test::TestControllerOptions o;
  OJson first_session = OJson::array({{{"expect_frames", 1}}});
  if (row.read_at == ReadAt::Reconnect) {
    first_session.push_back({{"await_file", gate}, {"timeout_s", kFaultStepLimit.count()}});
    first_session.push_back({{"close", 1000}});
  } else {
    o.config["cert_lifetime_s"] = kRenewableCertLifetimeS;
  }
  // A session after the first would mean the daemon went on with what it could no
  // longer read: it holds, and the row fails on the daemon still running.
  o.config["ws_sessions"] = OJson::array({first_session, OJson::array({{{"hold", true}}})});
  test::TestController ctl(o);

  std::map<std::string, std::string> env;
  if (row.enrolled_by == EnrolledBy::Subcommand) {
    test::enroll_node(ctl, root_, "identity-node");
    ASSERT_FALSE(HasFatalFailure());
  } else {
    const std::string token_file = root_ + "/published-token";
    std::ofstream(token_file) << ctl.token() << "\n";
    env = {{"GPUZ_SELF_ENROLL_FILE", token_file}, {"GPUZ_CONTROLLER_URLS", ctl.address()}};
  }
  test::run_enrolled_daemon(ctl, root_, "identity-node", env, {}, daemon_);
  ASSERT_TRUE(daemon_);
  if (row.enrolled_by == EnrolledBy::Startup) {
    ASSERT_TRUE(daemon_->wait_for_err("local enrollment accepted and persisted",
                                      static_cast<int>(std::chrono::milliseconds(kFaultStepLimit).count())))
        << daemon_->err() << ctl.log();
  }

  // The node registered on its first session: the link runs with the identity.
  ASSERT_TRUE(test::wait_until([&] { return !test::received_frames(ctl, 0).empty() || daemon_->wait(0); }, kFaultStepLimit))
      << daemon_->err() << ctl.log();
  ASSERT_FALSE(daemon_->wait(0)) << daemon_->err();
  break_identity(row.fault);
  std::ofstream(gate) << "broken\n";

  const auto status = daemon_->wait(static_cast<int>(std::chrono::milliseconds(kFaultStepLimit).count()));
  const std::string err = daemon_->err();
  EXPECT_TRUE(test::ended_as(status, err, {1, row.last_line}));
  if (row.read_at == ReadAt::Reconnect) {
    // The folder and the way out, said once.
    EXPECT_EQ(test::lines_with_all(err, {"ERROR", "the node identity cannot be read", "path=" + root_ + "/identity"}),
              1u)
        << err;
  }
  EXPECT_EQ(test::received_frames(ctl, 1).size(), 0u) << "the daemon connected again without its identity";
}

INSTANTIATE_TEST_SUITE_P(Link, BrokenIdentity, ::testing::ValuesIn(kFaultRows),
                         [](const ::testing::TestParamInfo<FaultRow>& i) { return std::string(i.param.name); });

}  // namespace
