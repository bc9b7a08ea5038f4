/*
 * Probes folders on disk and checks the answer: the kind of folder, its repositories and units,
 * their sizes, and which of link, move and copy are offered. The fixture keeps a manifest with two
 * caches, a primary and a read-only one; run() hands it to the probe, while reply() and failure()
 * unpack the result for folders that must be accepted or refused. Ownership and several refusals
 * depend on where a folder lies relative to those caches, so most test folders are made beside
 * them. The last two tests set up what ordinary paths cannot give: a second filesystem and a tree
 * deeper than the path limit.
 */
#include "import/probe.hpp"

#include "import/held_files.hpp"
#include "import/source.hpp"
#include "support/process/mount_ns.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::import;
namespace fs = std::filesystem;

namespace {

// Forty characters long. Its length enters the expected repository sizes, because the ref file
// that stores the revision is counted too.
const std::string kProbeRev = "89abcdef0123456789abcdef0123456789abcdef";

// For folders on the primary cache's filesystem, without absolute links or unlisted content, and
// not inside a read-only cache.
ProbeModes all_modes() { return {ModeAvailability::yes(), ModeAvailability::yes(), ModeAvailability::yes()}; }

// A node whose manifest names a primary cache and a read-only cache in a
// temporary folder; the folders to probe lie beside them.
class FolderProbe : public ::testing::Test {
 protected:
  // The first disk in the manifest serves as the primary cache, and the second is marked
  // read-only. Paths are canonical from the start, so they can be compared with those in the
  // replies.
  void SetUp() override {
    base_ = fs::canonical(dir_.path);
    primary_ = base_ / "primary";
    fs::create_directories(primary_ / "hub");
    fs::create_directories(base_ / "readonly");
    manifest_.cacheDisks = {CacheDisk{primary_.string()}, CacheDisk{(base_ / "readonly").string()}};
    manifest_.cacheDisks[1].readOnly = true;
  }

  // Nothing here creates no-manifest.json, so the caches come from manifest_. It is read at each
  // call, and a test may change it between two probes.
  Result<ModelFolderProbe, ModuleError> run(const std::string& path) {
    return probe_model_folder(path, manifest_, base_ / "no-manifest.json", never_cancelled());
  }
  // A refused probe is recorded as a failure and yields an empty response, so the test goes on.
  // Check sizes with ASSERT before indexing into repositories or units.
  ProbeModelFolderResponse reply(const std::string& path) {
    auto p = run(path);
    EXPECT_TRUE(p) << path << ": " << (p ? "" : p.error().display());
    return p ? p->response : ProbeModelFolderResponse{};
  }
  // If the folder is accepted by mistake, the whole response goes into the text, so the failed
  // comparison shows what the probe took it for.
  std::string failure(const std::string& path) {
    auto p = run(path);
    return p ? "(probed) " + to_json(p->response).dump() : p.error().display();
  }

  test::TempDir dir_;
  fs::path base_;
  fs::path primary_;
  Manifest manifest_;
};

// Joins name and relative path, so one comparison covers both along with the order of the
// repositories.
std::vector<std::string> repo_paths(const ProbeModelFolderResponse& r) {
  std::vector<std::string> out;
  for (const auto& p : r.repositories) out.push_back(p.hfRepo + "@" + p.sourceRelativePath);
  return out;
}

// An empty string means success. Returning the error as text lets the code inside the private
// mounts pass it out as its result, where the final comparison shows it. The directory is created
// first because a mount needs an existing target.
std::string mount_tmpfs(const fs::path& where) {
  fs::create_directories(where);
  return ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=4m") == 0 ? "" : "mount failed";
}

}  // namespace

TEST_F(FolderProbe, HubCacheWithItsHubFolder) {
  fs::path folder = base_ / "hf";
  // "zeta" is written before "alpha", so the sorted order expected below cannot come from the
  // order of creation.
  test::make_hub_repo(folder / "hub", "zeta/safe", kProbeRev,
                      {{"config.json", "{}"}, {"model.safetensors", "0123456789"}});
  test::make_hub_repo(folder / "hub", "alpha/gguf", kProbeRev,
                      {{"m-Q4_0.gguf", "4444"}, {"m-Q8_0.gguf", "88888888"}, {"README.md", "r"}});
  // A plain file next to the repositories must neither be listed nor spoil the probe.
  test::write_text(folder / "hub" / "version.txt", "1");
  auto r = reply(folder.string());
  EXPECT_EQ(r.kind, ModelFolderKind::HubCache);
  EXPECT_EQ(r.canonicalPath, folder.string());
  EXPECT_EQ(r.sourceOwnership, SourceOwnership::External);
  EXPECT_FALSE(r.suggestedSlug);
  EXPECT_EQ(repo_paths(r), (std::vector<std::string>{"alpha/gguf@hub/models--alpha--gguf", "zeta/safe@hub/models--zeta--safe"}));
  EXPECT_EQ(r.repoCount, 2u);
  // Units follow the order of their repositories, and within one the lighter quantisation comes
  // first: Q4_0 with 4 bytes, then Q8_0 with 8.
  ASSERT_EQ(r.units.size(), 3u);
  EXPECT_EQ(r.units[0].label, "Q4_0");
  EXPECT_EQ(r.units[1].label, "Q8_0");
  EXPECT_EQ(r.units[2].label, "zeta/safe");
  // A repository's size is what its directory holds: blobs and refs, not the links
  // to the blobs.
  EXPECT_EQ(r.repositories[0].sizeBytes, 4u + 8u + 1u + kProbeRev.size());
  EXPECT_EQ(r.repositories[1].sizeBytes, 2u + 10u + kProbeRev.size());
  EXPECT_EQ(r.totalBytes, r.repositories[0].sizeBytes + r.repositories[1].sizeBytes);
  EXPECT_EQ(r.modes, all_modes());
  // An unchanged folder probes the same, ids included.
  EXPECT_EQ(reply(folder.string() + "/"), r);
}

TEST_F(FolderProbe, HubCacheWithoutItsHubFolderAndASingleRepository) {
  // Without a "hub" folder in between, the relative path is the bare directory name; when the
  // repository itself is selected, it becomes ".".
  fs::path folder = base_ / "flat";
  fs::path repo = test::make_hub_repo(folder, "org/name", kProbeRev, {{"config.json", "{}"}});
  auto cache = reply(folder.string());
  EXPECT_EQ(cache.kind, ModelFolderKind::HubCache);
  EXPECT_EQ(repo_paths(cache), std::vector<std::string>{"org/name@models--org--name"});

  auto single = reply(repo.string());
  EXPECT_EQ(single.kind, ModelFolderKind::HubRepository);
  EXPECT_EQ(repo_paths(single), std::vector<std::string>{"org/name@."});
  EXPECT_EQ(single.units, cache.units);  // the ids do not depend on where the probe started

  // Without its main ref the repository is incomplete. Selected directly, that is an error; within
  // a cache, an incomplete repository is passed over, as the next test shows.
  fs::remove(repo / "refs" / "main");
  EXPECT_EQ(failure(repo.string()), "selected Hugging Face repository is incomplete");
}

TEST_F(FolderProbe, HubListingRefusals) {
  // Neither entry counts as a repository: the directory has snapshots but no ref, and the other is
  // a plain file with a fitting name.
  fs::path incomplete = base_ / "incomplete";
  fs::create_directories(incomplete / "models--a--b" / "snapshots");
  test::write_text(incomplete / "models--c--d", "a file named like a repository");
  EXPECT_EQ(failure(incomplete.string()), "Hugging Face cache contains no complete repositories");

  fs::path many = base_ / "many";
  test::make_hub_repo(many, "org/complete", kProbeRev, {{"config.json", "{}"}});
  // 512 empty directories plus the complete one make 513. The limit therefore applies to
  // directories by name, before it is known which are complete. With one removed, 512 pass and a
  // single repository is reported.
  for (int i = 0; i < 512; ++i) fs::create_directories(many / ("models--org--n" + std::to_string(i)));
  EXPECT_EQ(failure(many.string()), "source contains more than 512 Hugging Face repositories");
  fs::remove_all(many / "models--org--n0");
  EXPECT_EQ(reply(many.string()).repoCount, 1u);

  fs::path linked = base_ / "linked";
  // The target is a complete repository, so the refusal is about the symlink and not about what it
  // leads to.
  test::make_hub_repo(base_ / "store", "org/x", kProbeRev, {{"config.json", "{}"}});
  fs::create_directories(linked);
  fs::create_directory_symlink(base_ / "store" / "models--org--x", linked / "models--org--x");
  EXPECT_EQ(failure(linked.string()), "repository directory " + (linked / "models--org--x").string() + " cannot be a symlink");

  fs::path hub_link = base_ / "hub-link";
  fs::create_directories(hub_link);
  // The same store, this time reached through a linked "hub" folder, which is refused with a
  // different text.
  fs::create_directory_symlink(base_ / "store", hub_link / "hub");
  EXPECT_EQ(failure(hub_link.string()),
            "symlinked directory " + (hub_link / "hub").string() + " is not allowed in an import source");

  fs::path bad_name = base_ / "bad-name";
  // One malformed name refuses the whole cache, even with a valid repository beside it.
  test::make_hub_repo(bad_name, "org/ok", kProbeRev, {{"config.json", "{}"}});
  test::make_hub_repo(bad_name, "", kProbeRev, {{"config.json", "{}"}});  // "models--"
  EXPECT_EQ(failure(bad_name.string()), "invalid Hugging Face repository directory");
}

TEST_F(FolderProbe, RawWeights) {
  fs::path folder = base_ / "My Model 7B";
  test::write_raw_folder(folder, {{"config.json", "{}"}, {"model.safetensors", "weights"}, {"sub/extra.bin", "xy"}});
  // A relative link to a file in the same folder is accepted and does not stop the move.
  fs::create_symlink("config.json", folder / "alias.json");
  auto r = reply(folder.string());
  EXPECT_EQ(r.kind, ModelFolderKind::RawWeights);
  EXPECT_EQ(r.repoCount, 1u);
  EXPECT_TRUE(r.repositories.empty());
  // The suggested slug is the folder name in lower case with hyphens for spaces. It also serves as
  // the unit's label.
  EXPECT_EQ(r.suggestedSlug, std::optional<std::string>("my-model-7b"));
  // 2 for the config, 7 for the weights, 2 for the nested file and 2 again for the alias, 13 bytes
  // in all.
  EXPECT_EQ(r.totalBytes, 2u + 7u + 2u + 2u);  // the link's target counts as a file of its own
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(r.units[0].kind, UnitKind::RawWeights);
  // Raw weights have no revision or group, so the canonical path alone tells them apart: the same
  // files in another folder get another id.
  EXPECT_EQ(r.units[0].id, import_unit_id("raw_weights", folder.string(), "", ""));
  EXPECT_EQ(r.units[0].label, "my-model-7b");
  EXPECT_EQ(r.units[0].size_bytes, r.totalBytes);
  EXPECT_EQ(r.units[0].modes, all_modes());
  EXPECT_EQ(r.modes, all_modes());

  // The target is inside the folder, so the probe still succeeds. Moving is refused because the
  // link would go on pointing to the old path.
  fs::create_symlink(folder / "config.json", folder / "absolute.json");
  EXPECT_EQ(reply(folder.string()).modes.move,
            ModeAvailability::no("source cannot be renamed safely (different filesystem or absolute symlink)"));
}

TEST_F(FolderProbe, RawWalkRefusals) {
  fs::path empty = base_ / "empty";
  // Nested directories without a file do not make a model folder.
  fs::create_directories(empty / "a" / "b");
  EXPECT_EQ(failure(empty.string()), "raw model folder contains no regular files");

  fs::path escaping = base_ / "escaping";
  test::write_raw_folder(escaping, {{"config.json", "{}"}});
  // The target is beside the selected folder, still within the test's own base. What counts is the
  // folder being probed, not a wider root.
  test::write_text(base_ / "outside.bin", "x");
  fs::create_symlink("../outside.bin", escaping / "w.bin");
  EXPECT_EQ(failure(escaping.string()),
            "symlink " + (escaping / "w.bin").string() + " escapes the selected source folder");

  fs::path to_dir = base_ / "to-dir";
  test::write_raw_folder(to_dir, {{"d/config.json", "{}"}});
  // The link stays inside the folder, so it is refused for leading to a directory and not for
  // escaping.
  fs::create_directory_symlink("d", to_dir / "e");
  EXPECT_EQ(failure(to_dir.string()), "symlink " + (to_dir / "e").string() + " does not target a regular file");

  fs::path deep = base_ / "deep";
  std::string seventeen;
  // One level more than the walk allows, counted from the selected folder.
  for (int i = 0; i < 17; ++i) seventeen += "d/";
  test::write_raw_folder(deep, {{seventeen + "f", "x"}});
  EXPECT_EQ(failure(deep.string()), "source tree exceeds the maximum depth of 16");

  // These three fail on the path itself: it does not exist, it is a file, or it is relative. The
  // last is reported as a bad payload, unlike the other two.
  EXPECT_EQ(failure((base_ / "missing").string()), "cannot resolve source folder: No such file or directory");
  test::write_text(base_ / "file", "x");
  EXPECT_EQ(failure((base_ / "file").string()), "source path is not a directory");
  EXPECT_EQ(failure("relative/x"), "bad payload: path must be absolute");
}

TEST_F(FolderProbe, PrimaryCacheAndScopeRefusals) {
  // The repository directory is left empty on purpose: the refusal has to come from its location,
  // before its content is judged.
  fs::create_directories(primary_ / "hub" / "models--a--b");
  fs::create_directories(primary_ / "imports" / "raw");
  test::write_text(primary_ / "imports" / "raw" / "w.bin", "w");
  fs::create_directories(base_ / "readonly" / "raw");
  test::write_text(base_ / "readonly" / "raw" / "w.bin", "w");
  // base_ is refused because it contains the primary cache, and the hub because its content is
  // already managed. The system folders are outside the scope, "/home" itself included.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {primary_.string(), "source folder cannot be the primary cache or contain it"},
      {base_.string(), "source folder cannot be the primary cache or contain it"},
      {(primary_ / "hub").string(), "source folder is already inside the managed primary hub"},
      {(primary_ / "hub" / "models--a--b").string(), "source folder is already inside the managed primary hub"},
      {"/home", "source folder is outside the fixed browse scope and cache roots"},
      {"/etc", "source folder is outside the fixed browse scope and cache roots"},
      {"/usr/share", "source folder is outside the fixed browse scope and cache roots"},
  };
  for (const auto& [path, text] : rows) EXPECT_EQ(failure(path), text) << path;

  // Inside the primary cache but outside its hub, a folder can be probed and counts as managed.
  auto managed = reply((primary_ / "imports" / "raw").string());
  EXPECT_EQ(managed.sourceOwnership, SourceOwnership::Managed);
  // Inside the read-only cache, a folder counts as referenced: its files may be linked but never
  // moved away.
  auto referenced = reply((base_ / "readonly" / "raw").string());
  EXPECT_EQ(referenced.sourceOwnership, SourceOwnership::Referenced);
  EXPECT_EQ(referenced.modes.move, ModeAvailability::no("referenced cache sources are read-only"));
  EXPECT_EQ(referenced.modes.link, ModeAvailability::yes());

  // The probed folder is the one accepted just above, so the error can come from nothing but the
  // primary cache, which now cannot be resolved.
  manifest_.cacheDisks[0].hostPath = (base_ / "no-such-cache").string();
  EXPECT_EQ(failure((base_ / "readonly" / "raw").string()),
            "cannot resolve primary cache folder " + (base_ / "no-such-cache").string() + ": No such file or directory");
}

TEST_F(FolderProbe, RefusesMoreThan2048UnitsInAll) {
  fs::path folder = base_ / "units";
  // 1025 units in each repository stay below the limit, but 2 * 1025 = 2050 exceeds 2048, so the
  // limit must be applied to the sum. Names and contents all differ, which gives every file its
  // own group and its own blob.
  for (const char* id : {"org/a", "org/b"}) {
    test::TreeFiles files;
    for (int i = 0; i < 1025; ++i) files.push_back({"m" + std::to_string(i) + "-Q4_0.gguf", std::string(id) + std::to_string(i)});
    test::make_hub_repo(folder, id, kProbeRev, files);
  }
  EXPECT_EQ(failure(folder.string()), "source contains more than 2048 importable units");
}

TEST_F(FolderProbe, CancellationIsConsultedBeforeTheWalk) {
  fs::path folder = base_ / "raw";
  test::write_raw_folder(folder, {{"w.bin", "w"}});
  int calls = 0;
  auto p = probe_model_folder(folder.string(), manifest_, base_ / "no-manifest.json", [&]() -> Result<void, ModuleError> {
    // The first call succeeds and later ones fail, so the probe has to ask at least twice. If it
    // asked once and then ran to the end, the assertion below would fail.
    if (++calls > 1) return Err{ModuleError::failed("model import cancelled")};
    return {};
  });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().display(), "model import cancelled");
}

// Files on a second filesystem (a tmpfs in a private mount namespace) cannot be
// linked into the primary cache, and a folder on it cannot be renamed there.
TEST_F(FolderProbe, SecondFilesystemRows) {
  // This folder lies on the same filesystem as the primary cache; one subfolder is mounted from
  // elsewhere later.
  fs::path raw = base_ / "raw-mixed";
  test::write_raw_folder(raw, {{"config.json", "{}"}});
  fs::path elsewhere = base_ / "elsewhere";
  fs::path hub_repo_dir = elsewhere / "hf";
  std::string got = test::in_private_mounts([&]() -> std::string {
    // The mount has to come before the file is written. Written first, the file would stay on the
    // original filesystem and be hidden by the mount.
    if (auto m = mount_tmpfs(raw / "weights"); !m.empty()) return m;
    test::write_text(raw / "weights" / "w.bin", "w");
    if (auto m = mount_tmpfs(elsewhere); !m.empty()) return m;
    test::write_raw_folder(elsewhere / "raw", {{"w.bin", "w"}});
    test::make_hub_repo(hub_repo_dir, "org/far", kProbeRev, {{"config.json", "{}"}});
    std::string out;
    for (const auto& path : {raw, elsewhere / "raw", hub_repo_dir}) {
      auto p = run(path.string());
      // One line for a raw folder, which lists no repositories, and three for the hub cache, so
      // five lines are compared in all. A failed probe puts its error text in place of the modes.
      out += (p ? to_json(p->response)["modes"].dump() : p.error().display()) + "\n";
      if (p && !p->response.repositories.empty()) {
        out += to_json(p->response.repositories[0].modes).dump() + "\n";
        out += to_json(p->response.units[0].modes).dump() + "\n";
      }
    }
    return out;
  });
  const std::string yes = R"({"available":true,"reason":null})";
  auto no = [](const std::string& reason) { return R"({"available":false,"reason":")" + reason + R"("})"; };
  // This reason appears in four of the five lines. The hub cache's own line gives a summary
  // instead, because it speaks for all its repositories.
  const std::string other_fs = no("source files and primary cache are on different filesystems");
  EXPECT_EQ(got,
            // a raw folder with one file on the other filesystem: only the link is refused
            R"({"link":)" + other_fs + R"(,"move":)" + yes + R"(,"copy":)" + yes + "}\n" +
            // a raw folder wholly on the other filesystem
            R"({"link":)" + other_fs + R"(,"move":)" +
            no("source cannot be renamed safely (different filesystem or absolute symlink)") + R"(,"copy":)" + yes +
            "}\n" +
            // a hub cache there: the probe, its repository and its unit
            R"({"link":)" + no("at least one selected source file is on another filesystem") + R"(,"move":)" +
            no("at least one repository cannot be moved safely") + R"(,"copy":)" + yes + "}\n" +
            R"({"link":)" + other_fs + R"(,"move":)" +
            no("source repository and primary cache are on different filesystems") + R"(,"copy":)" + yes + "}\n" +
            R"({"link":)" + other_fs + R"(,"move":)" +
            no("source repository and primary cache are on different filesystems") + R"(,"copy":)" + yes + "}\n");
}

// Entries whose path is longer than the system's limit (16 levels of 255-byte
// names) cannot be read, copied or deleted by their path: the probe names the
// first one and says why, rather than answering as if the folder held nothing.
TEST_F(FolderProbe, RefusesAnEntryBeyondThePathLimitByName) {
  const fs::path folder = base_ / "deep";
  fs::create_directories(folder);
  // 255 bytes is the usual limit for one name. Sixteen of them with their slashes make 16 * 256 =
  // 4096 bytes, which reaches PATH_MAX on Linux even before the folder's own path is added.
  const std::string name(255, 'd');
  {
    UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(at.get(), 0);
    // Each level is made and opened relative to its parent's descriptor, because the full path
    // would soon be too long for a system call. Sixteen levels are within the depth limit, so the
    // probe must fail on the path length and not on the depth.
    for (int level = 0; level < 16; ++level) {
      ASSERT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0);
      // openat still needs the parent's descriptor, and it runs before the assignment replaces
      // that descriptor with the child's.
      at = UniqueFd(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_GE(at.get(), 0);
    }
    UniqueFd file(::openat(at.get(), "model.safetensors", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(file.get(), 0);
    ASSERT_TRUE(write_all_fd(file.get(), "weights"));
  }
  // The answer is kept and compared after the tree is removed, so the clean-up does not depend on
  // the outcome of the comparison.
  const std::string got = failure(folder.string());
  // Nor can the tree be removed by its path.
  UniqueFd base(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(remove_tree_at(base.get(), "deep", 64));
  EXPECT_FALSE(fs::exists(folder));
  // The entry is shown relative to the folder and cut to 200 bytes. The first name alone has 255,
  // so the shown part is nothing but the letter d.
  EXPECT_EQ(got, fmt::format("source entry {}... is longer than the system path limit of {} bytes; move the folder to a "
                             "shorter path or flatten it",
                             std::string(200, 'd'), PATH_MAX));
}
