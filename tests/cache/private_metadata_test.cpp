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

  PrivateRepo() {
    meta.handle = handle;
    std::vector<std::pair<std::string, std::string>> files = {{"config.json", "{}"}, {"w/model.safetensors", "weights"}};
    for (const auto& [rel, data] : files) {
      meta.manifest.files.push_back({rel, test::sha256_hex(data), data.size()});
      meta.manifest.total_size += data.size();
    }
    meta.manifest.root_sha256 = cache::weights::manifest_root_sha256(meta.manifest.files);
    for (const auto& [rel, data] : files) test::add_linked_file(repo, revision(), rel, data);
    test::write_text(repo / "refs/main", revision());
    meta.architecture.hiddenSize = 4096;
    EXPECT_TRUE(write_private_model_metadata(repo, meta).ok());
  }
  const std::string& revision() const { return meta.manifest.root_sha256; }
  // As every caller does: the revision is what refs resolve to.
  std::optional<PrivateModelMetadata> read() const {
    auto rev = cache::resolve_repo_revision(repo);
    if (!rev) return std::nullopt;
    return read_private_model_metadata(repo, handle, *rev);
  }
};

}  // namespace

TEST(PrivateMetadata, WritesPrettyJsonAndReadsItBack) {
  PrivateRepo r;
  std::string text = test::slurp(r.repo / ".gpuz-private.json");
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"handle\": \"gpuz/my-model\",\n  \"manifest\": {", 0), 0u) << text;
  EXPECT_NE(text.find("\"numAttentionHeads\": null"), std::string::npos);
  EXPECT_NE(text.find("\"hiddenSize\": 4096"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(fs::exists(r.repo / ".gpuz-private.json.tmp"));
  auto m = r.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, r.meta);
  auto v = cache::repo_private_metadata_value(r.repo, r.handle, r.revision());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["handle"], "gpuz/my-model");
}

TEST(PrivateMetadata, Parsing) {
  PrivateRepo r;
  auto good = json::dump_compact(serialize_private_model_metadata(r.meta)).value();
  ASSERT_TRUE(deserialize_private_model_metadata(good).ok());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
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
  auto coherent = [&](const PrivateModelMetadata& m) {
    return private_metadata_is_coherent(m, m.handle, m.manifest.root_sha256);
  };
  EXPECT_TRUE(coherent(base.meta));
  EXPECT_FALSE(private_metadata_is_coherent(base.meta, "gpuz/other", base.revision()));
  EXPECT_FALSE(private_metadata_is_coherent(base.meta, base.handle, std::string(64, '0')));

  for (const auto& slug : {std::string("a"), std::string("a.b_c-d"), std::string(64, 'z')}) {
    EXPECT_TRUE(is_valid_private_slug(slug)) << slug;
  }
  for (const auto& slug : {std::string("-a"), std::string("a-"), std::string("a--b"), std::string("a..b"),
                           std::string("A"), std::string(65, 'z'), std::string("")}) {
    EXPECT_FALSE(is_valid_private_slug(slug)) << slug;
  }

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
         fs::rename(r.repo / ".gpuz-private.json", r.dir.path / "real.json");
         fs::create_symlink(r.dir.path / "real.json", r.repo / ".gpuz-private.json");
       }},
      {"metadata over 64 MiB",
       [](PrivateRepo& r) { fs::resize_file(r.repo / ".gpuz-private.json", (std::uint64_t{1} << 26) + 1); }},
      {"stale refs/main", [](PrivateRepo& r) { test::write_text(r.repo / "refs/main", std::string(64, 'e')); }},
      {"snapshot file links outside the repository",
       [](PrivateRepo& r) {
         test::write_text(r.dir.path / "outside", "{}");
         fs::path link = r.repo / "snapshots" / r.revision() / "config.json";
         fs::remove(link);
         fs::create_symlink(r.dir.path / "outside", link);
       }},
      {"snapshot file resized",
       [](PrivateRepo& r) { test::write_text(fs::canonical(r.repo / "snapshots" / r.revision() / "config.json"), "{ }"); }},
      {"snapshot file missing", [](PrivateRepo& r) { fs::remove(r.repo / "snapshots" / r.revision() / "config.json"); }},
      {"unknown key", [](PrivateRepo& r) {
         std::string t = test::slurp(r.repo / ".gpuz-private.json");
         test::write_text(r.repo / ".gpuz-private.json", t.replace(t.rfind('}'), 1, ",\"x\":1}"));
       }},
  };
  for (const auto& row : rows) {
    PrivateRepo r;
    ASSERT_TRUE(r.read()) << row.name;
    row.change(r);
    EXPECT_FALSE(r.read()) << row.name;
  }
  // Exactly 64 MiB passes the size limit (and then fails only as bad JSON would);
  // the read stays bounded either way.
  PrivateRepo r;
  std::string t = test::slurp(r.repo / ".gpuz-private.json");
  t.append((std::size_t{1} << 26) - t.size(), ' ');
  test::write_text(r.repo / ".gpuz-private.json", t);
  EXPECT_TRUE(r.read());
}
