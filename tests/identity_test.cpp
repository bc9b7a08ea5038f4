#include "identity.hpp"

#include "base/files.hpp"
#include "config.hpp"
#include "support/controller/test_controller.hpp"
#include "support/process/process.hpp"
#include "tls.hpp"
#include "support/log_capture.hpp"
#include "support/scoped.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// A temporary identity directory for one test.
class IdentityDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::make_temp_dir();
    dir_ = fs::path(root_) / "identity";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  fs::path dir_;
};

EnrollResponse response(const std::string& tag) {
  return EnrollResponse{"wkr-" + tag, "org-1", "worker", "CERT-" + tag, "CA-" + tag, "pin-" + tag, "2030-01-01"};
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void put(const fs::path& p, const std::string& text) { ASSERT_TRUE(write_file_atomic(p, text, 0600)); }

}  // namespace

TEST(IdentityDir, UsesASetValueAndTheDefaultWhenUnsetOrEmpty) {
  ::unsetenv("GPUZ_IDENTITY_DIR");
  EXPECT_EQ(read_node_paths().identity_dir, fs::path("/etc/gpu-zorvane/identity"));
  // An empty value (a blank line of the settings file) is no setting: the node's key
  // never goes into the working folder.
  ::setenv("GPUZ_IDENTITY_DIR", "", 1);
  EXPECT_EQ(read_node_paths().identity_dir, fs::path("/etc/gpu-zorvane/identity"));
  ::setenv("GPUZ_IDENTITY_DIR", "/srv/node id", 1);
  EXPECT_EQ(read_node_paths().identity_dir, fs::path("/srv/node id"));
  // A relative one is the folder it names now, for every later reader.
  ::setenv("GPUZ_IDENTITY_DIR", "node-identity", 1);
  EXPECT_EQ(read_node_paths().identity_dir, fs::current_path() / "node-identity");
  ::unsetenv("GPUZ_IDENTITY_DIR");
}

TEST(IdentityMetaFile, WritesTheFixedFormAndReadsBothForms) {
  IdentityMeta meta{"w-1", "o-1", "worker", "2030-01-01T00:00:00Z", "PIN", "wss://10.0.0.1:8443/ws/worker"};
  auto text = write_identity_meta(meta);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"worker_id\": \"w-1\",\n  \"org_id\": \"o-1\",\n  \"role\": \"worker\",\n  \"not_after\": "
            "\"2030-01-01T00:00:00Z\",\n  \"spki_pin\": \"PIN\",\n  \"controller_url\": "
            "\"wss://10.0.0.1:8443/ws/worker\"\n}");

  struct Case {
    const char* json;
    const char* error;  // nullptr: decodes to a meta with worker_id "a"
  };
  std::vector<Case> cases = {
      {R"(["a","b","c","d","e","f"])", nullptr},
      {R"({"worker_id":"a","org_id":"b","role":"c","not_after":"d","spki_pin":"e","controller_url":"f","x":[1,{"x":1,"x":2}]})",
       nullptr},
      {R"({"worker_id":"a","org_id":"b","role":"c","not_after":"d","spki_pin":"e","controller_url":"f"}  )", nullptr},
      {R"({"worker_id":"a","worker_id":"a","org_id":"b","role":"c","not_after":"d","spki_pin":"e","controller_url":"f"})",
       "duplicate field `worker_id`"},
      {R"({"worker_id":"a","org_id":"b","role":"c","not_after":"d","spki_pin":"e"})", "missing field `controller_url`"},
      {R"({"worker_id":5,"org_id":"b","role":"c","not_after":"d","spki_pin":"e","controller_url":"f"})",
       "invalid type: integer `5`, expected a string"},
      {R"(["a","b","c","d","e"])", "invalid length 5, expected struct IdentityMeta with 6 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct IdentityMeta"},
      {R"({"worker_id":"a","org_id":"b","role":"c","not_after":"d","spki_pin":"e","controller_url":"f"} x)",
       "trailing characters at line 1 column 95"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = decode_identity_meta(c.json);
    if (!c.error) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->worker_id, "a");
      EXPECT_EQ(m->controller_url, "f");
    } else {
      ASSERT_FALSE(m);
      EXPECT_THAT(m.error(), HasSubstr(c.error));
    }
  }
}

TEST_F(IdentityDirTest, LoadTellsNotEnrolledFromADamagedIdentity) {
  EXPECT_EQ(load_worker_identity(dir_).error().kind(), WorkerError::Kind::NotEnrolled);
  fs::create_directories(dir_);
  fs::create_symlink(dir_ / "nowhere.json", dir_ / "identity.json");
  EXPECT_EQ(load_worker_identity(dir_).error().kind(), WorkerError::Kind::NotEnrolled);
  fs::remove(dir_ / "identity.json");

  put(dir_ / "identity.json", R"(["w","o","r","n","p","u"])");
  put(dir_ / "key.pem", "KEY");
  put(dir_ / "cert.pem", "CERT");
  auto missing_ca = load_worker_identity(dir_);
  ASSERT_FALSE(missing_ca);
  EXPECT_EQ(missing_ca.error().message(), "identity store: ca.pem: No such file or directory");

  put(dir_ / "ca.pem", "CA");
  auto ok = load_worker_identity(dir_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->meta.controller_url, "u");
  EXPECT_EQ(ok->key_pem, "KEY");
  EXPECT_EQ(ok->cert_pem, "CERT");
  EXPECT_EQ(ok->ca_pem, "CA");

  put(dir_ / "identity.json", R"({"worker_id":"w"})");
  EXPECT_EQ(load_worker_identity(dir_).error().message(), "identity store: identity.json: missing field `org_id`");
  fs::remove(dir_ / "identity.json");
  fs::create_directory(dir_ / "identity.json");
  EXPECT_EQ(load_worker_identity(dir_).error().message(), "identity store: Is a directory");
}

namespace {

// A node's RSA key and client certificate, another node's, and their CA; made once
// per test process.
const test::TestPki& node_pki() {
  static test::TestPki p(nlohmann::json::array({
      {{"name", "ca"}, {"ca", true}},
      {{"name", "node"}, {"issuer", "ca"}, {"eku", "client"}, {"key", "rsa"}},
      {{"name", "other"}, {"issuer", "ca"}, {"eku", "client"}, {"key", "rsa"}},
  }));
  return p;
}

}  // namespace

// Files that stand but cannot be used for a connection: the error names the file
// and says what it lacks, as for an "identity.json" that cannot be read.
TEST_F(IdentityDirTest, AnIdentityThatStandsButCannotBeUsedNamesTheFile) {
  const auto& pki = node_pki();
  const std::string node_key = pki.at("node").key_pem;
  const std::string node_cert = pki.at("node").cert_pem;
  const std::string ca = pki.at("ca").cert_pem;
  const std::string encrypted = test::shell_output("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in '" +
                                                   pki.at("node").key_path + "'");
  ASSERT_THAT(encrypted, HasSubstr("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  const std::string undecodable_key = "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n";
  const std::string undecodable_rsa_key = "-----BEGIN RSA PRIVATE KEY-----\nQUJD\n-----END RSA PRIVATE KEY-----\n";
  const std::string undecodable_cert = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";

  fs::create_directories(dir_);
  put(dir_ / "identity.json", R"(["w","o","r","n","p","u"])");
  auto put_usable = [&] {
    put(dir_ / "key.pem", node_key);
    put(dir_ / "cert.pem", node_cert);
    put(dir_ / "ca.pem", ca);
  };
  put_usable();
  auto usable = load_usable_worker_identity(dir_);
  ASSERT_TRUE(usable) << usable.error().message();
  EXPECT_EQ(usable->key_pem, node_key);

  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::string error;  // the start of the message
  };
  const std::vector<Case> cases = {
      {"key not a key", "key.pem", "garbage\n",
       "identity store: key.pem: no private key: the file needs a PEM \"PRIVATE KEY\" (PKCS#8) or \"RSA PRIVATE "
       "KEY\" (PKCS#1) block"},
      {"key encrypted", "key.pem", encrypted,
       "identity store: key.pem: the private key is encrypted; the worker needs it unencrypted"},
      {"PKCS#8 block without a key", "key.pem", undecodable_key,
       "identity store: key.pem: the \"PRIVATE KEY\" block holds no private key"},
      {"PKCS#8 block cut short", "key.pem", node_key.substr(0, node_key.size() / 2),
       "identity store: key.pem: the \"PRIVATE KEY\" block cannot be decoded"},
      {"PKCS#1 block without a key", "key.pem", undecodable_rsa_key,
       "identity store: key.pem: the \"RSA PRIVATE KEY\" block holds no RSA private key"},
      {"certificate not a certificate", "cert.pem", "garbage\n",
       "identity store: cert.pem: no certificate: the file needs a PEM \"CERTIFICATE\" block"},
      {"certificate cut short", "cert.pem", node_cert.substr(0, node_cert.size() / 2),
       "identity store: cert.pem: the \"CERTIFICATE\" block cannot be decoded"},
      {"certificate block without a certificate", "cert.pem", undecodable_cert,
       "identity store: cert.pem: certificate 1 of the file is no X.509 certificate"},
      {"chain with a damaged second certificate", "cert.pem", node_cert + undecodable_cert,
       "identity store: cert.pem: certificate 2 of the file is no X.509 certificate"},
      {"certificate of another key", "cert.pem", pki.at("other").cert_pem,
       "identity store: cert.pem: the certificate is not for the key in key.pem"},
      {"CA not a certificate", "ca.pem", "garbage\n",
       "identity store: ca.pem: no certificate: the file needs a PEM \"CERTIFICATE\" block"},
      {"CA block without a certificate", "ca.pem", undecodable_cert,
       "identity store: ca.pem: certificate 1 of the file is no X.509 certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_usable();
    put(dir_ / c.file, c.text);
    auto loaded = load_usable_worker_identity(dir_);
    ASSERT_FALSE(loaded) << "loaded with " << c.file << ":\n" << c.text;
    EXPECT_EQ(loaded.error().kind(), WorkerError::Kind::IdentityStore);
    EXPECT_THAT(loaded.error().message(), ::testing::StartsWith(c.error));
  }
}

// `openssl rsa -traditional` writes the same RSA key in PKCS#1 form: it loads as
// that key, in PKCS#8 for the rest of the node, and the file is left as it is.
TEST_F(IdentityDirTest, ATraditionalRsaKeyLoadsAsTheSameKey) {
  const auto& pki = node_pki();
  const std::string traditional =
      test::shell_output("openssl rsa -traditional -in '" + pki.at("node").key_path + "' 2>/dev/null");
  ASSERT_THAT(traditional, HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
  fs::create_directories(dir_);
  put(dir_ / "identity.json", R"(["w","o","r","n","p","u"])");
  put(dir_ / "key.pem", traditional);
  put(dir_ / "cert.pem", pki.at("node").cert_pem);
  put(dir_ / "ca.pem", pki.at("ca").cert_pem);

  auto loaded = load_usable_worker_identity(dir_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_THAT(loaded->key_pem, HasSubstr("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(split_pem_private_key(loaded->key_pem), split_pem_private_key(pki.at("node").key_pem));
  EXPECT_TRUE(certificate_matches_key(loaded->cert_pem, loaded->key_pem));
  EXPECT_EQ(*read_file(dir_ / "key.pem"), traditional);
  // Loaded without the check (as the renewal and the gateways load it), the same key.
  auto plain = load_worker_identity(dir_);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->key_pem, loaded->key_pem);
}

namespace {

// `load` run on a thread of its own, waited for up to a limit only a hang reaches. A
// load stuck opening or reading the FIFO at `fifo` is then let go (a writer opens
// the FIFO and closes it) and the result says it hung.
template <typename Load>
std::optional<WorkerResult<WorkerIdentity>> load_unless_it_hangs(Load load, const fs::path& fifo) {
  auto pending = std::async(std::launch::async, load);
  if (pending.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return pending.get();
  for (;;) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      if (pending.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
    } else if (pending.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      break;
    }
  }
  (void)pending.get();
  return std::nullopt;
}

}  // namespace

// What stands where an identity file belongs but is no identity file: a FIFO, a
// device (a link to one), a file far larger than any key or certificate. Each is
// refused at once and named, never waited on or read whole. A link to a regular
// file is still read (the files may be kept elsewhere and linked in), and a file
// of up to 1 MiB is taken whatever else it holds beside its PEM blocks.
TEST_F(IdentityDirTest, WhatIsNoIdentityFileIsRefusedWithoutReadingIt) {
  const auto& pki = node_pki();
  fs::create_directories(dir_);
  const fs::path elsewhere = fs::path(root_) / "elsewhere";
  fs::create_directories(elsewhere);
  const std::map<std::string, std::string> usable = {{"identity.json", R"(["w","o","r","n","p","u"])"},
                                                     {"key.pem", pki.at("node").key_pem},
                                                     {"cert.pem", pki.at("node").cert_pem},
                                                     {"ca.pem", pki.at("ca").cert_pem}};
  auto put_usable = [&] {
    for (const auto& [name, text] : usable) {
      fs::remove(dir_ / name);
      put(dir_ / name, text);
    }
  };
  auto padded_to = [](std::string text, std::size_t size) {
    const std::string line = "# padding\n";
    while (text.size() + line.size() <= size) text += line;
    text.append(size - text.size(), '#');
    return text;
  };
  enum class Shape { Fifo, LinkToDevNull, Padded, LinkToARegularFile };
  struct Case {
    const char* file;
    Shape shape;
    std::size_t size = 0;  // Padded: the file's size
    const char* error = nullptr;  // nothing: it loads as the usable identity
  };
  const std::vector<Case> cases = {
      {"key.pem", Shape::Fifo, 0, "identity store: key.pem: not a regular file"},
      {"key.pem", Shape::LinkToDevNull, 0, "identity store: key.pem: not a regular file"},
      {"key.pem", Shape::Padded, 2u << 20, "identity store: key.pem: larger than the limit of 1048576 bytes"},
      {"key.pem", Shape::Padded, (1u << 20) + 1, "identity store: key.pem: larger than the limit of 1048576 bytes"},
      {"key.pem", Shape::Padded, 1u << 20},
      {"key.pem", Shape::LinkToARegularFile},
      {"cert.pem", Shape::Fifo, 0, "identity store: cert.pem: not a regular file"},
      {"cert.pem", Shape::LinkToDevNull, 0, "identity store: cert.pem: not a regular file"},
      {"cert.pem", Shape::Padded, 2u << 20, "identity store: cert.pem: larger than the limit of 1048576 bytes"},
      {"cert.pem", Shape::LinkToARegularFile},
      {"ca.pem", Shape::Fifo, 0, "identity store: ca.pem: not a regular file"},
      {"ca.pem", Shape::LinkToDevNull, 0, "identity store: ca.pem: not a regular file"},
      {"ca.pem", Shape::Padded, 2u << 20, "identity store: ca.pem: larger than the limit of 1048576 bytes"},
      {"ca.pem", Shape::LinkToARegularFile},
      {"identity.json", Shape::Fifo, 0, "identity store: identity.json: not a regular file"},
      {"identity.json", Shape::LinkToDevNull, 0, "identity store: identity.json: not a regular file"},
      {"identity.json", Shape::LinkToARegularFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} shape {} size {}", c.file, static_cast<int>(c.shape), c.size));
    put_usable();
    const fs::path path = dir_ / c.file;
    switch (c.shape) {
      case Shape::Fifo:
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Shape::LinkToDevNull:
        fs::remove(path);
        fs::create_symlink("/dev/null", path);
        break;
      case Shape::Padded: put(path, padded_to(usable.at(c.file), c.size)); break;
      case Shape::LinkToARegularFile:
        put(elsewhere / c.file, usable.at(c.file));
        fs::remove(path);
        fs::create_symlink(elsewhere / c.file, path);
        break;
    }
    auto loaded = load_unless_it_hangs([&] { return load_usable_worker_identity(dir_); }, path);
    ASSERT_TRUE(loaded) << "the load hung on " << c.file;
    if (!c.error) {
      ASSERT_TRUE(*loaded) << loaded->error().message();
      EXPECT_EQ((*loaded)->cert_pem.find(pki.at("node").cert_pem), 0u);
      continue;
    }
    ASSERT_FALSE(*loaded);
    EXPECT_EQ(loaded->error().kind(), WorkerError::Kind::IdentityStore);
    EXPECT_EQ(loaded->error().message(), c.error);
  }
}

TEST_F(IdentityDirTest, PersistWritesEveryFileWithItsModeAndReplacesCaAtomically) {
  // An earlier enrollment's CA, with a second name that shows whether the old inode
  // was written in place.
  fs::create_directories(dir_);
  put(dir_ / "ca.pem", "OLD CA");
  fs::create_hard_link(dir_ / "ca.pem", root_ / "old-ca-link");

  mode_t old_umask = ::umask(022);
  auto r = persist_identity(dir_, "10.1.2.3", 9443, "KEY-PEM", response("a"));
  ::umask(old_umask);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(test::mode_of(dir_), 0700u);
  EXPECT_EQ(test::mode_of(dir_ / "key.pem"), 0600u);
  EXPECT_EQ(test::mode_of(dir_ / "cert.pem"), 0600u);
  EXPECT_EQ(test::mode_of(dir_ / "identity.json"), 0600u);
  EXPECT_EQ(test::mode_of(dir_ / "ca.pem"), 0644u);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{kIdentityLockFile, "ca.pem", "cert.pem", "identity.json", "key.pem"}));
  EXPECT_EQ(*read_file(root_ / "old-ca-link"), "OLD CA");
  EXPECT_NE(inode_of(dir_ / "ca.pem"), inode_of(root_ / "old-ca-link"));

  auto id = load_worker_identity(dir_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->key_pem, "KEY-PEM");
  EXPECT_EQ(id->cert_pem, "CERT-a");
  EXPECT_EQ(id->ca_pem, "CA-a");
  EXPECT_EQ(id->meta.worker_id, "wkr-a");
  EXPECT_EQ(id->meta.spki_pin, "pin-a");
  EXPECT_EQ(id->meta.not_after, "2030-01-01");
  EXPECT_EQ(id->meta.controller_url, "wss://10.1.2.3:9443/ws/worker");

  // "ca.pem" follows the umask; the owner-only files do not.
  old_umask = ::umask(077);
  ASSERT_TRUE(persist_identity(dir_, "h", 1, "KEY", response("b")));
  ::umask(0);
  ASSERT_TRUE(write_secret_file(dir_ / "data_token", "tok"));
  ::umask(old_umask);
  EXPECT_EQ(test::mode_of(dir_ / "ca.pem"), 0600u);
  EXPECT_EQ(test::mode_of(dir_ / "data_token"), 0600u);
}

TEST_F(IdentityDirTest, ConcurrentEnrollmentsNeverLeaveAKeyBesideAnotherCertificate) {
  ASSERT_TRUE(persist_identity(dir_, "h", 1, "KEY-init", response("init")));
  constexpr int kRounds = 40;
  // Two writers start each round together; the main thread checks between rounds
  // that every file comes from one and the same enrollment.
  std::barrier sync(3);
  auto writer = [&](char who) {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      std::string tag = fmt::format("{}{}", who, i);
      auto r = persist_identity(dir_, "h", 1, "KEY-" + tag, response(tag));
      EXPECT_TRUE(r) << r.error().message();
      sync.arrive_and_wait();
    }
  };
  std::thread a([&] { writer('A'); });
  std::thread b([&] { writer('B'); });
  int mixed = 0;
  for (int i = 0; i < kRounds; ++i) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    auto id = load_worker_identity(dir_);
    ASSERT_TRUE(id) << id.error().message();
    const std::string tag = id->key_pem.substr(4);
    if (id->cert_pem != "CERT-" + tag || id->ca_pem != "CA-" + tag || id->meta.worker_id != "wkr-" + tag) ++mixed;
  }
  a.join();
  b.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{kIdentityLockFile, "ca.pem", "cert.pem", "identity.json", "key.pem"}));
}

// A re-enrollment stopped after any of its renames (the process dies there) leaves
// either a complete identity or none, never a key beside another certificate.
TEST_F(IdentityDirTest, AReplacementKilledAtAnyStepLeavesNoMixedIdentity) {
  // The old "identity.json" moved aside, then the four files of the new one.
  const std::vector<std::string> steps = {"identity.json", "key.pem", "cert.pem", "ca.pem", "identity.json"};
  for (std::size_t kill_after = 0; kill_after < steps.size(); ++kill_after) {
    SCOPED_TRACE(steps[kill_after]);
    fs::remove_all(dir_);
    ASSERT_TRUE(persist_identity(dir_, "h", 1, "KEY-old", response("old")));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::size_t seen = 0;
      (void)persist_identity(dir_, "h", 1, "KEY-new", response("new"), [&](std::string_view) {
        if (seen++ == kill_after) ::_exit(0);
      });
      ::_exit(1);  // the replacement ran to its end: the hook never stopped it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto id = load_worker_identity(dir_);
    if (kill_after + 1 == steps.size()) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(id->key_pem, "KEY-new");
      EXPECT_EQ(id->cert_pem, "CERT-new");
    } else {
      ASSERT_FALSE(id) << "key " << id->key_pem << " with certificate " << id->cert_pem;
      EXPECT_EQ(id.error().kind(), WorkerError::Kind::NotEnrolled);
    }
    // The next enrollment completes and leaves the directory as a first one would.
    ASSERT_TRUE(persist_identity(dir_, "h", 1, "KEY-again", response("again")));
    auto again = load_worker_identity(dir_);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->cert_pem, "CERT-again");
    // Hidden leftovers of the stopped process (its staged files) may stay; no other
    // file does.
    std::vector<std::string> visible;
    for (auto& n : names_in(dir_))
      if (n[0] != '.') visible.push_back(n);
    EXPECT_EQ(visible, (std::vector<std::string>{"ca.pem", "cert.pem", "identity.json", "key.pem"}));
  }
  // Not stopped: the new identity, complete, and nothing set aside stays behind.
  fs::remove_all(dir_);
  ASSERT_TRUE(persist_identity(dir_, "h", 1, "KEY-old", response("old")));
  std::vector<std::string> seen;
  ASSERT_TRUE(persist_identity(dir_, "h", 1, "KEY-new", response("new"), [&](std::string_view n) { seen.emplace_back(n); }));
  EXPECT_EQ(seen, steps);
  auto id = load_worker_identity(dir_);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->key_pem, "KEY-new");
  EXPECT_EQ(id->cert_pem, "CERT-new");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{kIdentityLockFile, "ca.pem", "cert.pem", "identity.json", "key.pem"}));
}

TEST_F(IdentityDirTest, WriteIdentityFilesReplacesAGroupOwnerOnly) {
  ::umask(0);
  auto r = write_identity_files(dir_, {{kDataGatewayCertFile, "GW-CERT"}, {kDataTokenFile, "token"}});
  ::umask(022);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*read_file(dir_ / kDataGatewayCertFile), "GW-CERT");
  EXPECT_EQ(*read_file(dir_ / kDataTokenFile), "token");
  EXPECT_EQ(test::mode_of(dir_ / kDataGatewayCertFile), 0600u);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{kIdentityLockFile, "data_gateway_cert.pem", "data_token"}));
  // An identity directory that is a link to the real one is followed.
  fs::create_directory_symlink(dir_, root_ / "linked");
  ASSERT_TRUE(write_secret_file(root_ / "linked" / kModelTransferTokenFile, "mt"));
  EXPECT_EQ(*read_file(dir_ / kModelTransferTokenFile), "mt");
  auto missing_parent = write_secret_file(fs::path(root_) / "no-such-dir" / "x", "y");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().kind(), WorkerError::Kind::Io);
}

TEST(MachineId, ValidatesTheFileAndCreatesItOnce) {
  fs::path root = test::make_temp_dir();
  const fs::path path = root / "machine-id";
  struct Case {
    std::string content;
    std::string expect;  // the id, or an error text
    bool ok;
  };
  std::vector<Case> cases = {
      {"  0F1E2D3C-4B5A-4978-8A9B-0C1D2E3F4A5B \n", "0f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b", true},
      {"0f1e2d3c-4b5a-5978-8a9b-0c1d2e3f4a5b\n", path.string() + " does not contain a valid UUIDv4", false},
      {"0f1e2d3c-4b5a-4978-ca9b-0c1d2e3f4a5b\n", path.string() + " does not contain a valid UUIDv4", false},
      {"0f1e2d3c4b5a-4978-8a9b-0c1d2e3f4a5b-\n", path.string() + " does not contain a valid UUIDv4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    put(path, c.content);
    auto r = validate_machine_id(path);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.expect);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "identity store: " + c.expect);
    }
  }
  fs::remove(path);
  EXPECT_EQ(validate_machine_id(path).error().message(),
            "identity store: " + path.string() + ": No such file or directory");

  ::setenv("GPUZ_MACHINE_ID_FILE", "", 1);
  EXPECT_EQ(read_node_paths().machine_id_file, fs::path("/etc/gpu-zorvane/machine-id"));
  const fs::path nested = root / "a" / "b" / "machine-id";
  ::setenv("GPUZ_MACHINE_ID_FILE", nested.c_str(), 1);
  EXPECT_EQ(read_node_paths().machine_id_file, nested);
  ::unsetenv("GPUZ_MACHINE_ID_FILE");

  // Concurrent first starts agree on one id.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = load_or_create_machine_id(nested);
      ids[i] = r ? *r : "error: " + r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
  ASSERT_TRUE(validate_machine_id(nested));
  EXPECT_EQ(*validate_machine_id(nested), ids[0]);
  auto content = read_file(nested);
  EXPECT_EQ(content->size(), 37u);
  EXPECT_EQ(content->back(), '\n');
  EXPECT_EQ(test::mode_of(nested), 0600u);
  EXPECT_EQ(names_in(nested.parent_path()), std::vector<std::string>{"machine-id"});
  EXPECT_EQ(*load_or_create_machine_id(nested), ids[0]);

  // An id that cannot be written names its file.
  const fs::path blocked = root / "a" / "b" / "machine-id" / "machine-id";
  auto refused = load_or_create_machine_id(blocked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error(), std::errc::not_a_directory);
  EXPECT_EQ(refused.error().message(),
            "io: cannot write the installation id " + blocked.string() + ": Not a directory");
  fs::remove_all(root);
}

namespace {

constexpr uid_t kOtherAccount = 65534;

// What another account got when it opened a new folder the instant it appeared:
// a child that watches `parent` (the watch added while it may still read it), then
// runs as uid 65534 and opens `parent/name` as soon as it is made. "opened" or the
// error's text.
class NewFolderWatcher {
 public:
  NewFolderWatcher(const fs::path& parent, const std::string& name) {
    int ready[2], result[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(result, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(result[0]);
      int in = ::inotify_init1(IN_CLOEXEC);
      if (in < 0 || ::inotify_add_watch(in, parent.c_str(), IN_CREATE) < 0) ::_exit(2);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherAccount) != 0 || ::setuid(kOtherAccount) != 0) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      const fs::path target = parent / name;
      alignas(inotify_event) char buf[4096];
      for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) ::_exit(4);
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len > 0 && name == ev->name) {
            int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            std::string what = fd >= 0 ? "opened" : std::strerror(errno);
            (void)!::write(result[1], what.data(), what.size());
            ::_exit(0);
          }
          p += sizeof(inotify_event) + ev->len;
        }
      }
    }
    ::close(ready[1]);
    ::close(result[1]);
    result_ = UniqueFd(result[0]);
    char c = 0;
    ready_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~NewFolderWatcher() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }
  // What the account got; "no folder made" when the watcher saw none in time.
  std::string outcome() {
    pollfd p{result_.get(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return "no folder made";
    char buf[256];
    ssize_t n = ::read(result_.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "no folder made";
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  UniqueFd result_;
};

// Runs `fn` in a child, where it may hang, and says what it returned or "hung"
// after `limit`.
std::string in_child_unless_it_hangs(const std::function<std::string()>& fn, std::chrono::seconds limit) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const std::string r = fn();
    (void)write_all_fd(p[1], r);
    ::_exit(0);
  }
  ::close(p[1]);
  UniqueFd read_end(p[0]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool hung = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd pfd{read_end.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) == 0) {
      hung = true;
      break;
    }
    char buf[512];
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (hung) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return hung ? "hung" : out;
}

std::string outcome_of(const WorkerResult<void>& r) { return r ? "ok" : r.error().message(); }

}  // namespace

// Every level of the identity folder a writer makes (and of the installation id's
// folder) is owner-only from the instant it exists: an account that opens it the
// moment it appears is refused, so no descriptor of it is ever in another's hands.
// Several rounds each: on a folder made open and narrowed afterwards, the account
// wins some of them.
TEST_F(IdentityDirTest, AFolderIsOwnerOnlyFromTheInstantItIsMade) {
  // The account may reach the folders' parent, as it may reach "/etc".
  const fs::path parent = root_ / "reachable";
  fs::create_directories(parent);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::string made;  // the first level made, watched in `parent`
    std::function<WorkerResult<void>()> write;
    std::vector<fs::path> private_levels;
  };
  const fs::path identity = parent / "identity";
  const fs::path nested = parent / "node" / "identity";
  const fs::path id_file = parent / "etc" / "machine-id";
  const std::vector<Case> cases = {
      {"an enrollment", "identity", [&] { return persist_identity(identity, "h", 1, "KEY", response("a")); }, {identity}},
      {"the registration's files", "identity",
       [&] { return write_identity_files(identity, {{kDataTokenFile, "token"}}); }, {identity}},
      {"an enrollment with the folder's parent", "node",
       [&] { return persist_identity(nested, "h", 1, "KEY", response("a")); }, {nested.parent_path(), nested}},
      {"the installation id's folder", "etc",
       [&]() -> WorkerResult<void> {
         auto id = load_or_create_machine_id(id_file);
         if (!id) return Err{std::move(id).error()};
         return {};
       },
       {id_file.parent_path()}},
  };
  constexpr int kRounds = 12;
  const mode_t old_umask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < kRounds; ++round) {
      fs::remove_all(parent / c.made);
      NewFolderWatcher account(parent, c.made);
      ASSERT_TRUE(account.ready());
      auto written = c.write();
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(account.outcome(), "Permission denied") << "round " << round;
      for (const auto& level : c.private_levels) EXPECT_EQ(test::mode_of(level), 0700u) << level;
    }
  }
  ::umask(old_umask);
}

// A folder that stands already: private and this account's own, it is used; one
// others could only read or enter is made owner-only before anything goes in; one
// of another account, or one others could write into (their files may be in it),
// is refused with nothing written, naming the folder and the way out.
TEST_F(IdentityDirTest, AFolderThatStandsIsUsedMadePrivateOrRefused) {
  struct Case {
    mode_t mode;
    uid_t owner;
    const char* refusal;  // nothing: written, and the folder ends 0700
  };
  const std::vector<Case> cases = {
      {0700, 0, nullptr},
      {0755, 0, nullptr},
      {0750, 0, nullptr},
      {0777, 0, "can be written by other accounts (mode 0777)"},
      {01777, 0, "can be written by other accounts (mode 1777)"},
      {0770, 0, "can be written by other accounts (mode 0770)"},
      {0700, kOtherAccount, "belongs to another account (uid 65534)"},
  };
  struct Writer {
    const char* what;
    std::function<WorkerResult<void>(const fs::path&)> write;
    const char* file;
  };
  const std::vector<Writer> writers = {
      {"enrollment", [](const fs::path& d) { return persist_identity(d, "h", 1, "KEY", response("a")); }, "key.pem"},
      {"the gateway key", [](const fs::path& d) { return write_secret_file(d / kDataGatewayKeyFile, "GWKEY"); },
       kDataGatewayKeyFile},
      {"register answer", [](const fs::path& d) { return write_identity_files(d, {{kDataTokenFile, "t"}}); },
       kDataTokenFile},
  };
  for (const auto& w : writers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, mode {:o}, owner {}", w.what, c.mode, c.owner));
      fs::remove_all(dir_);
      ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
      ASSERT_EQ(::chown(dir_.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);
      auto r = w.write(dir_);
      if (!c.refusal) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(fs::exists(dir_ / w.file));
        EXPECT_EQ(test::mode_of(dir_), 0700u);
        continue;
      }
      ASSERT_FALSE(r) << "written into the folder";
      EXPECT_THAT(r.error().message(), HasSubstr("the identity folder " + dir_.string() + " " + c.refusal));
      EXPECT_EQ(names_in(dir_), std::vector<std::string>{}) << "something went into the folder";
      EXPECT_EQ(test::mode_of(dir_), c.mode) << "the refused folder was changed";
    }
  }
}

// A flock on the folder itself (taken through a descriptor of the folder, as one
// another account opened while it could would) stops no writer: their lock is a
// file inside the folder, out of that descriptor's reach.
TEST_F(IdentityDirTest, AFlockOnTheFolderItselfStopsNoWriter) {
  ASSERT_TRUE(persist_identity(dir_, "h", 1, "KEY-old", response("old")));
  UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  ASSERT_EQ(::flock(folder.get(), LOCK_EX | LOCK_NB), 0);
  const std::string got = in_child_unless_it_hangs(
      [&] {
        return fmt::format("{} {} {}", outcome_of(persist_identity(dir_, "h", 1, "KEY-new", response("new"))),
                           outcome_of(write_secret_file(dir_ / kDataGatewayKeyFile, "GWKEY")),
                           outcome_of(write_identity_files(dir_, {{kDataTokenFile, "t"}, {kMetricsScrapeTokenFile, "m"}})));
      },
      std::chrono::seconds(60));
  EXPECT_EQ(got, "ok ok ok");
  auto id = load_worker_identity(dir_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->key_pem, "KEY-new");
  EXPECT_EQ(*read_file(dir_ / kDataGatewayKeyFile), "GWKEY");
  // The writers' lock: owner-only from its first instant, whatever the umask.
  EXPECT_EQ(test::mode_of(dir_ / kIdentityLockFile), 0600u);
}

// A writer held up by the lock (another process of this account holds it) says so
// past the first limit, naming the lock file, and again at every repeat; it writes
// once the lock is free.
TEST_F(IdentityDirTest, AWriterWaitingForTheLockSaysWhichLockItWaitsFor) {
  ASSERT_TRUE(persist_identity(dir_, "h", 1, "KEY-old", response("old")));
  const IdentityLockWaits saved = identity_lock_waits();
  identity_lock_waits() = {std::chrono::milliseconds(100), std::chrono::milliseconds(200)};
  const fs::path lock_path = dir_ / kIdentityLockFile;
  UniqueFd holder(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  test::LogCapture logs;
  auto written = std::async(std::launch::async, [&] { return write_secret_file(dir_ / kDataTokenFile, "token"); });
  const std::vector<std::string> warning = {"WARN", "waiting for the identity folder's lock", "lock=" + lock_path.string()};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (logs.count(warning) < 2 && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(written.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "written under a held lock";
  }
  EXPECT_GE(logs.count(warning), 2u) << logs.text();
  EXPECT_FALSE(fs::exists(dir_ / kDataTokenFile));
  ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
  ASSERT_EQ(written.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = written.get();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(*read_file(dir_ / kDataTokenFile), "token");
  identity_lock_waits() = saved;
}

// Descriptors running short while the identity or the installation id is read is
// an error of the moment (Io, naming the file), which the link retries; what the
// file is (no regular file, no UUID, a damaged record) stays the identity store's,
// which ends the daemon. Read in a child whose descriptor limit is below every
// descriptor it holds.
TEST_F(IdentityDirTest, DescriptorsShortAreAnErrorOfTheMomentNotADamagedFile) {
  ASSERT_TRUE(persist_identity(dir_, "h", 1, "KEY", response("a")));
  const fs::path id_file = root_ / "machine-id";
  ASSERT_TRUE(load_or_create_machine_id(id_file));
  const std::string got = in_child_unless_it_hangs(
      [&] {
        struct rlimit lim {};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 3;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("cannot lower the limit");
        auto id = load_worker_identity(dir_);
        auto machine = validate_machine_id(id_file);
        auto kind = [](WorkerError::Kind k) { return k == WorkerError::Kind::Io ? "Io" : "other"; };
        return fmt::format("{} {}\n{} {}", id ? "loaded" : kind(id.error().kind()), id ? "" : id.error().message(),
                           machine ? "read" : kind(machine.error().kind()), machine ? "" : machine.error().message());
      },
      std::chrono::seconds(60));
  EXPECT_EQ(got, fmt::format("Io io: identity.json: Too many open files\nIo io: {}: Too many open files", id_file.string()));

  ::unlink(id_file.c_str());
  ASSERT_EQ(::mkfifo(id_file.c_str(), 0600), 0);
  auto fifo = validate_machine_id(id_file);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), WorkerError::Kind::IdentityStore);
  EXPECT_EQ(fifo.error().message(), "identity store: " + id_file.string() + ": not a regular file");
  auto loaded_fifo = load_or_create_machine_id(id_file);
  ASSERT_FALSE(loaded_fifo);
  EXPECT_EQ(loaded_fifo.error().kind(), WorkerError::Kind::IdentityStore);
}
