/*
 * Wraps POSIX file calls so that failures come back as values. State is written by staging a
 * synced temporary beside the target and then renaming it into place, and a staged file ends in
 * either commit_staged or discard_staged. Both input readers share one capped loop, which differs
 * only in the size it is told to expect. Where a check must hold for what is used afterwards, as
 * in open_checked and make_dirs_beneath, it works on an open descriptor instead of looking the
 * path up again.
 */
#include "base/files.hpp"

#include "base/saturating.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace gpuz {

void WriteBehind::wrote(int fd, std::size_t n) {
  if (!enabled_) return;
  end_ += n;
  // Writes of 3 MiB each add up to 3, 6 and then 9 MiB; only the third passes the 8 MiB stretch,
  // and it starts write-out of all 9.
  if (end_ - start_ < kWriteBehindStretch) return;
  (void)::sync_file_range(fd, static_cast<off_t>(start_), static_cast<off_t>(end_ - start_), SYNC_FILE_RANGE_WRITE);
  start_ = end_;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Call it straight after the failed call, since any later call may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

Result<UniqueFd, std::error_code> open_nofollow(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Err{last_error()};
  }
}

InodeProblem check_private_inode(const struct stat& st, mode_t mode) {
  if (!S_ISREG(st.st_mode)) return InodeProblem::NotRegular;
  // A second hard link would let the same inode be reached and changed under another name.
  if (st.st_nlink != 1) return InodeProblem::LinkCount;
  // The mask takes in the setuid, setgid and sticky bits, so 0600 with any of them added is
  // refused too.
  if ((st.st_mode & 07777) != mode) return InodeProblem::Mode;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return InodeProblem::Owner;
  return InodeProblem::None;
}

Result<UniqueFd, CheckedOpenError> open_checked(const std::filesystem::path& path, int flags, mode_t create_mode,
                                               mode_t required_mode) {
  auto fd = open_nofollow(path, flags, create_mode);
  if (!fd) return Err{CheckedOpenError{fd.error(), InodeProblem::None}};
  struct stat st {};
  // Looks at the descriptor and not the path, so the inode checked is the one handed back even if
  // the path is replaced meanwhile. A file just created passes only if the umask left exactly
  // required_mode.
  if (::fstat(fd->get(), &st) != 0) return Err{CheckedOpenError{last_error(), InodeProblem::None}};
  if (auto p = check_private_inode(st, required_mode); p != InodeProblem::None) {
    return Err{CheckedOpenError{{}, p}};
  }
  return std::move(fd).value();
}

Result<void, std::error_code> write_all_fd(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_error()};
    }
    // A short write moves on by what was taken: 10 bytes with 4 written leave 6, starting at p +
    // 4.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, std::error_code> fsync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return Err{last_error()};
  }
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

Result<void, std::error_code> fsync_dir(const std::filesystem::path& dir) {
  // parent_path() of a bare file name is empty, which here means the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err{last_error()};
  UniqueFd guard(fd);
  return fsync_fd(fd);
}

Result<void, std::error_code> make_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& below,
                                                mode_t mode) {
  UniqueFd at(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return Err{last_error()};
  for (const auto& part : below) {
    const std::string name = part.string();
    // An absolute path is refused as well, because its root component contains a slash.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return Err{std::make_error_code(std::errc::invalid_argument)};
    UniqueFd next;
    // Each try makes the directory, opens it without following a link, and on a link or file
    // removes that entry for the next try. The bound keeps someone who keeps putting the entry
    // back from holding the loop for ever.
    for (int tries = 0; tries < 3 && !next; ++tries) {
      if (::mkdirat(at.get(), name.c_str(), mode) != 0 && errno != EEXIST) return Err{last_error()};
      // next is empty at this point, so reset closes nothing and errno is still the one from
      // openat when it is tested below.
      next.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next) break;
      if (errno != ELOOP && errno != ENOTDIR) return Err{last_error()};
      // A link or a file in the way: take it away (the entry itself, never what
      // it points at) and make the directory.
      if (::unlinkat(at.get(), name.c_str(), 0) != 0 && errno != ENOENT) return Err{last_error()};
    }
    if (!next) return Err{std::make_error_code(std::errc::not_a_directory)};
    // The next level is resolved from this held descriptor, so swapping a parent for a link
    // afterwards does not divert the walk. The move closes the previous level.
    at = std::move(next);
  }
  return {};
}

// Tests each level with lstat, from the top down, so a link fails before anything beyond it is
// looked at. The base is not tested, and an empty `below` gives true. The answer holds only for
// the moment of the call.
bool real_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& below) {
  std::filesystem::path at = base;
  for (const auto& part : below) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

Result<StagedFile, std::error_code> stage_file(const std::filesystem::path& target, std::string_view bytes,
                                             mode_t mode) {
  static std::atomic<std::uint64_t> counter{0};
  auto dir = target.parent_path();
  // For state.json in process 4242 the first name is .state.json.tmp.4242.0. The counter keeps
  // threads apart, and staying in the target's directory keeps the rename within one directory.
  auto temp = dir / fmt::format(".{}.tmp.{}.{}", target.filename().string(), ::getpid(), counter.fetch_add(1));
  // Starts with owner bits at most, so nobody else can open the file before fchmod sets the final
  // mode, which the umask does not affect.
  auto fd = open_nofollow(temp, O_WRONLY | O_CREAT | O_EXCL, mode & 0600);
  if (!fd) return Err{fd.error()};
  StagedFile staged{target, temp};
  // The error is passed in by value, so it is already saved when unlink may change errno.
  auto fail = [&](std::error_code ec) -> Result<StagedFile, std::error_code> {
    ::unlink(temp.c_str());
    return Err{ec};
  };
  if (::fchmod(fd->get(), mode) != 0) return fail(last_error());
  if (auto w = write_all_fd(fd->get(), bytes); !w) return fail(w.error());
  // Must come before any rename: otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (auto synced = fsync_fd(fd->get()); !synced) return fail(synced.error());
  return staged;
}

Result<void, std::error_code> commit_staged(const StagedFile& f) {
  if (::rename(f.temp.c_str(), f.target.c_str()) != 0) {
    // Saved before the unlink, which may overwrite errno.
    auto ec = last_error();
    ::unlink(f.temp.c_str());
    return Err{ec};
  }
  // Makes the rename itself durable. If this fails the caller gets an error although the target
  // already has the new content.
  return fsync_dir(f.target.parent_path());
}

void discard_staged(const StagedFile& f) { ::unlink(f.temp.c_str()); }

Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              mode_t mode) {
  auto staged = stage_file(target, bytes, mode);
  if (!staged) return Err{staged.error()};
  return commit_staged(*staged);
}

// Starts at the descriptor's current offset and has no size cap; an error drops what was read so
// far.
Result<std::string, std::error_code> read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_error()};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{last_error()};
  UniqueFd guard(fd);
  return read_fd(fd);
}

bool is_transient_os_error(std::error_code ec) {
  // The numbers below are errno values, and the same number in another category would mean
  // something else.
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EIO:
    case EAGAIN: return true;
    default: return false;
  }
}

std::string InputFileError::message() const {
  switch (kind) {
    case Kind::NotRegular: return "not a regular file";
    case Kind::TooLarge: return fmt::format("larger than the limit of {} bytes", limit);
    case Kind::Os: break;
  }
  return os.message();
}

namespace {

// Up to `limit` bytes of `fd`; `expected` (a regular file's size) sizes the buffer
// once, while the stream may still end sooner or run on up to the limit.
Result<std::string, InputFileError> read_stream_sized(int fd, std::uint64_t limit, std::uint64_t expected) {
  // Up to the limit, then one byte more: enough to know the input is too large.
  const std::uint64_t most = std::min<std::uint64_t>(limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1,
                                                     std::string().max_size());
  constexpr std::uint64_t kFirstBlock = 64 * 1024;
  // The bytes are read straight into the string, which is sized once for what is
  // expected (and the byte that proves the end) and doubled only past it: a large
  // file is neither copied block by block nor moved at every growth. Only a size
  // not known ahead (a stream, or a file that reports none) starts at a block.
  std::string out;
  // out.size() is the room available, while len is how much of it holds data; the two agree only
  // when the buffer is full or trimmed at the end.
  std::size_t len = 0;
  // With a limit of 100000 and no expected size, the room goes from 65536 to 100001, since
  // doubling to 131072 is cut to limit + 1. An expected size of 10 gives 11 bytes, so the read
  // that finds the end needs no growth.
  auto grow = [&] {
    const std::uint64_t first = expected > 0 ? saturating_add(expected, 1) : kFirstBlock;
    const std::uint64_t wanted = out.empty() ? first : saturating_add(out.size(), out.size());
    out.resize(static_cast<std::size_t>(std::min(wanted, most)));
  };
  for (;;) {
    // A read into zero bytes of room returns 0 and would pass for the end of the input, so a full
    // buffer grows first.
    if (len == out.size()) grow();
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{InputFileError{InputFileError::Kind::Os, last_error()}};
    }
    if (n == 0) {
      out.resize(len);
      // What is kept holds what was read: the files read this way (keys,
      // certificates, settings) are kept for long, and a block or a doubling left
      // unused would stay with each of them.
      if (out.capacity() - len > len / 16 + 64) out.shrink_to_fit();
      return out;
    }
    len += static_cast<std::size_t>(n);
    // Checked after every read, so input over the limit is refused at its first excess byte,
    // without waiting for the end.
    if (len > limit) return Err{InputFileError{InputFileError::Kind::TooLarge, {}, limit}};
  }
}

}  // namespace

Result<std::string, InputFileError> read_input_stream(int fd, std::uint64_t limit) {
  // An expected size of 0 means unknown, so the buffer starts at one block.
  return read_stream_sized(fd, limit, 0);
}

Result<std::string, InputFileError> read_input_file(const std::filesystem::path& path, std::uint64_t limit,
                                                    bool follow_links) {
  UniqueFd fd;
  // O_NOCTTY keeps a terminal at the path from becoming the process's controlling terminal.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  for (;;) {
    int raw = ::open(path.c_str(), flags);
    if (raw >= 0) {
      fd.reset(raw);
      break;
    }
    if (errno != EINTR) return Err{InputFileError{InputFileError::Kind::Os, last_error()}};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{InputFileError{InputFileError::Kind::Os, last_error()}};
  // Comes before any read, and on the open descriptor, so the type belongs to the very file that
  // will be read.
  if (!S_ISREG(st.st_mode)) {
    InputFileError e{InputFileError::Kind::NotRegular};
    e.file_type = st.st_mode & S_IFMT;
    return Err{std::move(e)};
  }
  // Refuses by the reported size before a buffer is allocated for it.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return Err{InputFileError{InputFileError::Kind::TooLarge, {}, limit}};
  }
  // The size may still grow while we read: the stream reader caps it again.
  return read_stream_sized(fd.get(), limit, static_cast<std::uint64_t>(st.st_size));
}

void set_cloexec(int fd) {
  // Reads the flags first so that others already set are kept; if they cannot be read, the
  // descriptor is left as it is.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace gpuz
