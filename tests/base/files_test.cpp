/*
 * Exercises the file helpers on real temporary directories: atomic replacement, opens that check
 * the inode, and readers with a byte limit. The wall clock and the poisoning mutex are tested here
 * too. Each test builds its own directory, so none depends on what another left behind. The reader
 * tests call both `read_input_file`, which takes a path, and `read_input_stream`, which takes an
 * open descriptor, because the two differ in what they accept.
 */
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/poison.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesContentOwnerOnlyAndLeavesNoTemporary) {
  fs::path dir = test::make_temp_dir();
  auto target = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  ::chmod(target.c_str(), 0644);
  // The mode was loosened to 0644 just before, so the 0600 found below must come from this write
  // and not from the first one.
  ASSERT_TRUE(write_file_atomic(target, "new content"));
  EXPECT_EQ(*read_file(target), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  // A temporary sibling left behind would make the count 2.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
  fs::remove_all(dir);
}

// Writing through the target path would follow the link and overwrite `victim`. Replacing the name
// instead leaves `victim` untouched and puts a regular file where the link was.
TEST(AtomicWrite, DoesNotWriteThroughALinkPlantedAtTheTarget) {
  fs::path dir = test::make_temp_dir();
  auto victim = dir / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "precious", 0644));
  fs::create_symlink(victim, dir / "state.json");
  ASSERT_TRUE(write_file_atomic(dir / "state.json", "new"));
  EXPECT_EQ(*read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
  fs::remove_all(dir);
}

TEST(AtomicWrite, FailsCleanlyWhenDirectoryIsMissing) {
  auto r = write_file_atomic("/nonexistent-gpuz-dir/x.json", "x");
  ASSERT_FALSE(r);
  // The system's own error comes through unchanged, so callers can tell a missing directory from
  // other failures.
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST(CheckedOpen, RefusesUnfitInodes) {
  fs::path dir = test::make_temp_dir();
  auto good = dir / "good";
  ASSERT_TRUE(write_file_atomic(good, "x", 0600));
  // The same flags and modes accept a fit file, so the refusals below are due to the inode alone.
  EXPECT_TRUE(open_checked(good, O_RDONLY, 0600, 0600));

  struct Case {
    const char* name;
    std::function<fs::path()> make;
    // Stays None when the open itself fails; `os_error` then tells that the refusal came from the
    // system, as for the symlink.
    InodeProblem problem;
    bool os_error;
  };
  std::vector<Case> cases = {
      {"wrong mode", [&] { auto p = dir / "mode"; (void)write_file_atomic(p, "x", 0644); return p; },
       InodeProblem::Mode, false},
      {"second link", [&] { auto p = dir / "linked"; (void)write_file_atomic(p, "x", 0600); fs::create_hard_link(p, dir / "linked2"); return p; },
       InodeProblem::LinkCount, false},
      {"directory", [&] { auto p = dir / "d"; fs::create_directory(p); return p; }, InodeProblem::NotRegular, false},
      {"symlink", [&] { auto p = dir / "sym"; fs::create_symlink(good, p); return p; }, InodeProblem::None, true},
      {"foreign owner", [&] { auto p = dir / "owned"; (void)write_file_atomic(p, "x", 0600); (void)::chown(p.c_str(), 4242, 4242); return p; },
       InodeProblem::Owner, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file away needs root. Without it the chown fails, the file stays the caller's own
    // and the open would succeed.
    if (std::string(c.name) == "foreign owner" && ::geteuid() != 0) continue;
    auto p = c.make();
    auto r = open_checked(p, O_RDONLY, 0600, 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().problem, c.problem);
    EXPECT_EQ(static_cast<bool>(r.error().os), c.os_error);
  }
  fs::remove_all(dir);
}

TEST(Descriptors, AreCloseOnExec) {
  fs::path dir = test::make_temp_dir();
  auto fd = open_nofollow(dir / "f", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  // The flags passed above lack O_CLOEXEC, so the helper has to add it.
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  fs::remove_all(dir);
}

// The reading must lie between two taken around it. Both bounds are cut to whole milliseconds, so
// equal values are allowed.
TEST(Clock, EpochMillisIsCurrentWallClock) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto now = epoch_millis_now();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

TEST(PoisonMutex, ExceptionWhileHeldPoisonsUntilCleared) {
  PoisonMutex<int> m(1);
  EXPECT_FALSE(m.lock().poisoned());
  try {
    // The exception destroys this guard while the stack unwinds, and that is what poisons the
    // mutex.
    auto g = m.lock();
    *g = 2;
    throw std::runtime_error("half-way");
  } catch (...) {
  }
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  // Poison is a mark and does not block access: the value from the broken-off change can still be
  // read.
  EXPECT_EQ(*g, 2);
  g.clear_poison();
  EXPECT_FALSE(g.poisoned());
}

// The one reader of input files: a regular file up to its limit, nothing else,
// and never a wait for a writer.
TEST(InputFiles, ReadsRegularFilesUpToTheLimitAndRefusesEverythingElse) {
  test::TempDir dir;
  auto exact = dir.path / "exact";
  ASSERT_TRUE(write_file_atomic(exact, std::string(100, 'x')));
  auto over = dir.path / "over";
  ASSERT_TRUE(write_file_atomic(over, std::string(101, 'x')));
  auto fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto link = dir.path / "link";
  fs::create_symlink(exact, link);

  using K = InputFileError::Kind;
  struct Case {
    const char* what;
    fs::path path;
    std::optional<K> error;  // none: read whole
  };
  const std::vector<Case> cases = {
      {"exactly the limit", exact, std::nullopt},
      {"a link to a regular file is followed", link, std::nullopt},
      {"one byte over", over, K::TooLarge},
      {"FIFO without a writer", fifo, K::NotRegular},
      {"endless device", "/dev/zero", K::NotRegular},
      {"directory", dir.path, K::NotRegular},
      {"missing", dir.path / "missing", K::Os},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With a limit of 100, the 100-byte file is read whole and the 101-byte one refused. An open
    // that waited for a writer would hang here on the FIFO.
    auto r = read_input_file(c.path, 100);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, std::string(100, 'x'));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
    }
  }
  EXPECT_EQ(read_input_file(over, 100).error().message(), "larger than the limit of 100 bytes");
  EXPECT_EQ(read_input_file(fifo, 100).error().message(), "not a regular file");
  EXPECT_TRUE(read_input_file(dir.path / "missing", 100).error().is_not_found());
}

// Standard input may be a pipe that never ends: the reader stops one byte past the
// limit instead of buffering it all.
TEST(InputFiles, StreamReaderStopsPastTheLimit) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd read_end(p[0]);
  {
    // Closed at the end of this block, so the reader finds the end of the pipe after the data. The
    // 1000 bytes fit the pipe's buffer, which lets the write finish before anything reads.
    UniqueFd write_end(p[1]);
    ASSERT_TRUE(write_all_fd(write_end.get(), std::string(1000, 'y')));
  }
  // One byte less than was written, the smallest excess there can be.
  auto r = read_input_stream(read_end.get(), 999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InputFileError::Kind::TooLarge);

  UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  // A stream is not refused for being a device, as the path reader does, so here the limit of 1
  // MiB is what ends the read.
  auto endless = read_input_stream(zero.get(), 1 << 20);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, InputFileError::Kind::TooLarge);
}

// A file is read whole and byte for byte whatever its size against the first block
// and the buffer's growth: sized from the file (`read_input_file`) or grown from
// nothing (`read_input_stream` of the same bytes); the limit holds either way.
TEST(InputFiles, ReadersKeepEveryByteAtEverySize) {
  test::TempDir dir;
  // Around 64 KiB these are 65535, 65536 and 65537 bytes; the last size, 307207, spans several
  // such blocks and ends inside one.
  const std::size_t sizes[] = {0, 1, 64 * 1024 - 1, 64 * 1024, 64 * 1024 + 1, 300 * 1024 + 7};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    // `i * 131` alone repeats after 256 bytes, so a lost or doubled 64 KiB block would go unseen.
    // The `i / 977` part shifts the pattern: bytes 65536 apart differ by 67 or 68.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    const auto path = dir.path / ("input-" + std::to_string(size));
    ASSERT_TRUE(write_file_atomic(path, text, 0600));

    // The limit equals the size, which must still pass, for the empty file too.
    auto whole = read_input_file(path, size);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_TRUE(*whole == text);

    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto streamed = read_input_stream(fd.get(), 1 << 20);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_TRUE(*streamed == text);

    // There is no smaller limit to try: `size - 1` would wrap round to the largest value.
    if (size == 0) continue;
    EXPECT_EQ(read_input_file(path, size - 1).error().kind, InputFileError::Kind::TooLarge);
    UniqueFd again(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(read_input_stream(again.get(), size - 1).error().kind, InputFileError::Kind::TooLarge);
  }
}

// What a reader returns holds what was read and next to no room beside it: a key or
// a certificate kept for the life of the daemon must not keep a 64 KiB block each.
// A file of known size, one that reports no size (procfs), and a stream.
TEST(InputFiles, KeepNoMoreRoomThanWhatWasRead) {
  test::TempDir dir;
  // Allows a sixteenth of the size plus 64 bytes. For 37 bytes that is a capacity of at most 37 +
  // 2 + 64 = 103, so a 64 KiB block kept for them fails.
  auto near_its_size = [](const std::string& s) { return s.capacity() <= s.size() + s.size() / 16 + 64; };
  for (std::size_t size : {std::size_t{37}, std::size_t{1700}, std::size_t{64 * 1024 + 1}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    const auto path = dir.path / ("small-" + std::to_string(size));
    ASSERT_TRUE(write_file_atomic(path, std::string(size, 'k'), 0600));
    auto whole = read_input_file(path, 1 << 20);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->size(), size);
    EXPECT_TRUE(near_its_size(*whole)) << "capacity " << whole->capacity();

    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto streamed = read_input_stream(fd.get(), 1 << 20);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(streamed->size(), size);
    EXPECT_TRUE(near_its_size(*streamed)) << "capacity " << streamed->capacity();
  }
  // A regular file whose size says 0 although it holds text.
  auto status = read_input_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_GT(status->size(), 0u);
  EXPECT_TRUE(near_its_size(*status)) << "size " << status->size() << ", capacity " << status->capacity();
}
