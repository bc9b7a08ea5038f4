// The owner of a folder being imported or deleted swaps one of its entries at the
// moment the worker acts on it: a file for a link to a file outside, for a FIFO or
// for another file, or a parent directory for a link to a directory outside. Every
// swap must end in a refusal that names the entry, with nothing outside changed
// or published, and the same folder repaired must then go through.
#include "import/cleanup/cleanup.hpp"
#include "import/engine/copy.hpp"
#include "import/engine/hugging_face.hpp"
#include "import/engine/private.hpp"

#include "base/files.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "cache/layout.hpp"
#include "import/probe.hpp"
#include "support/co_test.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

const std::string kSwapRev = "3333333333333333333333333333333333333333";
// Every planned file in these folders has this size, and so has the canary, so a
// size check alone would not notice the swap.
const std::string kPlannedBytes(64, 'p');
const std::string kCanaryBytes(64, 'C');
const std::string kOtherBytes(64, 'o');

// A file's bytes, or "" when it cannot be read.
std::string content_of(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string();
}

// Every path below `root` (links not followed) with what it is: a link's text, a
// FIFO, a file's content, or "dir".
std::map<std::string, std::string> swap_listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(root).string();
    auto st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      out[rel] = "-> " + fs::read_symlink(p).string();
    } else if (fs::is_fifo(st)) {
      out[rel] = "fifo";
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else {
      out[rel] = content_of(p);
    }
  }
  return out;
}

enum class Swap { FileForLink, FileForFifo, FileForOtherFile, ParentForLink };

const char* swap_name(Swap s) {
  switch (s) {
    case Swap::FileForLink: return "file replaced by a link to the canary";
    case Swap::FileForFifo: return "file replaced by a FIFO";
    case Swap::FileForOtherFile: return "file replaced by another file of the same size";
    case Swap::ParentForLink: return "parent directory replaced by a link";
  }
  return "?";
}

// One swap made and undone. `victim` is the directory a swapped-in parent link
// points to; it holds an entry of the same name, the canary's bytes or a link.
class EntrySwap {
 public:
  EntrySwap(Swap kind, fs::path entry, fs::path canary, fs::path victim)
      : kind_(kind), entry_(std::move(entry)), canary_(std::move(canary)), victim_(std::move(victim)) {}

  void make() {
    if (made_) return;
    made_ = true;
    const fs::path moved = away();
    switch (kind_) {
      case Swap::FileForLink:
        fs::rename(entry_, moved);
        fs::create_symlink(canary_, entry_);
        break;
      case Swap::FileForFifo:
        fs::rename(entry_, moved);
        ASSERT_EQ(::mkfifo(entry_.c_str(), 0644), 0);
        break;
      case Swap::FileForOtherFile:
        fs::rename(entry_, moved);
        test::write_text(entry_, kOtherBytes);
        break;
      case Swap::ParentForLink:
        fs::rename(entry_.parent_path(), moved);
        fs::create_symlink(victim_, entry_.parent_path());
        break;
    }
  }

  void undo() {
    if (!made_) return;
    made_ = false;
    const fs::path swapped = kind_ == Swap::ParentForLink ? entry_.parent_path() : entry_;
    fs::remove(swapped);
    fs::rename(away(), swapped);
  }

  // A writer at a FIFO that a reader waits on forever releases that reader.
  void release_fifo_reader() const {
    if (kind_ != Swap::FileForFifo) return;
    int fd = ::open(entry_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

  bool made() const { return made_; }

 private:
  fs::path away() const {
    const fs::path swapped = kind_ == Swap::ParentForLink ? entry_.parent_path() : entry_;
    return swapped.parent_path() / (swapped.filename().string() + ".swapped-away");
  }

  Swap kind_;
  fs::path entry_;
  fs::path canary_;
  fs::path victim_;
  bool made_ = false;
};

gpuz::import::ImportModelFolderPayload swap_request() {
  gpuz::import::ImportModelFolderPayload p;
  p.operationId = "op-swap";
  p.slug = "swapped";
  return p;
}

gpuz::ActivityReporter swap_reporter() {
  return gpuz::new_model_activity("node-1", OutboundSender{}, "op-swap", "org/swap");
}

// A node with one primary cache and a canary file outside every folder in play.
class SourceSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path);
    primary_ = base_ / "cache";
    hub_ = primary_ / "hub";
    fs::create_directories(hub_);
    manifest_path_ = base_ / "manifest.json";
    test::write_text(manifest_path_, R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                                         primary_.string() + "\"}]}");
    canary_ = base_ / "outside" / "canary.bin";
    test::write_text(canary_, kCanaryBytes);
    env_.unset("GPUZ_ENGINE_RUNTIME");
  }

  std::optional<Manifest> manifest() {
    auto m = read_node_manifest(manifest_path_);
    if (!m) return std::nullopt;
    return std::move(m).value();
  }

  gpuz::import::ModelFolderProbe probe(const fs::path& folder) {
    auto p = gpuz::import::probe_model_folder(folder.string(), manifest(), manifest_path_, gpuz::import::never_cancelled());
    EXPECT_TRUE(p) << p.error().display();
    return p ? std::move(p).value() : gpuz::import::ModelFolderProbe{};
  }

  // Runs `act` and waits for its end with a limit only a real hang reaches; a
  // reader stuck on a FIFO is released so the test itself ends.
  template <class F>
  auto ends_without_hanging(const EntrySwap& swap, F act) -> std::optional<decltype(act())> {
    auto running = std::async(std::launch::async, std::move(act));
    if (running.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return running.get();
    swap.release_fifo_reader();
    running.wait();
    return std::nullopt;
  }

  test::TempDir dir_;
  test::EnvGuard env_;
  fs::path base_;
  fs::path primary_;
  fs::path hub_;
  fs::path manifest_path_;
  fs::path canary_;
};

}  // namespace

// The hub copy and link of selected files read or link exactly the blob the probe
// saw. Each swap at the moment the source is opened is refused with the blob's
// path; nothing of the canary reaches the staging directory, the canary and the
// probed folder stay as they were, and the repaired folder then stages its own
// bytes.
TEST_F(SourceSwap, HubStagingRefusesASwappedSource) {
  struct Row {
    gpuz::import::ImportMode mode;
    Swap swap;
    std::string reason;  // after the blob's path
  };
  const Row rows[] = {
      {gpuz::import::ImportMode::Copy, Swap::FileForLink, "a symbolic link now stands in its path"},
      {gpuz::import::ImportMode::Copy, Swap::FileForFifo, "no longer a regular file"},
      {gpuz::import::ImportMode::Copy, Swap::FileForOtherFile, "replaced or resized since the folder was probed"},
      {gpuz::import::ImportMode::Copy, Swap::ParentForLink, "a symbolic link now stands in its path"},
      {gpuz::import::ImportMode::Link, Swap::FileForLink, "a symbolic link now stands in its path"},
      {gpuz::import::ImportMode::Link, Swap::FileForFifo, "no longer a regular file"},
      {gpuz::import::ImportMode::Link, Swap::FileForOtherFile, "replaced or resized since the folder was probed"},
      {gpuz::import::ImportMode::Link, Swap::ParentForLink, "a symbolic link now stands in its path"},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string mode = row.mode == gpuz::import::ImportMode::Copy ? "copy" : "link";
    SCOPED_TRACE(fmt::format("{}: {}", mode, swap_name(row.swap)));
    const fs::path at = base_ / fmt::format("hub-{}", n++);
    const fs::path repo =
        test::make_hub_repo(at / "hf", "org/swap", kSwapRev, {{"config.json", "{}"}, {"z.json", kPlannedBytes}});
    const fs::path blob = fs::canonical(repo / "snapshots" / kSwapRev / "z.json");
    // The victim directory stands where the blobs directory was, with the canary's
    // bytes under the blob's name.
    const fs::path victim = at / "victim";
    test::write_text(victim / blob.filename(), kCanaryBytes);
    auto found = probe(repo);
    ASSERT_EQ(found.plans.size(), 1u);
    std::set<std::string> selected(found.response.repositories[0].unitIds.begin(),
                                   found.response.repositories[0].unitIds.end());
    std::uint64_t total = 0;
    auto files = gpuz::import::selected_import_files(found.plans[0], selected, &total);
    ASSERT_TRUE(files) << files.error().text();
    const auto folder_before = swap_listing(at / "hf");
    const auto victim_before = swap_listing(victim);

    gpuz::import::ModelImportOperation op{swap_request()};
    EntrySwap swap(row.swap, blob, canary_, victim);
    std::string activity_at_open;
    auto hook = [&](const fs::path& source) {
      if (source != blob) return;
      activity_at_open = gpuz::import::import_activity(op);
      swap.make();
    };
    const fs::path staging = hub_ / fmt::format(".staging-{}", n);
    auto r = ends_without_hanging(swap, [&] {
      return gpuz::import::stage_selected_files(*files, staging, row.mode, op, swap_reporter(), hook);
    });
    ASSERT_TRUE(r.has_value()) << "the staging hung on the swapped source";
    ASSERT_TRUE(swap.made());
    ASSERT_FALSE(*r);
    EXPECT_NE(r->error().text().find(blob.string()), std::string::npos) << r->error().text();
    EXPECT_NE(r->error().text().find(row.reason), std::string::npos) << r->error().text();
    EXPECT_NE(activity_at_open.find(blob.string()), std::string::npos) << activity_at_open;
    const fs::path staged = staging / "z.json";
    if (fs::exists(fs::symlink_status(staged))) {
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(staged)));
      EXPECT_NE(content_of(staged), kCanaryBytes);
    }
    EXPECT_EQ(content_of(canary_), kCanaryBytes);
    EXPECT_EQ(swap_listing(victim), victim_before);

    swap.undo();
    EXPECT_EQ(swap_listing(at / "hf"), folder_before);
    auto again = gpuz::import::stage_selected_files(*files, staging, row.mode, op, swap_reporter());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(content_of(staged), kPlannedBytes);
    if (row.mode == gpuz::import::ImportMode::Link) {
      EXPECT_TRUE(fs::equivalent(staged, blob));
    }
    fs::remove_all(staging);
  }
}

// The private import hashes, copies and links exactly the files its walk saw.
// A swap before a file is hashed, or before it is copied or linked into the
// staging repository, is refused with the file's path; the model is not
// published, the canary stays as it was, and the repaired folder then imports its
// own bytes. A relative link the walk accepted is held to its target the same way.
TEST_F(SourceSwap, PrivateImportRefusesASwappedSource) {
  enum class Step { Hash, Copy, Link };
  struct Row {
    Step step;
    Swap swap;
    bool through_link;  // the swapped file is the target of a link in the folder
    std::string reason;
  };
  const Row rows[] = {
      {Step::Hash, Swap::FileForLink, false, "for hashing: "},
      {Step::Hash, Swap::FileForFifo, false, ": changed while it was being hashed"},
      {Step::Hash, Swap::FileForOtherFile, false, ": changed while it was being hashed"},
      {Step::Hash, Swap::ParentForLink, false, "for hashing: "},
      {Step::Hash, Swap::FileForLink, true, "for hashing: "},
      {Step::Copy, Swap::FileForLink, false, "open copy source"},
      {Step::Copy, Swap::FileForFifo, false, "no longer a regular file"},
      {Step::Copy, Swap::FileForOtherFile, false, "replaced or resized since the folder was probed"},
      {Step::Copy, Swap::ParentForLink, false, "a symbolic link now stands in its path"},
      {Step::Copy, Swap::FileForLink, true, "a symbolic link now stands in its path"},
      {Step::Link, Swap::FileForLink, false, "a symbolic link now stands in its path"},
      {Step::Link, Swap::FileForFifo, false, "no longer a regular file"},
      {Step::Link, Swap::FileForOtherFile, false, "replaced or resized since the folder was probed"},
      {Step::Link, Swap::ParentForLink, false, "a symbolic link now stands in its path"},
  };
  int n = 0;
  for (const auto& row : rows) {
    const char* step = row.step == Step::Hash ? "hash" : row.step == Step::Copy ? "copy" : "link";
    SCOPED_TRACE(fmt::format("{}: {}{}", step, swap_name(row.swap), row.through_link ? " (through a link)" : ""));
    const fs::path at = base_ / fmt::format("raw-{}", n++);
    const fs::path folder = at / "raw";
    test::write_raw_folder(folder, {{"config.json", "{}"}, {"sub/z.bin", kPlannedBytes}});
    if (row.through_link) fs::create_symlink("sub/z.bin", folder / "y.bin");
    const fs::path target = folder / "sub" / "z.bin";
    const fs::path victim = at / "victim";
    test::write_text(victim / "z.bin", kCanaryBytes);
    const auto folder_before = swap_listing(folder);
    const auto victim_before = swap_listing(victim);

    auto op = std::make_shared<gpuz::import::ModelImportOperation>(swap_request());
    EntrySwap swap(row.swap, target, canary_, victim);
    // Through a link, the swap waits for the file's second use: the link's.
    int uses = 0;
    auto swap_at = [&](const fs::path& source) {
      if (source == target && ++uses == (row.through_link ? 2 : 1)) swap.make();
    };
    std::optional<gpuz::import::PrivateModelContent> content;
    gpuz::import::PrivateMaterialisation m;
    std::optional<gpuz::import::ImportStep<void>> failed;
    if (row.step == Step::Hash) {
      auto r = ends_without_hanging(swap, [&] { return gpuz::import::hash_private_model_files(folder, *op, swap_reporter(), swap_at); });
      ASSERT_TRUE(r.has_value()) << "the hashing hung on the swapped source";
      ASSERT_FALSE(*r);
      failed.emplace(Err{r->error()});
    } else {
      auto c = gpuz::import::hash_private_model_files(folder, *op, swap_reporter());
      ASSERT_TRUE(c) << c.error().text();
      content = std::move(c).value();
      m.destination = hub_ / cache::hub_repo_dir_name(content->handle);
      m.staging = gpuz::import::import_staging_path(m.destination, content->manifest.root_sha256).value();
      m.repo_id = content->handle;
      m.revision = content->manifest.root_sha256;
      m.node_id = "node-1";
      m.mode = row.step == Step::Copy ? gpuz::import::ImportMode::Copy : gpuz::import::ImportMode::Link;
      m.metadata = gpuz::cache::PrivateModelMetadata{1, content->handle, content->manifest, content->architecture};
      m.source_root = content->source_root;
      m.files = content->files;
      m.total_size = content->manifest.total_size;
      m.reporter = swap_reporter();
      m.op = op;
      m.before_source_open = swap_at;
      auto r = ends_without_hanging(swap, [&] { return gpuz::import::materialise_private_model(m); });
      ASSERT_TRUE(r.has_value()) << "the materialisation hung on the swapped source";
      ASSERT_FALSE(*r);
      failed.emplace(std::move(*r));
      EXPECT_FALSE(fs::exists(m.destination)) << "published after a refusal";
      const fs::path staged = m.staging / "snapshots" / m.revision / "sub" / "z.bin";
      if (fs::exists(fs::symlink_status(staged))) {
        EXPECT_NE(content_of(staged), kCanaryBytes);
      }
    }
    ASSERT_TRUE(swap.made());
    const std::string text = failed->error().text();
    EXPECT_NE(text.find(target.string()), std::string::npos) << text;
    EXPECT_NE(text.find(row.reason), std::string::npos) << text;
    if (row.swap == Swap::FileForLink || row.swap == Swap::ParentForLink) {
      EXPECT_NE(text.find("a symbolic link now stands in its path"), std::string::npos) << text;
    }
    EXPECT_EQ(content_of(canary_), kCanaryBytes);
    EXPECT_EQ(swap_listing(victim), victim_before);

    swap.undo();
    EXPECT_EQ(swap_listing(folder), folder_before);
    auto repaired = gpuz::import::hash_private_model_files(folder, *op, swap_reporter());
    ASSERT_TRUE(repaired) << repaired.error().text();
    if (row.step != Step::Hash) {
      EXPECT_EQ(repaired->manifest.root_sha256, content->manifest.root_sha256);
      m.before_source_open = {};
      auto again = gpuz::import::materialise_private_model(m);
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(content_of(m.destination / "snapshots" / m.revision / "sub" / "z.bin"), kPlannedBytes);
      fs::remove_all(m.destination);
      fs::remove(cache::repo_lock_path(m.destination));
    }
  }
}

// The deletions remove the directory they verified and nothing a path names
// later. A raw folder whose parent is swapped for a link to a directory holding a
// folder of the same name, a hub cache whose hub directory is swapped the same
// way, and a snapshot directory swapped for a link to a directory of links to the
// same blobs: each is refused, the directory outside and the probed folder stay
// as they were, and the repaired folder is then deleted.
TEST_F(SourceSwap, DeletionsActOnlyOnTheVerifiedDirectory) {
  enum class Kind { Raw, HubWhole, HubFiles };
  struct Row {
    const char* name;
    Kind kind;
    std::string refusal;
  };
  const Row rows[] = {
      {"raw folder, parent swapped", Kind::Raw, "model-folder cleanup source changed since the probe"},
      {"whole hub repository, hub directory swapped", Kind::HubWhole,
       "cleanup repository org/swap changed after reconciliation"},
      {"files of a quantisation, their snapshot directory swapped", Kind::HubFiles, "changed after reconciliation"},
  };
  const test::TreeFiles quants = {
      {"config.json", "{}"}, {"m-Q4_0.gguf", "q4 weights"}, {"q8/m-Q8_0.gguf", "q8 weights"}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path at = base_ / fmt::format("delete-{}", n++);
    fs::path folder;      // what is probed
    fs::path swapped;     // the directory replaced by a link
    fs::path victim;      // where the link points
    std::vector<std::string> selected;
    if (row.kind == Kind::Raw) {
      folder = at / "src" / "a" / "etc";
      test::write_raw_folder(folder, {{"model.safetensors", "weights"}});
      swapped = at / "src" / "a";
      victim = at / "victim";
      test::write_raw_folder(victim / "etc", {{"model.safetensors", "weights"}});
    } else if (row.kind == Kind::HubWhole) {
      folder = at / "hf";
      test::make_hub_repo(folder / "hub", "org/swap", kSwapRev, {{"config.json", "{}"}, {"w.safetensors", "w"}});
      swapped = folder / "hub";
      victim = at / "victim";
      test::make_hub_repo(victim, "org/swap", kSwapRev, {{"config.json", "{}"}, {"w.safetensors", "w"}});
    } else {
      folder = at / "hf";
      const fs::path repo = test::make_hub_repo(folder / "hub", "org/swap", kSwapRev, quants);
      swapped = repo / "snapshots" / kSwapRev / "q8";
      victim = at / "victim";
      fs::create_directories(victim);
      fs::create_symlink(fs::canonical(swapped / "m-Q8_0.gguf"), victim / "m-Q8_0.gguf");
    }
    auto found = probe(folder);
    for (const auto& u : found.response.units) {
      if (row.kind != Kind::HubFiles || u.label == "Q8_0") selected.push_back(u.id);
    }
    ASSERT_FALSE(selected.empty());
    gpuz::import::DeleteModelFolderUnitsPayload payload{found.response.canonicalPath, found.response, selected};
    const std::set<std::string> set(selected.begin(), selected.end());
    const auto folder_before = swap_listing(folder);
    const auto victim_before = swap_listing(victim);
    const fs::path moved = swapped.parent_path() / (swapped.filename().string() + ".moved");
    bool made = false;
    auto swap = [&] {
      fs::rename(swapped, moved);
      fs::create_symlink(victim, swapped);
      made = true;
    };
    auto remove = [&](const gpuz::import::BeforeRemoval& hook) {
      return row.kind == Kind::Raw ? gpuz::import::delete_raw_model_folder(manifest(), manifest_path_, payload, hook)
                                   : gpuz::import::cleanup_model_folder_units(manifest(), manifest_path_, payload, set, hook);
    };
    auto r = remove(swap);
    ASSERT_TRUE(made);
    ASSERT_FALSE(r) << "a deletion through a swapped directory was reported done";
    EXPECT_NE(r.error().display().find(row.refusal), std::string::npos) << r.error().display();
    EXPECT_EQ(swap_listing(victim), victim_before);

    fs::remove(swapped);
    fs::rename(moved, swapped);
    EXPECT_EQ(swap_listing(folder), folder_before);
    auto again = remove({});
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->deletedUnitIds.size(), selected.size());
    EXPECT_EQ(swap_listing(victim), victim_before);
    if (row.kind == Kind::Raw) {
      EXPECT_FALSE(fs::exists(folder));
    }
    if (row.kind == Kind::HubWhole) {
      EXPECT_FALSE(fs::exists(folder / "hub" / "models--org--swap"));
    }
    if (row.kind == Kind::HubFiles) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(swapped / "m-Q8_0.gguf")));
      EXPECT_TRUE(fs::exists(folder / "hub" / "models--org--swap" / "snapshots" / kSwapRev / "m-Q4_0.gguf"));
    }
  }
}

// A cancelled import that does not end is named in the log with what it is still
// doing, again and again, until it ends; then the wait gives its outcome.
CO_TEST(CancelledImport, NamesWhatItStillWaitsOn) {
  test::LogCapture logs("info");
  auto op = std::make_shared<gpuz::import::ModelImportOperation>(swap_request());
  gpuz::import::set_import_activity(*op, "copying /models/src/z.bin to /cache/z.bin");
  gpuz::import::request_import_cancel(*op);
  auto outcome = std::make_shared<std::optional<gpuz::import::ImportOperationOutcome>>();
  auto waiter = spawn("cancelled import waiter", [](auto op, auto outcome) -> awaitable<void> {
    outcome->emplace(co_await gpuz::import::wait_cancelled_import_outcome(*op, std::chrono::milliseconds(20)));
  }(op, outcome));
  const std::vector<std::string> line = {"model import op-swap has not ended", "it is still copying /models/src/z.bin"};
  for (int i = 0; i < 2000 && logs.count(line) < 2; ++i) co_await sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(logs.count(line), 2u) << logs.text();
  EXPECT_FALSE(outcome->has_value());
  gpuz::import::store_import_outcome(*op, Json("stopped"));
  co_await waiter.join();
  CO_ASSERT_TRUE(outcome->has_value());
  CO_ASSERT_TRUE(static_cast<bool>(outcome->value()));
  EXPECT_EQ(outcome->value().value(), Json("stopped"));
}
