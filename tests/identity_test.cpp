#include "identity.hpp"

#include "base/files.hpp"
#include "config.hpp"
#include "support/controller/test_controller.hpp"
#include "support/process/process.hpp"
#include "tls.hpp"
#include "support/scoped.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <map>
#include <cstdlib>
#include <set>
#include <thread>

#include <fcntl.h>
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
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"ca.pem", "cert.pem", "identity.json", "key.pem"}));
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
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"ca.pem", "cert.pem", "identity.json", "key.pem"}));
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
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"ca.pem", "cert.pem", "identity.json", "key.pem"}));
}

TEST_F(IdentityDirTest, WriteIdentityFilesReplacesAGroupOwnerOnly) {
  ::umask(0);
  auto r = write_identity_files(dir_, {{kDataGatewayCertFile, "GW-CERT"}, {kDataTokenFile, "token"}});
  ::umask(022);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*read_file(dir_ / kDataGatewayCertFile), "GW-CERT");
  EXPECT_EQ(*read_file(dir_ / kDataTokenFile), "token");
  EXPECT_EQ(test::mode_of(dir_ / kDataGatewayCertFile), 0600u);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"data_gateway_cert.pem", "data_token"}));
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
