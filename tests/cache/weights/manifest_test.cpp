/*
 * Pins down the weights manifest: its root hash, its consistency rule, its path rule, its JSON
 * form and the error texts. The root hash is taken over a listing of path, sha256 and size, one
 * per line, with the files sorted by path bytes, and an outside tool recomputes it. Reading the
 * JSON checks only shape and number ranges; consistency and paths are separate checks that a
 * caller has to run on the result. Most tests start from sample() and break one thing at a time.
 */
#include "cache/weights/manifest.hpp"

#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

using namespace gpuz;
using namespace gpuz::cache::weights;

namespace {

// The expected root of a manifest without files, whose listing is empty.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string digest_of_listing_with_openssl(const std::string& listing) {
  test::TempDir dir;
  auto file = dir.path / "listing";
  // The temporary stream closes at the end of this statement, so the listing is fully on disk
  // before openssl opens it.
  std::ofstream(file, std::ios::binary) << listing;
  test::ProcessOptions opts;
  opts.own_netns = false;
  auto r = test::run_process({"openssl", "dgst", "-sha256", "-r", file.string()}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With -r openssl prints the digest first and the file name after it; a SHA-256 in hex is 64
  // characters.
  return r.out.substr(0, 64);
}

// The files stand out of path order on purpose, so a root hash that skipped the sorting would
// differ. One size is zero and one does not fit in 32 bits. The root is computed last because it
// depends on the finished list.
WeightsManifest sample() {
  WeightsManifest m;
  m.files = {{"model.safetensors", std::string(64, 'a'), 10},
             {"config.json", std::string(64, 'b'), 0},
             {"a/b.bin", std::string(64, 'c'), 1234567890123ULL}};
  m.total_size = 10 + 0 + 1234567890123ULL;
  m.root_sha256 = manifest_root_sha256(m.files);
  return m;
}

}  // namespace

TEST(WeightsManifest, RootHashIsTheDigestOfTheListingSortedByPathBytes) {
  WeightsManifest m = sample();
  // Sorted by bytes: "a/b.bin" < "config.json" < "model.safetensors".
  std::string listing = "a/b.bin\n" + std::string(64, 'c') + "\n1234567890123\n" + "config.json\n" +
                        std::string(64, 'b') + "\n0\n" + "model.safetensors\n" + std::string(64, 'a') + "\n10\n";
  EXPECT_EQ(m.root_sha256, digest_of_listing_with_openssl(listing));
  // Bytes above 0x7f sort after ASCII, and a prefix sorts first.
  std::vector<ManifestFile> odd = {{"\xc3\xa9", "x", 1}, {"ab", "y", 2}, {"a", "z", 3}};
  // The lead byte 0xc3 is 195 unsigned but negative as a signed char, so a signed comparison would
  // put that path before "a". The digests "x", "y" and "z" show that hashing does not check their
  // form.
  EXPECT_EQ(manifest_root_sha256(odd), digest_of_listing_with_openssl("a\nz\n3\nab\ny\n2\n\xc3\xa9\nx\n1\n"));
  // Order of the input does not matter.
  std::vector<ManifestFile> reversed(m.files.rbegin(), m.files.rend());
  EXPECT_EQ(manifest_root_sha256(reversed), m.root_sha256);
  EXPECT_EQ(manifest_root_sha256({}), kEmptySha);
}

TEST(WeightsManifest, Consistency) {
  WeightsManifest ok = sample();
  EXPECT_TRUE(manifest_is_consistent(ok));

  WeightsManifest empty;
  empty.root_sha256 = kEmptySha;
  EXPECT_TRUE(manifest_is_consistent(empty));
  empty.total_size = 1;
  EXPECT_FALSE(manifest_is_consistent(empty));

  WeightsManifest upper = ok;
  for (auto& c : upper.root_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(manifest_is_consistent(upper));

  WeightsManifest wrong_total = ok;
  // The root hash covers the files and not the total, so it still matches here and only the sum
  // can give the change away.
  wrong_total.total_size += 1;
  EXPECT_FALSE(manifest_is_consistent(wrong_total));

  // Sizes that pass 2^64-1 never wrap to a matching total.
  WeightsManifest overflow;
  // (2^64 - 1) + 2 wraps to 1, the total declared below, while the root hash is right: only a sum
  // that notices overflow refuses this manifest.
  overflow.files = {{"a", std::string(64, 'a'), std::numeric_limits<std::uint64_t>::max()}, {"b", std::string(64, 'a'), 2}};
  overflow.total_size = 1;  // what the wrapped sum would be
  overflow.root_sha256 = manifest_root_sha256(overflow.files);
  EXPECT_FALSE(manifest_is_consistent(overflow));
}

TEST(WeightsManifest, RelativePathCheck) {
  struct Row {
    std::string path;
    bool ok;
  };
  // Dots are refused only as a whole segment, so "..weights" and "x..y" pass while "a/.." does
  // not. The explicit length 3 keeps the NUL byte in the string, which would otherwise end at "a".
  const Row rows[] = {
      {"model.bin", true},      {"a/b/c.bin", true},   {".hidden", true},     {"..weights", true},
      {"a b/ü.bin", true},      {"x..y", true},        {"", false},           {"/abs", false},
      {"a/", false},            {"a//b", false},       {"./a", false},        {"a/./b", false},
      {"../a", false},          {"a/..", false},       {"a\\b", false},       {std::string("a\0b", 3), false},
      {"..", false},            {".", false},
  };
  for (const auto& row : rows) {
    auto r = validate_relative_path(row.path, "published model file path");
    EXPECT_EQ(r.ok(), row.ok) << row.path;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "invalid published model file path: expected a canonical relative path");
    }
  }
  WeightsManifest m = sample();
  // The root hash is left outdated, which does not matter to a check that is handed only the
  // files.
  m.files[1].path = "x/../y";
  auto v = validate_manifest_paths(m.files);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), WeightsError::Kind::InvalidInput);
  EXPECT_EQ(v.error().text(), "invalid weights manifest file path: expected a canonical relative path");
  EXPECT_FALSE(resolve_manifest_file("/d", "../x").ok());
  EXPECT_EQ(resolve_manifest_file("/d", "a/b").value(), std::filesystem::path("/d/a/b"));
}

TEST(WeightsManifest, ReadsAndWritesItsJsonForm) {
  WeightsManifest m = sample();
  json::Value v = weights_manifest_to_value(m);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(v.dump().rfind(R"({"version":1,"files":[{"path":"model.safetensors","sha256":")", 0), 0u);
  auto back = weights_manifest_from_value(v);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, m);

  struct Row {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string file = R"({"path":"a","sha256":"s","size":1})";
  // Unknown fields are skipped in the manifest and in a file entry, and a root of "r" is accepted
  // because reading does not check consistency. Numbers are held to their ranges: 4294967296 is
  // 2^32, too large for the version, and 18446744073709551616 is 2^64, too large for a size.
  const Row rows[] = {
      {R"({"version":1,"files":[)" + file + R"(],"total_size":1,"root_sha256":"r","extra":[1,2]})", ""},
      {R"({"version":1,"files":[{"path":"a","sha256":"s","size":1,"mode":"x"}],"total_size":1,"root_sha256":"r"})", ""},
      {R"({"version":1,"files":[)" + file + R"(],"total_size":1})", "missing field `root_sha256`"},
      {R"({"version":1,"files":[{"path":"a","sha256":"s"}],"total_size":1,"root_sha256":"r"})", "missing field `size`"},
      {R"({"version":1,"version":1,"files":[],"total_size":1,"root_sha256":"r"})", "duplicate field `version`"},
      {R"({"version":1,"files":[{"path":"a","sha256":"s","size":"1"}],"total_size":1,"root_sha256":"r"})", "invalid type"},
      {R"({"version":1,"files":[],"total_size":1.5,"root_sha256":"r"})", "invalid type"},
      {R"({"version":1,"files":[],"total_size":-1,"root_sha256":"r"})", "invalid"},
      {R"({"version":4294967296,"files":[],"total_size":1,"root_sha256":"r"})", "invalid value"},
      {R"({"version":1,"files":[],"total_size":18446744073709551616,"root_sha256":"r"})", "invalid"},
      {R"("manifest")", "struct WeightsManifest"},
      {R"({"version":1,"files":[7],"total_size":1,"root_sha256":"r"})", "struct ManifestFile"},
  };
  for (const auto& row : rows) {
    auto r = json::read_text(row.text, read_weights_manifest);
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << row.text << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << row.text;
      // Only a part of the message is compared, so the reader may add details such as a position.
      EXPECT_NE(r.error().message.find(row.error), std::string::npos) << row.text << ": " << r.error().message;
    }
  }
}

TEST(WeightsManifest, ErrorTexts) {
  EXPECT_EQ(WeightsError::cancelled().text(), "Model transfer cancelled by the operator");
  EXPECT_EQ(io_error_with_context("open /x", std::make_error_code(std::errc::no_such_file_or_directory)).text(),
            "open /x: No such file or directory");
  EXPECT_EQ(WeightsError::marker_encode("bad").text(), "serialize manifest verification marker: bad");
  EXPECT_EQ(WeightsError::task_failed("boom").text(), "verification task panicked: boom");
}
