/*
 * Streams the file through one hash in fixed-size blocks, so memory use does not grow with the
 * file, and stops at the first failure: Message for a system error, Cancelled or Mismatch
 * otherwise.
 */
#include "fetch/verify_file.hpp"

#include "base/text/ascii.hpp"
#include "base/digest.hpp"

#include <fmt/format.h>

#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace gpuz::fetch {

Result<void, PlanFetchError> verify_received_file(ReceivedFileCheck check) {
  auto fail = [](PlanFetchError::Kind k, std::string m) { return Err{PlanFetchError{k, std::move(m), {}, {}}}; };
  const int fd = ::open(check.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(PlanFetchError::Kind::Message,
                fmt::format("open for hashing: {}", std::system_category().message(errno)));
  }
  // Closes the descriptor on every way out below, early returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const bool git = check.expected.algorithm == FileIntegrity::Algorithm::GitBlobSha1;
  Digest digest(git ? Digest::Algorithm::Sha1 : Digest::Algorithm::Sha256);
  if (git) {
    // The planned size is hashed, not the size on disk: with 5 planned, "blob 5" goes in even if 4
    // bytes arrived, and the digests then differ.
    const std::string header = fmt::format("blob {}", check.planned_size);
    digest.update(header);
    // The explicit length keeps the zero byte; the literal alone would give an empty view.
    digest.update(std::string_view("\0", 1));
  }
  // Without an admission this is null and the loop runs uncancellable.
  const auto& op = check.admission ? check.admission->operation() : nullptr;
  auto buf = std::make_unique<char[]>(kVerifyBlockBytes);
  for (;;) {
    if (op && op->is_cancelled()) return fail(PlanFetchError::Kind::Cancelled, std::string(cache::kTransferCancelledText));
    const ssize_t n = ::read(fd, buf.get(), kVerifyBlockBytes);
    if (n < 0) return fail(PlanFetchError::Kind::Message, fmt::format("hash read: {}", std::system_category().message(errno)));
    if (n == 0) break;
    digest.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    // Reported after each hashed block, so an empty file reports nothing.
    if (check.progress) check.progress->note_file_verifying(check.rel_path);
  }
  const std::string got = digest.finish_hex();
  if (!ascii_iequals(got, check.expected.digest)) {
    return fail(PlanFetchError::Kind::Mismatch, git ? "git blob sha1 mismatch" : "sha256 mismatch");
  }
  return {};
}

}  // namespace gpuz::fetch
