#include "import/engine/private.hpp"

#include "base/files.hpp"
#include "cache/layout.hpp"
#include "cache/private_metadata.hpp"
#include "cache/weights/verify.hpp"
#include "import/engine/destination.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/process/mount_ns.hpp"
#include "support/scoped.hpp"
#include "support/controller/test_controller.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::import;
namespace fs = std::filesystem;

namespace {

// The root hash of a folder as an independent implementation computes it: every
// file (a link by its target's bytes) as "path\nsha256\nsize\n", by path bytes.
std::string python_root_sha256(const fs::path& folder) {
  const std::string script = R"PY(
import hashlib, os, sys
root = sys.argv[1]
entries = []
for d, dirs, files in os.walk(root):
    for name in files:
        p = os.path.join(d, name)
        rel = os.path.relpath(p, root)
        data = open(p, 'rb').read()
        entries.append((rel.encode(), hashlib.sha256(data).hexdigest(), len(data)))
entries.sort()
h = hashlib.sha256()
for rel, sha, size in entries:
    h.update(rel + b'\n' + sha.encode() + b'\n' + str(size).encode() + b'\n')
print(h.hexdigest(), end='')
)PY";
  test::write_text(folder.parent_path() / "root_hash.py", script);
  return test::shell_output(fmt::format("python3 {} {}", (folder.parent_path() / "root_hash.py").string(), folder.string()));
}

std::string patterned(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 4096) % 251);
  return s;
}

std::string outcome_text(const ImportStep<void>& r) { return r ? "ok" : r.error().text(); }

gpuz::import::ImportModelFolderPayload raw_request(std::optional<std::string> slug) {
  gpuz::import::ImportModelFolderPayload p;
  p.operationId = "op-private";
  p.slug = std::move(slug);
  return p;
}

gpuz::ActivityReporter quiet_reporter() {
  return gpuz::new_model_activity("node-1", OutboundSender{}, "op-private", "gpuz/model");
}

class PrivateImport : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path);
    hub_ = base_ / "cache" / "hub";
    fs::create_directories(hub_);
  }

  ImportStep<PrivateModelContent> hash(const fs::path& folder, const BeforePrivateHash& hook = {}) {
    return hash_private_model_files(folder, *op_, quiet_reporter(), hook);
  }

  // The materialisation the engine would run for the content, by `mode`.
  PrivateMaterialisation plan(const PrivateModelContent& c, gpuz::import::ImportMode mode) {
    PrivateMaterialisation m;
    m.destination = hub_ / cache::hub_repo_dir_name(c.handle);
    m.staging = import_staging_path(m.destination, c.manifest.root_sha256).value();
    m.repo_id = c.handle;
    m.revision = c.manifest.root_sha256;
    m.node_id = "node-1";
    m.mode = mode;
    m.metadata = gpuz::cache::PrivateModelMetadata{1, c.handle, c.manifest, c.architecture};
    m.source_root = c.source_root;
    m.files = c.files;
    m.total_size = c.manifest.total_size;
    m.holds_absolute_symlink = c.holds_absolute_symlink;
    m.reporter = quiet_reporter();
    m.op = op_;
    return m;
  }

  // What the destination check of a retry finds for the content.
  std::string destination_state(const PrivateModelContent& c) {
    gpuz::import::ProbeRepository planned;
    planned.hfRepo = c.handle;
    planned.revision = c.manifest.root_sha256;
    planned.sizeBytes = c.manifest.total_size;
    auto s = check_import_destination(hub_ / cache::hub_repo_dir_name(c.handle), planned, true);
    if (!s) return "error: " + s.error().text();
    if (std::holds_alternative<DestinationAbsent>(*s)) return "absent";
    if (auto* p = std::get_if<DestinationAlreadyPresent>(&*s)) return fmt::format("present {}", p->size_bytes);
    return "conflict: " + std::get<DestinationConflict>(*s).text;
  }

  bool hub_holds_only_the_repository_and_markers() {
    for (const auto& e : fs::directory_iterator(hub_)) {
      if (e.path().filename().string().starts_with(".")) return false;
    }
    return true;
  }

  test::TempDir dir_;
  fs::path base_;
  fs::path hub_;
  std::shared_ptr<ModelImportOperation> op_ = std::make_shared<ModelImportOperation>(raw_request("model"));
};

}  // namespace

// What the walk refuses, wherever it stands in the folder, and the near misses it
// takes.
TEST_F(PrivateImport, WalkRefusesWhatCannotBeAPrivateModelFile) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> build;
    std::string expected;  // "ok" or the failure
  };
  auto deep = [](const fs::path& f, int levels) {
    fs::path d = f;
    for (int i = 0; i < levels; ++i) d /= fmt::format("d{}", i);
    test::write_text(d / "w.bin", "deep");
  };
  const std::vector<Row> rows = {
      {"lock file deep down", [](const fs::path& f) { test::write_text(f / "a" / "b" / ".gpuz.lock", "x"); },
       "private model source contains reserved GPU Zorvane entry a/b/.gpuz.lock"},
      {"reserved directory", [](const fs::path& f) { test::write_text(f / ".gpuz.x" / "w.bin", "x"); },
       "private model source contains reserved GPU Zorvane entry .gpuz.x"},
      {"reserved name further in is fine", [](const fs::path& f) { test::write_text(f / "x.gpuz.bin", "x"); }, "ok"},
      {"link outside",
       [](const fs::path& f) {
         test::write_text(f.parent_path() / "outside.bin", "outside");
         fs::create_symlink("../outside.bin", f / "w.bin");
       },
       "private model symlink w.bin escapes its source"},
      {"link to a directory",
       [](const fs::path& f) {
         test::write_text(f / "sub" / "w.bin", "x");
         fs::create_symlink("sub", f / "dir-link");
       },
       "private model symlink dir-link does not target a regular file"},
      {"sixteen levels", [&](const fs::path& f) { deep(f, 16); }, "ok"},
      {"seventeen levels", [&](const fs::path& f) { deep(f, 17); }, "source tree exceeds the maximum depth of 16"},
      {"fifo",
       [](const fs::path& f) {
         test::write_text(f / "w.bin", "x");
         ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);
       },
       "unsupported private model entry pipe"},
      {"only empty folders", [](const fs::path& f) { fs::create_directories(f / "a" / "b"); },
       "raw model folder contains no files to import"},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path folder = base_ / fmt::format("case{}", i++) / "raw";
    fs::create_directories(folder);
    row.build(folder);
    auto got = hash(folder);
    EXPECT_EQ(got ? std::string("ok") : got.error().text(), row.expected);
  }
}

// The root hash is the one an independent implementation gives for the same
// folder, a relative link counts by its target's bytes, and only an absolute link
// marks the folder as unsafe to move.
TEST_F(PrivateImport, HashesTheFolderIntoItsManifest) {
  fs::path folder = base_ / "raw";
  test::write_raw_folder(folder, {{"config.json", R"({"num_attention_heads": 32, "hidden_size": 4096})"},
                                  {"model-00001.safetensors", patterned(kImportCopyBuffer * 2 + 77, 1)},
                                  {"sub/tokenizer.json", "{}"},
                                  {"sub/empty.txt", ""}});
  fs::create_symlink("sub/tokenizer.json", folder / "tokenizer.json");
  auto content = hash(folder);
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(content->manifest.root_sha256, python_root_sha256(folder));
  EXPECT_EQ(content->handle, "gpuz/model");
  EXPECT_FALSE(content->holds_absolute_symlink);
  std::vector<std::string> paths;
  for (const auto& f : content->files) paths.push_back(f.relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"config.json", "model-00001.safetensors", "sub/empty.txt",
                                             "sub/tokenizer.json", "tokenizer.json"}));
  EXPECT_EQ(content->files.back().source_path, folder / "sub" / "tokenizer.json");
  EXPECT_EQ(content->architecture.numKeyValueHeads, 32u);
  EXPECT_EQ(content->architecture.hiddenSize, 4096u);

  fs::create_symlink(folder / "config.json", folder / "absolute-config.json");
  auto with_absolute = hash(folder);
  ASSERT_TRUE(with_absolute) << with_absolute.error().text();
  EXPECT_TRUE(with_absolute->holds_absolute_symlink);

  auto no_slug = std::make_shared<ModelImportOperation>(raw_request(std::nullopt));
  auto lost = hash_private_model_files(folder, *no_slug, quiet_reporter());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "private import lost its slug");
}

// A folder whose verification marker or private record the cache would not read
// back is refused before a single file is hashed, by the limit it passes; at the
// file limit itself the folder is hashed.
TEST_F(PrivateImport, RefusesBeforeHashingAFolderTheCacheCouldNotReadBack) {
  std::size_t hashed = 0;
  auto count = [&](const fs::path&) { ++hashed; };
  const std::string split = "; split it into smaller folders and import each";

  fs::path many = base_ / "many";
  fs::create_directories(many);
  test::write_empty_files(many, 0, cache::weights::kManifestMaxFiles + 1);
  auto too_many = hash(many, count);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind(), ModelImportError::Kind::Refused);
  EXPECT_EQ(too_many.error().text(),
            "private model folder refused: 100001 files exceed the limit of 100000 files per model" + split);
  EXPECT_EQ(hashed, 0u);
  fs::remove(many / fmt::format("f{:06}", cache::weights::kManifestMaxFiles));
  auto at_limit = hash(many, count);
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->manifest.files.size(), cache::weights::kManifestMaxFiles);
  EXPECT_EQ(hashed, cache::weights::kManifestMaxFiles);

  // Far fewer files, each with a path near the system's limit: the marker listing
  // them twice would pass its size limit.
  hashed = 0;
  fs::path deep = base_ / "deep";
  fs::path level = deep;
  for (char c = 'a'; c < 'a' + 15; ++c) level /= std::string(250, c);
  fs::create_directories(level);
  test::write_empty_files(level, 0, 8600, std::string(190, 'w'));
  auto too_long = hash(deep, count);
  ASSERT_FALSE(too_long);
  const std::string refusal =
      "private model folder refused: its file list needs a verification marker of more than the limit of 67108864 "
      "bytes" + split;
  EXPECT_EQ(too_long.error().text(), refusal);
  EXPECT_EQ(hashed, 0u);

  // The walk stops at the file that passes the limit: what it holds then is what
  // the limit allows, the same for a folder twice as large.
  auto held_at_refusal = [&]() -> std::optional<std::size_t> {
    auto limits = PrivateRecordLimits::begin("gpuz/model", "node-1");
    EXPECT_TRUE(limits);
    if (!limits) return std::nullopt;
    std::vector<PrivateSourceFile> files;
    bool absolute = false;
    auto walked = walk_private_source(deep, deep, 0, *op_, files, absolute, &*limits);
    EXPECT_FALSE(walked);
    if (walked) return std::nullopt;
    EXPECT_EQ(walked.error().text(), refusal);
    return files.size();
  };
  const auto held = held_at_refusal();
  ASSERT_TRUE(held);
  EXPECT_LT(*held, 8600u);
  test::write_empty_files(level, 8600, 2 * 8600, std::string(190, 'w'));
  EXPECT_EQ(held_at_refusal(), held);
}

// A file rewritten in place while it is read is refused even when its size stays.
TEST_F(PrivateImport, RefusesAFileRewrittenWhileItIsHashed) {
  fs::path folder = base_ / "raw";
  const std::string original = patterned(100000, 3);
  test::write_raw_folder(folder, {{"a.bin", "first"}, {"b.bin", original}});
  auto got = hash(folder, [&](const fs::path& p) {
    if (p.filename() == "b.bin") {
      // A different time stamp than the first look, whatever the clock's grain.
      test::write_text(p, patterned(100000, 4));
      struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
      ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ModelImportError::Kind::Integrity);
  EXPECT_EQ(got.error().text(), (folder / "b.bin").string() + ": changed while it was being hashed; probe the folder again");
}

TEST_F(PrivateImport, ReadsTheArchitectureNumbersItCanFind) {
  using A = gpuz::cache::PrivateModelArchitecture;
  struct Row {
    const char* name;
    std::string config;  // empty: no config.json
    A expected;
  };
  const std::string huge = R"({"num_attention_heads": 8, "pad": ")" + std::string(4194304, 'x') + "\"}";
  const std::vector<Row> rows = {
      {"nested wins over top level", R"({"hidden_size": 2048, "text_config": {"hidden_size": 4096}})",
       A{std::nullopt, std::nullopt, std::nullopt, 4096, std::nullopt}},
      {"nested zero falls through", R"({"hidden_size": 2048, "text_config": {"hidden_size": 0}})",
       A{std::nullopt, std::nullopt, std::nullopt, 2048, std::nullopt}},
      {"llm config when text config is no object", R"({"text_config": 5, "llm_config": {"n_layer": 12}})",
       A{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 12}},
      {"key/value heads fall back", R"({"num_attention_heads": 32})", A{32, 32, std::nullopt, std::nullopt, std::nullopt}},
      {"trimmed decimal text", R"({"num_attention_heads": 32, "num_key_value_heads": " 8 "})",
       A{32, 8, std::nullopt, std::nullopt, std::nullopt}},
      {"out of range and wrong types skipped",
       R"({"max_position_embeddings": 2147483648, "n_positions": -1, "max_sequence_length": 1.5, "seq_length": "x", "n_ctx": 2147483647})",
       A{std::nullopt, std::nullopt, 2147483647, std::nullopt, std::nullopt}},
      {"every key of the table", R"({"n_head": 4, "n_head_kv": 2, "seq_length": 512, "d_model": 64, "num_layers": 3})",
       A{4, 2, 512, 64, 3}},
      {"a json array", "[1, 2]", A{}},
      {"not json", "{", A{}},
      {"no config", "", A{}},
      {"larger than 4 MiB", huge, A{}},
  };
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path folder = base_ / fmt::format("arch{}", i++);
    fs::create_directories(folder);
    if (!row.config.empty()) test::write_text(folder / "config.json", row.config);
    EXPECT_EQ(read_private_architecture(folder), row.expected);
  }
  // Exactly 4 MiB is still read.
  fs::path edge = base_ / "arch-edge";
  std::string exact = R"({"n_layer": 7, "pad": ")";
  exact += std::string(4194304 - exact.size() - 2, 'y') + "\"}";
  ASSERT_EQ(exact.size(), 4194304u);
  test::write_text(edge / "config.json", exact);
  EXPECT_EQ(read_private_architecture(edge).numHiddenLayers, 7u);
}

// A copy publishes a whole private repository: the record reads back, the revision
// is the root hash without a line end, the proof stands, and nothing is left
// beside it in the hub.
TEST_F(PrivateImport, CopyPublishesAWholeRepository) {
  fs::path folder = base_ / "raw";
  test::write_raw_folder(folder, {{"config.json", R"({"n_head": 16})"}, {"w/model.bin", patterned(3 * kImportCopyBuffer + 5, 7)}});
  auto c = hash(folder);
  ASSERT_TRUE(c) << c.error().text();
  auto m = plan(*c, gpuz::import::ImportMode::Copy);
  ASSERT_EQ(outcome_text(materialise_private_model(m)), "ok");
  auto meta = gpuz::cache::read_private_model_metadata(m.destination, "gpuz/model", c->manifest.root_sha256);
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, m.metadata);
  EXPECT_EQ(meta->architecture.numAttentionHeads, 16u);
  EXPECT_EQ(test::slurp(m.destination / "refs" / "main"), c->manifest.root_sha256);
  EXPECT_EQ(test::slurp(m.destination / "snapshots" / c->manifest.root_sha256 / "w" / "model.bin"),
            test::slurp(folder / "w" / "model.bin"));
  EXPECT_TRUE(cache::repo_is_owned(m.destination));
  EXPECT_EQ(destination_state(*c), fmt::format("present {}", c->manifest.total_size));
  EXPECT_TRUE(hub_holds_only_the_repository_and_markers());
  EXPECT_TRUE(fs::exists(folder / "w" / "model.bin"));
}

// An interrupted copy of the same revision keeps its bytes (and the hash covers
// them); a staging directory marked for anything else starts afresh.
TEST_F(PrivateImport, CopyResumesOnlyTheSameRevision) {
  fs::path folder = base_ / "raw";
  const std::string weights = patterned(2 * kImportCopyBuffer + 999, 9);
  test::write_raw_folder(folder, {{"model.bin", weights}});
  auto c = hash(folder);
  ASSERT_TRUE(c) << c.error().text();
  struct Row {
    const char* name;
    std::string identity;
    std::string prefix;
    std::string expected;
    bool same_inode;
  };
  const std::vector<Row> rows = {
      {"same revision, good prefix", c->manifest.root_sha256, weights.substr(0, kImportCopyBuffer + 3), "ok", true},
      {"same revision, damaged prefix", c->manifest.root_sha256, std::string(kImportCopyBuffer, 'z'),
       "copied file {} does not match its planned sha256", false},
      {"another revision", "another-revision", std::string(kImportCopyBuffer, 'z'), "ok", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(hub_);
    fs::create_directories(hub_);
    auto m = plan(*c, gpuz::import::ImportMode::Copy);
    fs::path staged = m.staging / "snapshots" / m.revision / "model.bin";
    test::write_text(staged, row.prefix);
    test::write_text(staging_identity_path(m.staging).value(), row.identity);
    struct stat before {};
    ASSERT_EQ(::stat(staged.c_str(), &before), 0);
    std::string expected = row.expected == "ok" ? "ok" : fmt::format(fmt::runtime(row.expected), staged.string());
    EXPECT_EQ(outcome_text(materialise_private_model(m)), expected);
    if (expected != "ok") {
      EXPECT_FALSE(fs::exists(m.destination));
      continue;
    }
    fs::path published = m.destination / "snapshots" / m.revision / "model.bin";
    EXPECT_EQ(test::slurp(published), weights);
    struct stat after {};
    ASSERT_EQ(::stat(published.c_str(), &after), 0);
    // A kept file is appended to in place; a restarted one may even reuse the inode
    // number, so only the kept case is asserted.
    if (row.same_inode) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    EXPECT_FALSE(fs::exists(staging_identity_path(m.staging).value()));
  }
}

// A link shares the source's inode; across filesystems it fails and copies nothing.
TEST_F(PrivateImport, LinkNeverCopies) {
  fs::path folder = base_ / "raw";
  test::write_raw_folder(folder, {{"model.bin", "linked weights"}});
  auto c = hash(folder);
  ASSERT_TRUE(c) << c.error().text();
  auto m = plan(*c, gpuz::import::ImportMode::Link);
  ASSERT_EQ(outcome_text(materialise_private_model(m)), "ok");
  struct stat src {}, dst {};
  ASSERT_EQ(::stat((folder / "model.bin").c_str(), &src), 0);
  ASSERT_EQ(::stat((m.destination / "snapshots" / m.revision / "model.bin").c_str(), &dst), 0);
  EXPECT_EQ(src.st_ino, dst.st_ino);
  EXPECT_EQ(destination_state(*c), fmt::format("present {}", c->manifest.total_size));

  std::string got = test::in_private_mounts([&]() -> std::string {
    fs::path other = base_ / "tmpfs-raw";
    fs::create_directories(other);
    if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=4m") != 0) return "mount failed";
    test::write_text(other / "model.bin", "weights on another filesystem");
    auto content = hash(other);
    if (!content) return content.error().text();
    content->handle = "gpuz/elsewhere";
    auto across = plan(*content, gpuz::import::ImportMode::Link);
    auto r = materialise_private_model(across);
    std::string out = outcome_text(r);
    if (fs::exists(across.staging / "snapshots" / across.revision / "model.bin")) out += " (a file was staged)";
    if (fs::exists(across.destination)) out += " (published)";
    return out;
  });
  EXPECT_EQ(got, fmt::format("hardlink {} without fallback: Invalid cross-device link",
                             (base_ / "tmpfs-raw" / "model.bin").string()));
}

// A move renames the folder into the repository; an absolute link refuses it
// before anything moves.
TEST_F(PrivateImport, MoveTakesTheFolderWhole) {
  fs::path folder = base_ / "raw";
  test::write_raw_folder(folder, {{"model.bin", "moved weights"}, {"sub/a.json", "{}"}});
  auto c = hash(folder);
  ASSERT_TRUE(c) << c.error().text();
  auto m = plan(*c, gpuz::import::ImportMode::Move);
  ASSERT_EQ(outcome_text(materialise_private_model(m)), "ok");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(test::slurp(m.destination / "snapshots" / m.revision / "sub" / "a.json"), "{}");
  EXPECT_EQ(destination_state(*c), fmt::format("present {}", c->manifest.total_size));
  EXPECT_TRUE(hub_holds_only_the_repository_and_markers());

  fs::path linked = base_ / "linked";
  test::write_raw_folder(linked, {{"model.bin", "weights"}});
  fs::create_symlink(linked / "model.bin", linked / "alias.bin");
  auto with_link = hash(linked);
  ASSERT_TRUE(with_link) << with_link.error().text();
  with_link->handle = "gpuz/linked";
  auto refused = plan(*with_link, gpuz::import::ImportMode::Move);
  EXPECT_EQ(outcome_text(materialise_private_model(refused)),
            "raw model contains an absolute symlink and cannot be moved safely; choose Link or Copy");
  EXPECT_TRUE(fs::exists(linked / "model.bin"));
  EXPECT_FALSE(fs::exists(refused.staging));
  EXPECT_FALSE(fs::exists(refused.destination));
}

// A move whose publication fails puts the folder back and leaves no staging; when
// something took the folder's place meanwhile, the staging that holds the only copy
// of the model is kept and both places are named.
TEST_F(PrivateImport, FailedMovePublicationKeepsTheModel) {
  struct Row {
    const char* name;
    bool occupy_source;
  };
  for (const Row row : {Row{"source free", false}, Row{"source occupied again", true}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(base_ / "raw");
    fs::remove_all(hub_);
    fs::create_directories(hub_);
    fs::path folder = base_ / "raw";
    test::write_raw_folder(folder, {{"model.bin", "the operator's only copy"}});
    auto c = hash(folder);
    ASSERT_TRUE(c) << c.error().text();
    auto m = plan(*c, gpuz::import::ImportMode::Move);
    // An incomplete repository the worker does not own: publication refuses it.
    fs::create_directories(m.destination / "blobs");
    m.before_publication = [&] {
      if (row.occupy_source) test::write_text(folder / "new.txt", "someone else's");
    };
    auto r = materialise_private_model(m);
    ASSERT_FALSE(r);
    const fs::path snapshot = m.staging / "snapshots" / m.revision;
    EXPECT_FALSE(fs::exists(cache::weights::verification_marker_path(m.destination)));
    if (!row.occupy_source) {
      EXPECT_EQ(r.error().text(), "refusing to write into a model cache not owned by GPU Zorvane");
      EXPECT_EQ(test::slurp(folder / "model.bin"), "the operator's only copy");
      EXPECT_FALSE(fs::exists(m.staging));
    } else {
      EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Io);
      EXPECT_EQ(r.error().text(),
                fmt::format("refusing to write into a model cache not owned by GPU Zorvane; restore private source after "
                            "failed publication: {} is occupied again; the model's files are kept in {}",
                            folder.string(), snapshot.string()));
      EXPECT_EQ(test::slurp(snapshot / "model.bin"), "the operator's only copy");
    }
  }
}
