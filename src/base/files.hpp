// File helpers for state and privileged files: descriptors that close themselves,
// opening without following links, inode checks, and atomic owner-only writes.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

namespace gpuz {

// The write-behind of one stretch of a file written in order from `from`, for a
// file that is synced once complete: after every kWriteBehindStretch bytes their
// write-out to the disk is started (not waited for), so that the sync finds little
// left and the host's dirty memory stays small. A failure is left to that sync,
// which reports it.
class WriteBehind {
 public:
  static constexpr std::uint64_t kWriteBehindStretch = 8ull << 20;
  WriteBehind(bool enabled, std::uint64_t from) : enabled_(enabled), start_(from), end_(from) {}
  // On the thread that wrote: `n` more bytes are in the file at the stretch's end.
  void wrote(int fd, std::size_t n);

 private:
  bool enabled_;
  std::uint64_t start_;
  std::uint64_t end_;
};

// An owned file descriptor. Every descriptor the program opens is close-on-exec,
// so no engine or helper process inherits a lock or a listening socket.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::error_code last_error();

// open(2) with O_CLOEXEC | O_NOFOLLOW added, retried on EINTR.
Result<UniqueFd, std::error_code> open_nofollow(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// Why an inode is not fit to guard privileged work.
enum class InodeProblem { None, NotRegular, LinkCount, Mode, Owner };

// A regular file with exactly one link, exactly `mode` in its permission bits,
// owned by root or the effective user.
InodeProblem check_private_inode(const struct stat& st, mode_t mode);

// Opens without following a final link and checks the inode as above.
struct CheckedOpenError {
  std::error_code os;                          // set when open or fstat failed
  InodeProblem problem = InodeProblem::None;  // set when the inode is unfit
};
Result<UniqueFd, CheckedOpenError> open_checked(const std::filesystem::path& path, int flags, mode_t create_mode,
                                               mode_t required_mode);

// A temporary sibling written and synced but not yet moved over its target; the
// identity store stages several files and renames them only when all are on disk.
struct StagedFile {
  std::filesystem::path target;
  std::filesystem::path temp;
};

// Writes `bytes` to a fresh temporary sibling (created exclusively, without
// following links, with `mode` exactly) and fsyncs it.
Result<StagedFile, std::error_code> stage_file(const std::filesystem::path& target, std::string_view bytes,
                                             mode_t mode = 0600);
// Renames the temporary over the target and fsyncs the directory.
Result<void, std::error_code> commit_staged(const StagedFile& f);
// Removes a staged temporary that will not be committed.
void discard_staged(const StagedFile& f);

// The atomic owner-only state-file writer: stage, rename, directory fsync. A crash
// leaves either the old or the new content, never a torn file.
Result<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              mode_t mode = 0600);

Result<void, std::error_code> fsync_dir(const std::filesystem::path& dir);

// Makes `below` (a relative path of plain names) exist as real directories under
// `base`, one level at a time and never through a link: a link or a file standing
// where a level belongs is removed first, so a folder others can write (a shared
// hub) cannot redirect the worker's writes elsewhere. `base` itself is taken as it
// is. A component that is empty, "." or ".." fails with EINVAL.
Result<void, std::error_code> make_dirs_beneath(const std::filesystem::path& base,
                                                const std::filesystem::path& below, mode_t mode = 0755);
// Whether `below` names real directories all the way down from `base` (no level
// is a link or anything else).
bool real_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& below);
// Flushes a descriptor's file to stable storage; an interrupted call is repeated.
Result<void, std::error_code> fsync_fd(int fd);
// Whether something exists at the path (a link is followed).
bool path_exists(const std::filesystem::path& p);

// EMFILE, ENFILE, ENOMEM, ENOBUFS, EIO and EAGAIN: errors of the moment, not of
// what was asked for.
bool is_transient_os_error(std::error_code ec);

// Why an input file was not read: the system's error, or a file the reader
// refuses to take in (something other than a regular file, or one far larger than
// any real input of its kind).
struct InputFileError {
  enum class Kind { Os, NotRegular, TooLarge };
  Kind kind = Kind::Os;
  std::error_code os;       // set for Kind::Os
  std::uint64_t limit = 0;  // set for Kind::TooLarge
  mode_t file_type = 0;     // set for Kind::NotRegular: the S_IFMT bits of what stands there
  std::string message() const;
  bool is_not_found() const { return kind == Kind::Os && os == std::errc::no_such_file_or_directory; }
  // A system error that comes and goes and says nothing of the file: descriptors
  // or memory short, a failed device read. Worth trying again later.
  bool is_transient() const { return kind == Kind::Os && is_transient_os_error(os); }
};

// Reads a whole input file named by an operator or a setting. It is opened
// without blocking, so a FIFO or a device at the path cannot stall the process,
// and must be a regular file; more than `limit` bytes are refused, never
// buffered. Links are followed unless `follow_links` is false (a file another user
// could replace with a link, such as a token); a link then fails with ELOOP.
Result<std::string, InputFileError> read_input_file(const std::filesystem::path& path, std::uint64_t limit,
                                                    bool follow_links = true);
// The same for an inherited stream such as standard input, which may be a pipe
// or a terminal: only the size is capped.
Result<std::string, InputFileError> read_input_stream(int fd, std::uint64_t limit);

// Reads a whole file (following links; not for privileged files).
Result<std::string, std::error_code> read_file(const std::filesystem::path& path);
// Reads what remains of an open descriptor.
Result<std::string, std::error_code> read_fd(int fd);
// Writes everything, retrying short writes and EINTR.
Result<void, std::error_code> write_all_fd(int fd, std::string_view bytes);

// Marks an inherited or library-made descriptor close-on-exec.
void set_cloexec(int fd);

}  // namespace gpuz
