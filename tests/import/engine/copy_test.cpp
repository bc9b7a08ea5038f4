#include "import/engine/copy.hpp"

#include "base/files.hpp"
#include "cache/layout.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::import;
namespace fs = std::filesystem;

namespace {

const std::string kCopyRev = "0123456789abcdef0123456789abcdef01234567";

std::string slurp(const fs::path& p) { return read_file(p).value(); }

// Bytes that differ at every position, so a misplaced chunk shows.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 251);
  return s;
}

gpuz::import::ImportModelFolderPayload empty_request() { return {}; }

class ImportCopy : public ::testing::Test {
 protected:
  void SetUp() override { base_ = fs::canonical(dir_.path); }
  ImportStep<void> copy(const fs::path& src, const fs::path& dst, std::uint64_t size,
                        std::optional<std::string> sha = std::nullopt, gpuz::cache::DiskReservation* reservation = nullptr) {
    ImportCopyRequest req;
    req.source = src;
    req.destination = dst;
    req.planned_size = size;
    req.op = &op_;
    req.message = "copying selected model files";
    req.progress_total = size;
    req.reservation = reservation;
    req.expected_sha256 = std::move(sha);
    return copy_import_file(req);
  }
  test::TempDir dir_;
  fs::path base_;
  ModelImportOperation op_{empty_request()};
};

}  // namespace

// Where an earlier attempt stopped decides what is read and written; the result
// is the source's planned bytes, or the step's own failure.
TEST_F(ImportCopy, ResumesOrReplacesWhatADestinationHolds) {
  const std::string source = pattern(3 * kImportCopyBuffer + 123, 'a');
  fs::path src = base_ / "source.bin";
  test::write_text(src, source);
  const std::string sha = test::sha256_hex(source);
  enum class Before { Missing, HalfPrefix, Complete, Larger, Link, Directory };
  struct Row {
    const char* name;
    Before before;
    bool hash;
  };
  const Row rows[] = {
      {"missing", Before::Missing, false},      {"half prefix", Before::HalfPrefix, false},
      {"half prefix hashed", Before::HalfPrefix, true}, {"complete", Before::Complete, true},
      {"larger than planned", Before::Larger, false}, {"link", Before::Link, false},
      {"directory", Before::Directory, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path dst = base_ / "out" / row.name;
    fs::path outside = base_ / "outside";
    test::write_text(outside, "untouched");
    fs::create_directories(dst.parent_path());
    switch (row.before) {
      case Before::Missing: break;
      case Before::HalfPrefix: test::write_text(dst, source.substr(0, source.size() / 2)); break;
      case Before::Complete: test::write_text(dst, source); break;
      case Before::Larger: test::write_text(dst, source + "tail"); break;
      case Before::Link: fs::create_symlink(outside, dst); break;
      case Before::Directory: fs::create_directories(dst / "x"); break;
    }
    auto r = copy(src, dst, source.size(), row.hash ? std::optional(sha) : std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(fs::is_symlink(dst));
    EXPECT_EQ(slurp(dst), source);
    EXPECT_EQ(slurp(outside), "untouched");
  }
}

// Only what the plan names is copied: a longer source stops at the planned size,
// a shorter one fails and keeps the bytes written for the next attempt.
TEST_F(ImportCopy, CopiesExactlyThePlannedSize) {
  const std::string source = pattern(kImportCopyBuffer + 10, 'q');
  fs::path src = base_ / "source.bin";
  test::write_text(src, source);
  ASSERT_TRUE(copy(src, base_ / "short", 100));
  EXPECT_EQ(slurp(base_ / "short"), source.substr(0, 100));

  auto r = copy(src, base_ / "long", source.size() + 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Io);
  EXPECT_EQ(r.error().text(), "copy source " + src.string() + " ended before its planned size");
  EXPECT_EQ(slurp(base_ / "long"), source);
}

// Files larger than a kernel copy chunk, resumed from an offset inside one: the
// kernel's copy (a source beside the destination) and the reading and writing it
// leaves to when it cannot copy between the two (a source on another file system)
// give the same bytes and count the same bytes against the reservation.
TEST_F(ImportCopy, CopiesAcrossChunksFromAnyResumePointWithOrWithoutTheKernel) {
  const std::string source = pattern(2 * kImportKernelCopyChunk + 12345, 'k');
  const std::size_t kept = kImportKernelCopyChunk / 2 + 7;
  // The test folder is on the root file system; /dev/shm is a tmpfs.
  char shm_template[] = "/dev/shm/import-copy-XXXXXX";
  ASSERT_NE(::mkdtemp(shm_template), nullptr);
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } elsewhere{shm_template};
  struct Row {
    const char* name;
    fs::path src;
  };
  const Row rows[] = {{"beside the destination", base_ / "source.bin"},
                      {"on another file system", elsewhere.p / "source.bin"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::write_text(row.src, source);
    fs::path dst = base_ / fmt::format("dst {}", row.name);
    test::write_text(dst, source.substr(0, kept));
    auto reservation = gpuz::cache::reserve_disk_space(base_, source.size());
    ASSERT_TRUE(reservation);
    auto r = copy(row.src, dst, source.size(), std::nullopt, &*reservation);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(slurp(dst) == source);
    EXPECT_EQ(reservation->bytes(), kept);
  }
}

// A corrupt prefix fails the verification, the file goes, and the next attempt
// copies it whole.
TEST_F(ImportCopy, ACorruptResumedPrefixIsCopiedAgain) {
  const std::string source = pattern(2 * kImportCopyBuffer, 'c');
  fs::path src = base_ / "source.bin";
  fs::path dst = base_ / "dst.bin";
  test::write_text(src, source);
  test::write_text(dst, std::string(1000, 'X'));
  const std::string sha = test::sha256_hex(source);
  auto r = copy(src, dst, source.size(), sha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Integrity);
  EXPECT_EQ(r.error().text(), "copied file " + dst.string() + " does not match its planned sha256");
  EXPECT_FALSE(fs::exists(dst));
  ASSERT_TRUE(copy(src, dst, source.size(), sha));
  EXPECT_EQ(slurp(dst), source);
}

// The reservation shrinks by what is written, and only by that.
TEST_F(ImportCopy, ConsumesTheReservationAsItWrites) {
  const std::string source = pattern(kImportCopyBuffer + 4096, 'r');
  fs::path src = base_ / "source.bin";
  test::write_text(src, source);
  fs::path dst = base_ / "dst.bin";
  test::write_text(dst, source.substr(0, 4096));
  auto reservation = gpuz::cache::reserve_disk_space(base_, source.size());
  ASSERT_TRUE(reservation);
  ASSERT_TRUE(copy(src, dst, source.size(), std::nullopt, &*reservation));
  EXPECT_EQ(reservation->bytes(), 4096u);
  EXPECT_EQ(slurp(dst), source);
}

// An empty planned file is opened and checked as any other (never through a
// link, a regular file, the inode the walk saw) and then created empty, whatever
// stood at the destination; a staged empty file is kept. A source that fails its
// check stages nothing.
TEST_F(ImportCopy, AnEmptyPlannedFileIsCheckedAndCreated) {
  fs::path outside = base_ / "outside";
  test::write_text(outside, "");
  enum class Source { Walked, Missing, Link, Fifo, OtherFile };
  enum class Before { Missing, Empty, Link, Directory };
  struct Row {
    const char* name;
    Source source;
    Before before;
    std::string error;  // after "open copy source {source}: "; empty for success
  };
  const Row rows[] = {
      {"nothing staged", Source::Walked, Before::Missing, ""},
      {"already staged", Source::Walked, Before::Empty, ""},
      {"a link staged", Source::Walked, Before::Link, ""},
      {"a directory staged", Source::Walked, Before::Directory, ""},
      {"source gone", Source::Missing, Before::Missing, "No such file or directory"},
      {"source now a link", Source::Link, Before::Missing,
       "Too many levels of symbolic links; a symbolic link now stands in its path, probe the folder again"},
      {"source now a FIFO", Source::Fifo, Before::Missing, "no longer a regular file; probe the folder again"},
      {"source now another empty file", Source::OtherFile, Before::Missing,
       "replaced or resized since the folder was probed; probe the folder again"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path at = base_ / fmt::format("case-{}", n++);
    const fs::path src = at / "source" / "__init__.py";
    test::write_text(src, "");
    struct stat walked {};
    ASSERT_EQ(::lstat(src.c_str(), &walked), 0);
    // Held open, so the inode of a replacement cannot be the walked one again.
    UniqueFd hold(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    switch (row.source) {
      case Source::Walked: break;
      case Source::Missing: fs::remove(src); break;
      case Source::Link:
        fs::remove(src);
        fs::create_symlink(outside, src);
        break;
      case Source::Fifo:
        fs::remove(src);
        ASSERT_EQ(::mkfifo(src.c_str(), 0644), 0);
        break;
      case Source::OtherFile:
        fs::remove(src);
        test::write_text(src, "");
        break;
    }
    const fs::path dst = at / "staging" / "__init__.py";
    fs::create_directories(dst.parent_path());
    switch (row.before) {
      case Before::Missing: break;
      case Before::Empty: test::write_text(dst, ""); break;
      case Before::Link: fs::create_symlink(outside, dst); break;
      case Before::Directory: fs::create_directories(dst / "x"); break;
    }
    ImportCopyRequest req;
    req.source = src;
    req.source_identity = FileIdentity::of(walked);
    req.destination = dst;
    req.planned_size = 0;
    req.op = &op_;
    req.message = "copying selected model files";
    req.expected_sha256 = test::sha256_hex("");
    auto r = copy_import_file(req);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      struct stat staged {};
      ASSERT_EQ(::lstat(dst.c_str(), &staged), 0);
      EXPECT_TRUE(S_ISREG(staged.st_mode));
      EXPECT_EQ(staged.st_size, 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Io);
      EXPECT_EQ(r.error().text(), fmt::format("open copy source {}: {}", src.string(), row.error));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dst)));
    }
    EXPECT_EQ(slurp(outside), "");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(outside)));
  }
}

TEST_F(ImportCopy, ACancelledImportCopiesNothing) {
  fs::path src = base_ / "source.bin";
  test::write_text(src, "content");
  request_import_cancel(op_);
  auto r = copy(src, base_ / "dst", 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Cancelled);
  EXPECT_EQ(r.error().text(), "Model folder import cancelled by the operator");
  EXPECT_EQ(fs::file_size(base_ / "dst"), 0u);
}

TEST_F(ImportCopy, NamesStagingBesideItsTarget) {
  auto staging = import_staging_path(base_ / "hub" / "models--org--name", kCopyRev);
  ASSERT_TRUE(staging);
  EXPECT_EQ(*staging, base_ / "hub" / (".models--org--name.gpuz-import-" + kCopyRev));
  auto identity = staging_identity_path(*staging);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, base_ / "hub" / (".models--org--name.gpuz-import-" + kCopyRev + ".identity"));
  auto bad = import_staging_path(base_ / std::string("\xff\xfe"), kCopyRev);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "model target name is not valid UTF-8");
}

// A staging directory is kept for resumption only when its identity says it holds
// the same kind of content.
TEST_F(ImportCopy, KeepsStagingOnlyWithItsOwnIdentity) {
  fs::path staging = base_ / ".models--o--n.gpuz-import-r";
  fs::path identity = base_ / ".models--o--n.gpuz-import-r.identity";
  struct Row {
    const char* name;
    std::optional<std::string> identity_text;  // none: a directory stands there
    bool kept;
  };
  const Row rows[] = {
      {"same text", "selected-files-v1", true},
      {"same text with a line end and spaces", "  selected-files-v1\n", true},
      {"another text", "private-v1", false},
      {"a directory at the identity path", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(staging);
    fs::remove_all(identity);
    test::write_text(staging / "a" / "file", "partial");
    if (row.identity_text) {
      test::write_text(identity, *row.identity_text);
    } else {
      fs::create_directories(identity / "x");
    }
    auto prepared = prepare_import_staging(staging, "selected-files-v1");
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(*prepared, row.kept);
    EXPECT_EQ(fs::exists(staging / "a" / "file"), row.kept);
    EXPECT_TRUE(fs::is_directory(staging));
    ASSERT_TRUE(fs::is_regular_file(identity));
    EXPECT_EQ(slurp(identity), "selected-files-v1");
    // The identity is replaced whole, through a rename: nothing else is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".models--o--n.gpuz-import-r", ".models--o--n.gpuz-import-r.identity"}));
  }
}

TEST_F(ImportCopy, MakesRealDirectoriesOnlyAlongCanonicalPaths) {
  fs::path root = base_ / "staging";
  fs::create_directories(base_ / "elsewhere");
  fs::create_directories(root);
  fs::create_symlink(base_ / "elsewhere", root / "sub");
  ASSERT_TRUE(ensure_import_directory_chain(root, "sub/deeper/file.bin"));
  EXPECT_FALSE(fs::is_symlink(root / "sub"));
  EXPECT_TRUE(fs::is_directory(root / "sub" / "deeper"));
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));

  auto r = ensure_import_directory_chain(root, "a/../b/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "private import path is no longer canonical");
  EXPECT_FALSE(fs::exists(root / "b"));
}

namespace {

// A complete repository in the hub layout at `dir` with real files (no blobs).
void complete_repo(const fs::path& dir, const std::string& revision, const std::string& content) {
  test::write_text(dir / "refs" / "main", revision);
  test::write_text(dir / "snapshots" / revision / "model.bin", content);
}

}  // namespace

// Publishing a staged repository: the same complete revision already there wins,
// another one is a conflict, an owned leftover is replaced, and an unowned one
// (another tool's download in a shared cache) is never deleted.
TEST_F(ImportCopy, PublishesAStagedRepositoryOnlyOverWhatItMayReplace) {
  const std::string other_rev = "fedcba9876543210fedcba9876543210fedcba98";
  enum class Dest { Absent, SameRevision, OtherRevision, OwnedLeftover, UnownedLeftover };
  struct Row {
    const char* name;
    Dest dest;
    std::string error;  // empty: success
    std::string content_after;
  };
  const Row rows[] = {
      {"absent", Dest::Absent, "", "staged"},
      {"same revision", Dest::SameRevision, "", "already"},
      {"other revision", Dest::OtherRevision, "publish conflict: destination already holds revision " + other_rev, ""},
      {"owned leftover", Dest::OwnedLeftover, "", "staged"},
      {"unowned leftover", Dest::UnownedLeftover, "refusing to write into a model cache not owned by GPU Zorvane", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path hub = base_ / row.name / "hub";
    fs::path dest = hub / "models--org--name";
    fs::path staged = hub / ".models--org--name.gpuz-import-x";
    complete_repo(staged, kCopyRev, "staged");
    switch (row.dest) {
      case Dest::Absent: break;
      case Dest::SameRevision: complete_repo(dest, kCopyRev, "already"); break;
      case Dest::OtherRevision: complete_repo(dest, other_rev, "other"); break;
      case Dest::OwnedLeftover:
        test::write_text(dest / "blobs" / "partial", "x");
        test::write_text(cache::repo_lock_path(dest), "{}");
        break;
      case Dest::UnownedLeftover: test::write_text(dest / "blobs" / "partial", "x"); break;
    }
    auto r = publish_import_into_cache(staged, dest, "org/name", kCopyRev, "node-1", op_, false);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(fs::exists(staged));
      EXPECT_EQ(slurp(dest / "snapshots" / kCopyRev / "model.bin"), row.content_after);
      if (row.dest != Dest::SameRevision) {
        auto marker = nlohmann::json::parse(slurp(cache::repo_lock_path(dest)));
        EXPECT_EQ(marker["source"], "import");
        EXPECT_EQ(marker["revision"], kCopyRev);
        EXPECT_EQ(marker["node_id"], "node-1");
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), row.error);
      EXPECT_TRUE(fs::exists(staged / "snapshots" / kCopyRev / "model.bin"));
      EXPECT_TRUE(fs::exists(dest));
    }
  }
}

TEST_F(ImportCopy, PublicationChecksCancellationOnlyWhenAsked) {
  fs::path hub = base_ / "hub";
  fs::path staged = hub / ".s";
  complete_repo(staged, kCopyRev, "staged");
  request_import_cancel(op_);
  auto r = publish_import_into_cache(staged, hub / "models--o--n", "o/n", kCopyRev, "node", op_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Cancelled);
  EXPECT_TRUE(publish_import_into_cache(staged, hub / "models--o--n", "o/n", kCopyRev, "node", op_, false));
  EXPECT_TRUE(cache::repo_snapshot_present(hub / "models--o--n"));
}
