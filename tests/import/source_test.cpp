/*
 * Pins down three helpers for import sources: turning a path into a slug, adding file sizes within
 * a limit, and deciding who owns a folder and whether it may be used. The slug and size tests work
 * on plain values. The ownership test builds real folders and a link in a temporary directory,
 * because configured roots are resolved on disk before they are compared.
 */
#include "import/source.hpp"

#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace gpuz;
using namespace gpuz::import;
namespace fs = std::filesystem;

TEST(ImportSlug, NormalizesTheLastComponent) {
  // Unsupported characters turn into dashes, runs of the same separator shrink to one, and
  // separators at the ends are trimmed. So "A--B..C" gives "a-b.c", while the mixed run in "a . b"
  // stays as "a-.-b". A name with nothing left falls back to "model". The Kelvin literal is split
  // in two because the "e" of "elvin" would otherwise be read as part of the hex escape.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/data/My Model 7B/", "my-model-7b"},
      {"/models/Qwen2.5-7B-Instruct", "qwen2.5-7b-instruct"},
      {"/x/A--B..C", "a-b.c"},
      {"/x/__init__", "init"},
      {"/x/\xd0\x9c\xd0\xbe\xd0\xb4\xd0\xb5\xd0\xbb\xd1\x8c", "model"},  // Cyrillic letters only
      {"  \xe3\x80\x80/srv/Llama\\  ", "llama"},                           // blanks and a backslash at the end
      {"C:\\models\\Phi-3", "phi-3"},
      {"/x/-._Name_.-", "name"},
      {"/x/a . b", "a-.-b"},
      {"/x/\xe2\x84\xaa" "elvin", "kelvin"},                // the Kelvin sign lower-cases to k
      {"/x/\xc4\xb0stanbul", "i-stanbul"},                  // capital I with dot: i and a combining dot
      {"/x/caf\xc3\xa9-model", "caf-model"},
      {"/", "model"},
      {"", "model"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(normalize_model_slug(in), out) << in;
}

TEST(ImportSlug, CutsTo64BytesAndTrimsTheCut) {
  std::string name(63, 'a');
  // The name has 68 bytes. Cutting it to 64 leaves 63 letters and the dash, and the dash is then
  // trimmed, so trimming must also happen after the cut.
  EXPECT_EQ(normalize_model_slug("/x/" + name + "-tail"), name);
  EXPECT_EQ(normalize_model_slug("/x/" + std::string(80, 'b')), std::string(64, 'b'));
  // A normalized slug is its own normal form.
  for (const char* slug : {"my-model-7b", "qwen2.5-7b-instruct", "model"}) EXPECT_EQ(normalize_model_slug(slug), slug);
}

TEST(ImportSourceSize, RefusesSumsPastTheSafeRange) {
  EXPECT_EQ(*add_source_size(1, 2), 3u);
  // The limit itself is excluded: a sum of kSafeSizeLimit - 1 is accepted, and one byte more is
  // refused below.
  EXPECT_EQ(*add_source_size(kSafeSizeLimit - 2, 1), kSafeSizeLimit - 1);
  auto unsafe = add_source_size(kSafeSizeLimit - 1, 1);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().display(), "source size exceeds the protocol's safe integer range");
  // The largest 64-bit value plus 2 wraps round to 1, which would pass the range check, so
  // overflow has to be detected separately.
  auto overflow = add_source_size(~std::uint64_t{0}, 2);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display(), "source size overflow");
}

TEST(ImportOwnership, ClassifiesByRootsThenPolicy) {
  test::TempDir dir;
  // The temporary folder may itself be reached through a link, so its resolved name is used to
  // build all the paths compared below.
  fs::path base = fs::canonical(dir.path);
  fs::create_directories(base / "primary" / "models");
  fs::create_directories(base / "ro" / "sub");
  fs::create_directories(base / "origin" / "x");
  fs::create_directory_symlink(base / "ro", base / "ro-link");
  cache::CacheLayout layout;
  layout.primary.hostPath = (base / "primary").string();
  // The read-only root is named through a link: it is resolved before it is compared.
  layout.referenced = {(base / "ro-link").string(), (base / "missing").string()};
  layout.shared_origin = SharedOriginPath{(base / "origin").string()};
  std::string primary = (base / "primary").string();

  struct Row {
    std::string path;
    SourceOwnership ownership;
    bool allowed;
  };
  // "primaryx" starts with the text of the primary root but is a sibling folder, so it must count
  // as external: roots are matched by whole path components. The last three rows show that a path
  // outside the roots can still be refused by policy.
  const std::vector<Row> rows = {
      {(base / "ro" / "sub").string(), SourceOwnership::Referenced, true},
      {(base / "origin" / "x").string(), SourceOwnership::Referenced, true},
      {(base / "primary" / "models").string(), SourceOwnership::Managed, true},
      {(base / "primaryx").string(), SourceOwnership::External, true},
      {"/etc/models", SourceOwnership::External, false},
      {"/home", SourceOwnership::External, false},
      {"/var/lib/docker/x", SourceOwnership::External, false},
  };
  for (const auto& row : rows) {
    auto v = classify_source_ownership(layout, row.path, primary);
    EXPECT_EQ(v.ownership, row.ownership) << row.path;
    EXPECT_EQ(v.allowed, row.allowed) << row.path;
  }
  // An origin served over NFS has no host path to be inside of.
  layout.shared_origin = SharedOriginNfs{"nfs.local", "/export"};
  // This same path was referenced in the table above, so the change of origin kind alone makes it
  // external.
  EXPECT_EQ(classify_source_ownership(layout, (base / "origin" / "x").string(), primary).ownership,
            SourceOwnership::External);
}
