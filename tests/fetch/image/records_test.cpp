/*
 * Checks how registry certificates, image aliases and image-use markers are laid out on disk, and
 * how alias text is read back. The tests that write use a temporary folder of their own and judge
 * the outcome from outside, by the names present, the bytes and the permission bits. The
 * certificate tests run the installer on a fresh, a filled and a blocked destination; the alias
 * test writes one record, then checks both its raw text and its reading.
 */
#include "fetch/image/records.hpp"

#include "base/files.hpp"
#include "base/fnv1a.hpp"
#include "workloads/image_use.hpp"
#include "fetch/image/image_support.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace gpuz;
using namespace gpuz::fetch;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
// directly with 0600. A failed stat is reported without stopping the test, and the zeroed struct
// then gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for one scope and puts the old one back even when an ASSERT returns early. The
// umask belongs to the whole process, so other threads see the change too.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

// A second attempt replaces all three files; the key is owner-only even under
// umask 000, and no temporary is left beside them.
TEST(RegistryCertificates, ASecondAttemptReplacesAllThreeAndTheKeyStaysPrivate) {
  test::TempDir tmp;
  Umask open_umask(0);
  ASSERT_TRUE(install_registry_certificates(tmp.path, "[fd00::7]:8300", "ca1", "cert1", "key1").ok());
  ASSERT_TRUE(install_registry_certificates(tmp.path, "[fd00::7]:8300", "ca2", "cert2", "key2").ok());
  const fs::path dir = tmp.path / "[fd00::7]:8300";
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"ca.crt", "client.cert", "client.key"}));
  EXPECT_EQ(read_file(dir / "ca.crt").value(), "ca2");
  EXPECT_EQ(read_file(dir / "client.cert").value(), "cert2");
  EXPECT_EQ(read_file(dir / "client.key").value(), "key2");
  EXPECT_EQ(mode_of(dir / "client.key"), 0600u);
  // With umask 0 nothing is masked off, so 0666 here proves the mask was open and that the key's
  // 0600 did not come from it.
  EXPECT_EQ(mode_of(dir / "ca.crt"), 0666u);
}

// A failed step removes its temporary: a key is never left behind under a
// temporary name.
TEST(RegistryCertificates, AFailedWriteLeavesNoTemporary) {
  test::TempDir tmp;
  const fs::path dir = tmp.path / "h:1";
  fs::create_directories(dir / "client.key");  // a folder where the key goes: the rename fails
  fs::create_directories(dir / "client.key" / "inside");
  auto r = install_registry_certificates(tmp.path, "h:1", "ca", "cert", "secret key");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("publish certs.d: ")) << r.error();
  // The first two files are published before the key fails. The third name is still the blocking
  // folder; a leftover temporary would show as a fourth.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"ca.crt", "client.cert", "client.key"}));

  // A parent that is a file: the folder cannot be made.
  test::write_text(tmp.path / "file", "x");
  auto nested = write_file_atomically(tmp.path / "file" / "ca.crt", "ca", false);
  ASSERT_FALSE(nested.ok());
  EXPECT_TRUE(nested.error().starts_with("create certs.d: ")) << nested.error();
  // A bare file name has an empty parent path and is refused, not written to the working
  // directory.
  EXPECT_EQ(write_file_atomically("ca.crt", "x", false).error(), "certificate path has no parent");
}

// An empty setting would put the key files in the working directory.
TEST(RegistryCertificates, AnEmptyCertsSettingCountsAsUnset) {
  test::EnvGuard env;
  env.set("GPUZ_DOCKER_CERTS_DIR", "");
  EXPECT_EQ(docker_certs_base(), fs::path("/etc/docker/certs.d"));
  env.set("GPUZ_DOCKER_CERTS_DIR", "/srv/certs");
  EXPECT_EQ(docker_certs_base(), fs::path("/srv/certs"));
  env.unset("GPUZ_DOCKER_CERTS_DIR");
  EXPECT_EQ(docker_certs_base(), fs::path("/etc/docker/certs.d"));
}

TEST(ImageAliases, PathsRecordsAndMarkers) {
  test::TempDir tmp;
  // SHA-256 of "ubuntu".
  EXPECT_EQ(image_alias_path(tmp.path, "ubuntu"),
            tmp.path / "image-aliases" / "7804a56a5c7636cc05814736f44139e32920810d3bd51aa099a5df932e754ce9.json");
  // References that differ only in case have markers and aliases of their own.
  EXPECT_NE(image_alias_path(tmp.path, "App:1"), image_alias_path(tmp.path, "app:1"));
  EXPECT_NE(image_use_marker_path(tmp.path, "App:1"), image_use_marker_path(tmp.path, "app:1"));
  EXPECT_EQ(image_use_marker_path(tmp.path, "app:1"), tmp.path / "image-use" / fnv1a_hex("app:1"));

  ASSERT_TRUE(write_image_alias(tmp.path, {"app:1", "sha256:1"}).ok());
  EXPECT_EQ(read_file(image_alias_path(tmp.path, "app:1")).value(), R"({"canonical":"app:1","image_id":"sha256:1"})");
  EXPECT_EQ(names_in(tmp.path / "image-aliases").size(), 1u);
  auto back = read_image_alias(tmp.path, "app:1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->image_id, "sha256:1");
  EXPECT_FALSE(read_image_alias(tmp.path, "App:1"));

  EXPECT_EQ(read_image_alias_text(R"({"image_id":"x","canonical":"a","more":{"x":[]}})").value().canonical, "a");
  EXPECT_TRUE(read_image_alias_text(R"({"canonical":"a"})").error().message.starts_with("missing field `image_id`"));
  EXPECT_NE(read_image_alias_text(R"({"canonical":1,"image_id":"x"})").error().message.find("expected a string"),
            std::string::npos);
  EXPECT_NE(read_image_alias_text(R"("x")").error().message.find("struct ImageAlias"), std::string::npos);
  // Unknown keys are skipped, as `more` above shows, but not at any depth: 200 nested arrays under
  // `d` bring a refusal although both required fields are present.
  std::string deep(200, '[');
  EXPECT_FALSE(read_image_alias_text(R"({"canonical":"a","image_id":"x","d":)" + deep + std::string(200, ']') + "}").ok());
}
