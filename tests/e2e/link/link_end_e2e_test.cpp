// The end of an enrolled daemon whose node identity is broken: the identity folder
// moved aside, "identity.json" overwritten with text that is no JSON record,
// "cert.pem" removed, or a file that stands but cannot be used ("key.pem",
// "cert.pem" or "ca.pem" overwritten with text that is no key or certificate, a
// certificate that is not for the node's key). Broken before the start, the daemon
// finds it at its start; broken while it runs, the controller link finds it when
// it reads the identity again, at its next connection once the controller ended
// the session, or at the certificate's renewal. The daemon ends with status 1 and
// the error naming the file on its last line, and no sanitizer reports. Faults of
// the link are tried on a node enrolled by the "enroll" subcommand and on one that
// enrolled itself at start-up, from the token the controller published: the link
// starts in a different way for each. An identity file that is no regular file (a
// FIFO, a link to "/dev/zero") or far larger than any identity file (2 MiB) is
// refused the same way and at once, at a start and at a reconnection: it neither
// stalls the reader nor fills its memory. So is an installation id that is a FIFO,
// read at each registration.
//
// A key converted to the traditional RSA form (PKCS#1) is the same key: the node
// connects with it, at a start and at a reconnection.
//
// A certificate the host's clock says has expired, or is not valid yet, does not
// end the daemon (the clock may be what is wrong): while the controller refuses
// its connections, the daemon says once which file it is, its dates and the way
// out, and goes on trying.
#include "support/process/daemon_end.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"
#include "support/log_capture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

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
  KeyNotAKey,                  // key.pem overwritten with text
  CertificateNotACertificate,  // cert.pem overwritten with text
  CaNotACertificate,           // ca.pem overwritten with text
  CertificateOfAnotherKey,     // cert.pem replaced by the controller CA's certificate
  // The row's `file` replaced by:
  Fifo,           // a FIFO nobody writes to
  LinkToDevZero,  // a link to "/dev/zero"
  Padded2MiB,     // its own text followed by comment lines up to 2 MiB
};

// When the daemon reads the broken identity.
enum class ReadAt {
  Start,      // broken before the daemon starts: it never connects
  Reconnect,  // the controller ends the session; the next connection reads it
  Renewal,    // the short-lived certificate's renewal reads it; the session holds
};

struct FaultRow {
  std::string name;
  EnrolledBy enrolled_by;
  Fault fault;
  ReadAt read_at;
  std::vector<std::string> last_line;
  std::string file = {};  // the identity file of the Fifo, LinkToDevZero and Padded2MiB faults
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
const std::vector<std::string> kKeyUnusable = {"[worker] identity store: key.pem: no private key"};
const std::vector<std::string> kCertificateUnusable = {"[worker] identity store: cert.pem: no certificate"};
const std::vector<std::string> kCaUnusable = {"[worker] identity store: ca.pem: no certificate"};
const std::vector<std::string> kCertificateNotForTheKey = {
    "[worker] identity store: cert.pem: the certificate is not for the key in key.pem"};

const FaultRow kDamagedRows[] = {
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
    {"KeyNotAKeyAtTheStart", EnrolledBy::Subcommand, Fault::KeyNotAKey, ReadAt::Start, kKeyUnusable},
    {"KeyNotAKeyOnANodeEnrolledByTheSubcommand", EnrolledBy::Subcommand, Fault::KeyNotAKey, ReadAt::Reconnect,
     kKeyUnusable},
    {"KeyNotAKeyOnANodeThatEnrolledAtStartup", EnrolledBy::Startup, Fault::KeyNotAKey, ReadAt::Reconnect,
     kKeyUnusable},
    {"CertificateNotACertificateAtTheStart", EnrolledBy::Subcommand, Fault::CertificateNotACertificate,
     ReadAt::Start, kCertificateUnusable},
    {"CertificateNotACertificateOnANodeEnrolledByTheSubcommand", EnrolledBy::Subcommand,
     Fault::CertificateNotACertificate, ReadAt::Reconnect, kCertificateUnusable},
    {"CaNotACertificateAtTheStart", EnrolledBy::Subcommand, Fault::CaNotACertificate, ReadAt::Start, kCaUnusable},
    {"CaNotACertificateOnANodeEnrolledByTheSubcommand", EnrolledBy::Subcommand, Fault::CaNotACertificate,
     ReadAt::Reconnect, kCaUnusable},
    {"CertificateOfAnotherKeyAtTheStart", EnrolledBy::Subcommand, Fault::CertificateOfAnotherKey, ReadAt::Start,
     kCertificateNotForTheKey},
};

// Every identity file as each thing that is not an identity file, at a start and at
// a reconnection.
std::vector<FaultRow> fault_rows() {
  std::vector<FaultRow> rows(std::begin(kDamagedRows), std::end(kDamagedRows));
  struct Shape {
    Fault fault;
    const char* name;
    const char* why;
  };
  const Shape shapes[] = {
      {Fault::Fifo, "AFifo", "not a regular file"},
      {Fault::LinkToDevZero, "ALinkToDevZero", "not a regular file"},
      {Fault::Padded2MiB, "Of2MiB", "larger than the limit of 1048576 bytes"},
  };
  const std::pair<const char*, const char*> files[] = {
      {"key.pem", "Key"}, {"cert.pem", "Certificate"}, {"ca.pem", "Ca"}};
  for (const auto& [file, file_name] : files) {
    for (const auto& shape : shapes) {
      for (ReadAt at : {ReadAt::Start, ReadAt::Reconnect}) {
        rows.push_back(FaultRow{
            fmt::format("{}{}{}", file_name, shape.name, at == ReadAt::Start ? "AtTheStart" : "AtAReconnection"),
            EnrolledBy::Subcommand, shape.fault, at,
            {fmt::format("[worker] identity store: {}: {}", file, shape.why)}, file});
      }
    }
  }
  // The installation id beside the folder ("GPUZ_MACHINE_ID_FILE"), read at every
  // registration: the same end, naming its path.
  for (ReadAt at : {ReadAt::Start, ReadAt::Reconnect}) {
    rows.push_back(FaultRow{fmt::format("InstallationIdAFifo{}", at == ReadAt::Start ? "AtTheStart" : "AtAReconnection"),
                            EnrolledBy::Subcommand, Fault::Fifo, at,
                            {"[worker] identity store: ", "/machine-id: not a regular file"}, "../machine-id"});
  }
  return rows;
}

class BrokenIdentity : public ::testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(root_);
  }

  void break_identity(const FaultRow& row) const {
    const fs::path dir = fs::path(root_) / "identity";
    const fs::path file = dir / row.file;
    switch (row.fault) {
      case Fault::FolderMovedAside: fs::rename(dir, fs::path(root_) / "identity.aside"); break;
      case Fault::MetadataNotARecord: std::ofstream(dir / "identity.json", std::ios::trunc) << "{bad"; break;
      case Fault::CertificateRemoved: fs::remove(dir / "cert.pem"); break;
      case Fault::KeyNotAKey: std::ofstream(dir / "key.pem", std::ios::trunc) << "garbage\n"; break;
      case Fault::CertificateNotACertificate: std::ofstream(dir / "cert.pem", std::ios::trunc) << "garbage\n"; break;
      case Fault::CaNotACertificate: std::ofstream(dir / "ca.pem", std::ios::trunc) << "garbage\n"; break;
      case Fault::CertificateOfAnotherKey:
        fs::copy_file(dir / "ca.pem", dir / "cert.pem", fs::copy_options::overwrite_existing);
        break;
      case Fault::Fifo:
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
        break;
      case Fault::LinkToDevZero:
        fs::remove(file);
        fs::create_symlink("/dev/zero", file);
        break;
      case Fault::Padded2MiB: {
        // Still a usable PEM (text outside its blocks is no part of it): only the
        // size is wrong.
        std::string text = test::slurp(file);
        while (text.size() < 2u * 1024 * 1024) text += "# padding\n";
        std::ofstream(file, std::ios::trunc) << text;
        break;
      }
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
  if (row.read_at == ReadAt::Start) ASSERT_NO_FATAL_FAILURE(break_identity(row));
  test::run_enrolled_daemon(ctl, root_, "identity-node", env, {}, daemon_);
  ASSERT_TRUE(daemon_);
  if (row.enrolled_by == EnrolledBy::Startup) {
    ASSERT_TRUE(daemon_->wait_for_err("local enrollment accepted and persisted",
                                      static_cast<int>(std::chrono::milliseconds(kFaultStepLimit).count())))
        << daemon_->err() << ctl.log();
  }

  if (row.read_at != ReadAt::Start) {
    // The node registered on its first session: the link runs with the identity.
    ASSERT_TRUE(test::wait_until([&] { return !test::received_frames(ctl, 0).empty() || daemon_->wait(0); },
                                 kFaultStepLimit))
        << daemon_->err() << ctl.log();
    ASSERT_FALSE(daemon_->wait(0)) << daemon_->err();
    ASSERT_NO_FATAL_FAILURE(break_identity(row));
    std::ofstream(gate) << "broken\n";
  }

  const auto status = daemon_->wait(static_cast<int>(std::chrono::milliseconds(kFaultStepLimit).count()));
  const std::string err = daemon_->err();
  EXPECT_TRUE(test::ended_as(status, err, {1, row.last_line}));
  if (row.read_at != ReadAt::Renewal) {
    // The folder and the way out, said once.
    EXPECT_EQ(test::lines_with_all(err, {"ERROR", "the node identity cannot be read", "path=" + root_ + "/identity"}),
              1u)
        << err;
  }
  if (row.read_at == ReadAt::Start) {
    EXPECT_EQ(test::received_frames(ctl, 0).size(), 0u) << "the daemon connected with an identity it cannot use";
  }
  EXPECT_EQ(test::received_frames(ctl, 1).size(), 0u) << "the daemon connected again without its identity";
}

INSTANTIATE_TEST_SUITE_P(Link, BrokenIdentity, ::testing::ValuesIn(fault_rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& i) { return i.param.name; });

// The node's key rewritten by `openssl rsa -traditional`: the same RSA key in
// PKCS#1 form. The node connects with it, both when it starts with it and when it
// reads it at a reconnection, and does not end.
class TraditionalRsaKey : public ::testing::TestWithParam<ReadAt> {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(root_);
  }

  void convert_key() const {
    const std::string key = (fs::path(root_) / "identity" / "key.pem").string();
    test::ProcessOptions here;
    here.own_netns = false;
    const auto converted = test::run_process({"openssl", "rsa", "-in", key, "-traditional", "-out", key}, here);
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    ASSERT_NE(test::slurp(key).find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos) << test::slurp(key);
  }

  std::string root_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_P(TraditionalRsaKey, IsTheSameKeyAndTheNodeConnectsWithIt) {
  const ReadAt read_at = GetParam();
  const std::string gate = root_ + "/key-converted";
  test::TestControllerOptions o;
  OJson first_session = OJson::array({{{"expect_frames", 1}}});
  if (read_at == ReadAt::Reconnect) {
    first_session.push_back({{"await_file", gate}, {"timeout_s", kFaultStepLimit.count()}});
    first_session.push_back({{"close", 1000}});
  } else {
    first_session.push_back({{"hold", true}});
  }
  o.config["ws_sessions"] = OJson::array({first_session, OJson::array({{{"hold", true}}})});
  test::TestController ctl(o);
  test::enroll_node(ctl, root_, "pkcs1-node");
  ASSERT_FALSE(HasFatalFailure());
  if (read_at == ReadAt::Start) ASSERT_NO_FATAL_FAILURE(convert_key());
  test::run_enrolled_daemon(ctl, root_, "pkcs1-node", {}, {}, daemon_);
  ASSERT_TRUE(daemon_);

  auto registered_on = [&](int session) {
    return test::wait_until(
        [&] {
          return !test::frames_of_type(test::received_frames(ctl, session), "worker:register").empty() ||
                 daemon_->wait(0);
        },
        kFaultStepLimit);
  };
  ASSERT_TRUE(registered_on(0)) << daemon_->err() << ctl.log();
  ASSERT_FALSE(daemon_->wait(0)) << daemon_->err();
  EXPECT_FALSE(test::frames_of_type(test::received_frames(ctl, 0), "worker:register").empty())
      << daemon_->err() << ctl.log();
  if (read_at == ReadAt::Reconnect) {
    ASSERT_NO_FATAL_FAILURE(convert_key());
    std::ofstream(gate) << "converted\n";
    ASSERT_TRUE(registered_on(1)) << daemon_->err() << ctl.log();
    ASSERT_FALSE(daemon_->wait(0)) << daemon_->err();
    EXPECT_FALSE(test::frames_of_type(test::received_frames(ctl, 1), "worker:register").empty())
        << daemon_->err() << ctl.log();
  }
  test::stop_daemon(*daemon_);
}

INSTANTIATE_TEST_SUITE_P(Link, TraditionalRsaKey, ::testing::Values(ReadAt::Start, ReadAt::Reconnect),
                         [](const ::testing::TestParamInfo<ReadAt>& i) {
                           return std::string(i.param == ReadAt::Start ? "AtTheStart" : "AtAReconnection");
                         });

// An enrollment that handed the node a certificate outside its dates by this host's
// clock (the clock is right here; the certificate is what is wrong): the controller
// refuses every handshake with it.
enum class Dates { Expired, NotYetValid };

class CertificateOutOfItsDates : public ::testing::TestWithParam<Dates> {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(root_);
  }

  // "YYYY-MM-DDTHH:MM:SSZ" of the certificate's "-startdate" or "-enddate", as
  // openssl reads it.
  std::string cert_date(const std::string& which) const {
    const std::string cert = (fs::path(root_) / "identity" / "cert.pem").string();
    std::string out = test::shell_output("openssl x509 -noout -dateopt iso_8601 " + which + " -in '" + cert + "'");
    // "notBefore=2024-05-01 10:00:00Z"
    out = out.substr(out.find('=') + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    std::replace(out.begin(), out.end(), ' ', 'T');
    return out;
  }

  std::string root_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_P(CertificateOutOfItsDates, IsSaidOnceWithItsDatesWhileTheLinkRetries) {
  const Dates dates = GetParam();
  test::TestControllerOptions o;
  o.config["cert_validity"] = dates == Dates::Expired ? "expired" : "future";
  test::TestController ctl(o);
  test::enroll_node(ctl, root_, "dated-node");
  ASSERT_FALSE(HasFatalFailure());
  const std::string not_before = cert_date("-startdate");
  const std::string not_after = cert_date("-enddate");
  ASSERT_EQ(not_before.size(), 20u) << not_before;
  ASSERT_EQ(not_after.size(), 20u) << not_after;
  test::run_enrolled_daemon(ctl, root_, "dated-node", {}, {}, daemon_);
  ASSERT_TRUE(daemon_);

  // Several failed attempts in a row: the warning belongs to the first, and no
  // retry repeats it.
  constexpr std::size_t kAttempts = 4;
  ASSERT_TRUE(test::wait_until(
      [&] { return test::lines_with_all(daemon_->err(), {"WARN", "connection error"}) >= kAttempts || daemon_->wait(0); },
      kFaultStepLimit))
      << daemon_->err();
  ASSERT_FALSE(daemon_->wait(0)) << "a date judged by this host's clock ended the daemon\n" << daemon_->err();
  const std::string err = daemon_->err();
  const std::string state = dates == Dates::Expired ? "has expired by this host's clock" : "is not valid yet by this host's clock";
  EXPECT_EQ(test::lines_with_all(err, {"WARN", "the client certificate " + state, "enroll the node again",
                                       "file=" + root_ + "/identity/cert.pem", "not_before=" + not_before,
                                       "not_after=" + not_after}),
            1u)
      << err;
  EXPECT_EQ(test::lines_with_all(err, {"the client certificate "}), 1u) << err;
  EXPECT_TRUE(test::received_frames(ctl, 0).empty()) << "the controller took the certificate\n" << ctl.log();
  test::stop_daemon(*daemon_);
}

INSTANTIATE_TEST_SUITE_P(Link, CertificateOutOfItsDates, ::testing::Values(Dates::Expired, Dates::NotYetValid),
                         [](const ::testing::TestParamInfo<Dates>& i) {
                           return std::string(i.param == Dates::Expired ? "Expired" : "NotYetValid");
                         });

}  // namespace
