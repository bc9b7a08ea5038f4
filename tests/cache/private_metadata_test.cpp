/*
 * Tests the JSON record .gpuz-private.json that describes a private model repository: its text,
 * its parsing, its consistency and its agreement with the files on disk. PrivateRepo builds a
 * repository in which the record, refs/main and the snapshot all agree, and its read() resolves
 * the revision through refs before reading the record. Most refusal tests start from that good
 * state and change one thing, so the refusal can be put down to that change. The text tests
 * compare the incremental builder with printing the whole record at once and push it to its size
 * limit.
 */
#include "cache/private_metadata.hpp"

#include "support/standins/hub_fixture.hpp"
#include "cache/layout.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace gpuz;
using namespace gpuz::cache;
namespace fs = std::filesystem;

namespace {

// A whole private repository: metadata, refs/main, snapshot files linking into blobs.
struct PrivateRepo {
  test::TempDir dir;
  std::string handle = "gpuz/my-model";
  fs::path repo = dir.path / "hub" / cache::hub_repo_dir_name("gpuz/my-model");
  PrivateModelMetadata meta;

  // The order matters: the file list must be complete before the root hash is taken, and that hash
  // is the revision that names the snapshot directory and fills refs/main.
  PrivateRepo() {
    meta.handle = handle;
    std::vector<std::pair<std::string, std::string>> files = {{"config.json", "{}"}, {"w/model.safetensors", "weights"}};
    for (const auto& [rel, data] : files) {
      meta.manifest.files.push_back({rel, test::sha256_hex(data), data.size()});
      // The total is the sum of the listed sizes, here 2 + 7 = 9 bytes.
      meta.manifest.total_size += data.size();
    }
    meta.manifest.root_sha256 = cache::weights::manifest_root_sha256(meta.manifest.files);
    for (const auto& [rel, data] : files) test::add_linked_file(repo, revision(), rel, data);
    test::write_text(repo / "refs/main", revision());
    // The other architecture fields stay unset, and later tests rely on their being written as
    // null.
    meta.architecture.hiddenSize = 4096;
    EXPECT_TRUE(write_private_model_metadata(repo, meta).ok());
  }
  const std::string& revision() const { return meta.manifest.root_sha256; }
  // As every caller does: the revision is what refs resolve to.
  std::optional<PrivateModelMetadata> read() const {
    // A ref that resolves to nothing counts as no metadata, the same result as a refused record.
    auto rev = cache::resolve_repo_revision(repo);
    if (!rev) return std::nullopt;
    return read_private_model_metadata(repo, handle, *rev);
  }
};

}  // namespace

TEST(PrivateMetadata, WritesPrettyJsonAndReadsItBack) {
  PrivateRepo r;
  std::string text = test::slurp(r.repo / ".gpuz-private.json");
  // rfind with position 0 can match only at the start, so this checks the prefix, including key
  // order and indentation.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"handle\": \"gpuz/my-model\",\n  \"manifest\": {", 0), 0u) << text;
  EXPECT_NE(text.find("\"numAttentionHeads\": null"), std::string::npos);
  EXPECT_NE(text.find("\"hiddenSize\": 4096"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  // The temporary name must not outlive a successful write.
  EXPECT_FALSE(fs::exists(r.repo / ".gpuz-private.json.tmp"));
  auto m = r.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, r.meta);
  auto v = cache::repo_private_metadata_value(r.repo, r.handle, r.revision());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["handle"], "gpuz/my-model");
}

// The text built a file at a time is byte for byte the record pretty-printed
// whole, whatever its strings hold and however many files it lists.
TEST(PrivateMetadata, TextBuiltAFileAtATimeIsTheWholeRecordPrinted) {
  PrivateModelMetadata m;
  m.handle = "gpuz/m";
  m.manifest.root_sha256 = std::string(64, 'a');
  m.architecture.numAttentionHeads = 16;
  // The paths hold quotes, a backslash, a tab, a newline, non-ASCII letters and raw control
  // characters, all of which the builder must escape just as the whole printer does. The last one
  // is given its length of 5 explicitly.
  const std::vector<std::string> paths = {"config.json", "w/\"quoted\" \\ back\tslash\nline", "\u00e9t\u00e9/\u4e2d.bin",
                                          std::string("ctl\x01\x1f", 5)};
  // Counting from 0 to the full number covers the empty list, a single entry without a separator,
  // and longer lists.
  for (std::size_t n = 0; n <= paths.size(); ++n) {
    SCOPED_TRACE(fmt::format("{} files", n));
    m.manifest.files.clear();
    for (std::size_t i = 0; i < n; ++i) m.manifest.files.push_back({paths[i], test::sha256_hex(paths[i]), i * 1000});
    auto text = private_model_metadata_text(m);
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(*text, json::dump_pretty(serialize_private_model_metadata(m)).value());
  }
  // The byte 0xff cannot occur in UTF-8, so neither way of printing can produce text, and both
  // must give the same error.
  m.manifest.files = {{"bad\xff", std::string(64, 'b'), 1}};
  auto refused = private_model_metadata_text(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PrivateMetadataTextError::Kind::Unserializable);
  EXPECT_EQ(refused.error().text, json::dump_pretty(serialize_private_model_metadata(m)).error());
}

// A record of exactly the size limit is written; one byte more is refused, and a
// list far past the limit is refused at the file that passes it, having held no
// more than the limit.
TEST(PrivateMetadata, TextStopsAtItsSizeLimit) {
  PrivateModelMetadata m;
  m.handle = "gpuz/big";
  m.manifest.root_sha256 = std::string(64, 'a');
  const std::string sha(64, 'b');
  // Long paths: few entries come near the limit.
  const std::size_t path_bytes = 16000;
  // A record of n such files takes base_bytes + n * entry_bytes.
  PrivateModelMetadata one = m;
  one.manifest.files = {{std::string(path_bytes, 'p'), sha, 7}};
  PrivateModelMetadata two = one;
  two.manifest.files.push_back(one.manifest.files[0]);
  // The difference between two files and one is a whole entry with its separator. Subtracting that
  // from the one-file record gives a base for which base + n * entry is exact for any n of at
  // least 1.
  const std::size_t entry_bytes =
      private_model_metadata_text(two).value().size() - private_model_metadata_text(one).value().size();
  const std::size_t base_bytes = private_model_metadata_text(one).value().size() - entry_bytes;
  // Files of `path_bytes` each, the last one's path filling the record to `total`.
  auto listing = [&](std::uint64_t total) {
    std::vector<weights::ManifestFile> files;
    std::uint64_t at = base_bytes;
    while (at + entry_bytes <= total) {
      // The index is padded with zeros to the full path length, so file 3 is 15999 zeros and a 3:
      // the paths differ but take equal space.
      files.push_back({fmt::format("{:0{}}", files.size(), path_bytes), sha, 7});
      at += entry_bytes;
    }
    // The loop leaves less than one entry to fill, and each x adds exactly one byte. There must be
    // at least one file, which holds for totals near the limit.
    files.back().path += std::string(total - at, 'x');
    return files;
  };
  m.manifest.files = listing(kPrivateMetadataMaxBytes);
  auto at_limit = private_model_metadata_text(m);
  ASSERT_TRUE(at_limit) << at_limit.error().text;
  EXPECT_EQ(at_limit->size(), kPrivateMetadataMaxBytes);

  // One more x in the last path is all that separates this listing from the accepted one.
  m.manifest.files = listing(kPrivateMetadataMaxBytes + 1);
  test::TempDir dir;
  auto written = write_private_model_metadata(dir.path, m);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "serialize private model metadata: the record passes the limit of 67108864 bytes");
  // The refusal must come before anything appears under the record's name.
  EXPECT_FALSE(fs::exists(dir.path / kPrivateMetadataFile));

  // Counting only, ten times the files the limit allows: the count ends at the file
  // that passes the limit, the size it had reached no more than one entry past it.
  auto counted = PrivateMetadataText::begin(m, false);
  ASSERT_TRUE(counted);
  // Integer division gives the number of whole entries that fit.
  const std::size_t allowed = (kPrivateMetadataMaxBytes - base_bytes) / entry_bytes;
  std::size_t added = 0;
  std::optional<PrivateMetadataTextError> stopped;
  const weights::ManifestFile file{std::string(path_bytes, 'q'), sha, 7};
  // The bound of ten times the allowance ends the loop even if add() never refuses, and the
  // assertion on stopped then fails.
  while (!stopped && added < 10 * allowed) {
    if (auto r = counted->add(file); !r) {
      stopped = r.error();
    } else {
      ++added;
    }
  }
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind, PrivateMetadataTextError::Kind::TooLarge);
  EXPECT_EQ(added, allowed);
  EXPECT_GT(stopped->size, kPrivateMetadataMaxBytes);
  EXPECT_LE(stopped->size, kPrivateMetadataMaxBytes + entry_bytes);
}

TEST(PrivateMetadata, Parsing) {
  PrivateRepo r;
  auto good = json::dump_compact(serialize_private_model_metadata(r.meta)).value();
  ASSERT_TRUE(deserialize_private_model_metadata(good).ok());
  // Edits the first occurrence of a fragment of the good text. The check on the position names the
  // fragment if the serialized form no longer contains it.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Absent architecture fields are accepted, but unknown or repeated keys, negative or fractional
  // sizes and a missing architecture are not. The version 4294967296 is 2^32, one past the largest
  // 32-bit value. After the closing brace only whitespace may follow.
  const std::pair<std::string, bool> rows[] = {
      {with(R"("architecture":{"numAttentionHeads":null,"numKeyValueHeads":null,"maxPositionEmbeddings":null,"hiddenSize":4096,"numHiddenLayers":null})",
            R"("architecture":{})"),
       true},
      {with(R"("version":1,"handle")", R"("version":1,"extra":0,"handle")"), false},
      {with(R"("hiddenSize":4096)", R"("hiddenSize":4096,"vocab":3)"), false},
      {with(R"("version":1,"handle")", R"("version":1,"version":1,"handle")"), false},
      {with(R"("hiddenSize":4096)", R"("hiddenSize":-1)"), false},
      {with(R"("hiddenSize":4096)", R"("hiddenSize":1.5)"), false},
      {with(R"({"version":1,"handle")", R"({"version":4294967296,"handle")"), false},
      {good + " \n", true},
      {good + "x", false},
      {with(R"(,"architecture":{)", R"(,"arch":{)"), false},
  };
  for (const auto& [text, ok] : rows) EXPECT_EQ(deserialize_private_model_metadata(text).ok(), ok) << text;
}

TEST(PrivateMetadata, Coherence) {
  PrivateRepo base;
  // Passes the record's own handle and root, so only a fault inside the record can make this
  // false; the two direct calls below test a mismatch with the caller's values.
  auto coherent = [&](const PrivateModelMetadata& m) {
    return private_metadata_is_coherent(m, m.handle, m.manifest.root_sha256);
  };
  EXPECT_TRUE(coherent(base.meta));
  EXPECT_FALSE(private_metadata_is_coherent(base.meta, "gpuz/other", base.revision()));
  EXPECT_FALSE(private_metadata_is_coherent(base.meta, base.handle, std::string(64, '0')));

  // 64 characters is the longest slug accepted; the next list has one of 65.
  for (const auto& slug : {std::string("a"), std::string("a.b_c-d"), std::string(64, 'z')}) {
    EXPECT_TRUE(is_valid_private_slug(slug)) << slug;
  }
  for (const auto& slug : {std::string("-a"), std::string("a-"), std::string("a--b"), std::string("a..b"),
                           std::string("A"), std::string(65, 'z'), std::string("")}) {
    EXPECT_FALSE(is_valid_private_slug(slug)) << slug;
  }

  // Recomputes the total and the root for the changed list, so a row is refused for its files and
  // not for a stale sum or hash.
  auto with_files = [&](std::vector<cache::weights::ManifestFile> files) {
    PrivateModelMetadata m = base.meta;
    m.manifest.files = std::move(files);
    m.manifest.total_size = 0;
    for (const auto& f : m.manifest.files) m.manifest.total_size += f.size;
    m.manifest.root_sha256 = cache::weights::manifest_root_sha256(m.manifest.files);
    return m;
  };
  const std::string sha(64, 'a');
  struct Row {
    std::string name;
    std::vector<cache::weights::ManifestFile> files;
    bool ok;
  };
  std::vector<cache::weights::ManifestFile> many;
  for (int i = 0; i < 100000; ++i) many.push_back({fmt::format("f{}", i), sha, 1});
  std::vector<cache::weights::ManifestFile> too_many = many;
  too_many.push_back({"one-more", sha, 1});
  // The rows sit on the edges of each rule: 100000 files pass and one more fails. A path component
  // starting with ".gpuz." is refused in either position, while the same text later in a name is
  // fine.
  const std::vector<Row> rows = {
      {"no files", {}, false},
      {"100000 files", many, true},
      {"100001 files", too_many, false},
      {"marker name as second component", {{"a/.gpuz.lock", sha, 1}}, false},
      {"verification marker as first component", {{".gpuz.manifest.ok/x", sha, 1}}, false},
      {".gpuz. further in a name", {{"x.gpuz.bin", sha, 1}}, true},
      {"repeated path", {{"a", sha, 1}, {"a", sha, 1}}, false},
      {"upper-case sha", {{"a", std::string(64, 'A'), 1}}, false},
      {"size 2^53", {{"a", sha, std::uint64_t{1} << 53}}, false},
      {"bad path", {{"a//b", sha, 1}}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(coherent(with_files(row.files)), row.ok) << row.name;

  // Architecture numbers run from 1 to 2^31 - 1: both neighbours just outside are refused here,
  // and both ends are accepted in the next loop.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1} << 31}) {
    PrivateModelMetadata m = base.meta;
    m.architecture.numHiddenLayers = n;
    EXPECT_FALSE(coherent(m)) << n;
  }
  for (std::uint64_t n : {std::uint64_t{1}, (std::uint64_t{1} << 31) - 1}) {
    PrivateModelMetadata m = base.meta;
    m.architecture.numHiddenLayers = n;
    EXPECT_TRUE(coherent(m)) << n;
  }
  PrivateModelMetadata v2 = base.meta;
  v2.version = 2;
  EXPECT_FALSE(coherent(v2));
}

TEST(PrivateMetadata, ReadingTheRepositoryAsAWhole) {
  struct Row {
    std::string name;
    std::function<void(PrivateRepo&)> change;
  };
  const std::vector<Row> rows = {
      {"metadata is a link to a valid file",
       [](PrivateRepo& r) {
         // The content stays valid and reachable; the record is refused because its own name is a
         // link.
         fs::rename(r.repo / ".gpuz-private.json", r.dir.path / "real.json");
         fs::create_symlink(r.dir.path / "real.json", r.repo / ".gpuz-private.json");
       }},
      {"metadata over 64 MiB",
       [](PrivateRepo& r) { fs::resize_file(r.repo / ".gpuz-private.json", (std::uint64_t{1} << 26) + 1); }},
      {"stale refs/main", [](PrivateRepo& r) { test::write_text(r.repo / "refs/main", std::string(64, 'e')); }},
      {"snapshot file links outside the repository",
       [](PrivateRepo& r) {
         // The outside file has the same two bytes as the original, so size and content still
         // match and only its location is wrong.
         test::write_text(r.dir.path / "outside", "{}");
         fs::path link = r.repo / "snapshots" / r.revision() / "config.json";
         fs::remove(link);
         fs::create_symlink(r.dir.path / "outside", link);
       }},
      {"snapshot file resized",
       [](PrivateRepo& r) { test::write_text(fs::canonical(r.repo / "snapshots" / r.revision() / "config.json"), "{ }"); }},
      {"snapshot file missing", [](PrivateRepo& r) { fs::remove(r.repo / "snapshots" / r.revision() / "config.json"); }},
      {"unknown key", [](PrivateRepo& r) {
         // The last closing brace ends the whole object, so this adds an unknown key at the top
         // level and leaves the JSON well formed.
         std::string t = test::slurp(r.repo / ".gpuz-private.json");
         test::write_text(r.repo / ".gpuz-private.json", t.replace(t.rfind('}'), 1, ",\"x\":1}"));
       }},
  };
  for (const auto& row : rows) {
    PrivateRepo r;
    // Proves the repository was readable before the change, without which the refusal below would
    // mean nothing.
    ASSERT_TRUE(r.read()) << row.name;
    row.change(r);
    EXPECT_FALSE(r.read()) << row.name;
  }
  // Exactly 64 MiB passes the size limit (and then fails only as bad JSON would);
  // the read stays bounded either way.
  PrivateRepo r;
  std::string t = test::slurp(r.repo / ".gpuz-private.json");
  // Spaces pad the record to exactly 2^26 bytes, one fewer than the refused row, and the parser
  // accepts trailing whitespace, so the read succeeds.
  t.append((std::size_t{1} << 26) - t.size(), ' ');
  test::write_text(r.repo / ".gpuz-private.json", t);
  EXPECT_TRUE(r.read());
}
