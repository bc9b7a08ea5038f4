#include "benchmark/corpus.hpp"

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::benchmark {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashPrefixLength = 16;
constexpr std::size_t kReadPiece = 1 << 20;

// Numbers the temporary files of this process's downloads.
std::atomic<std::uint64_t> g_corpus_download_counter{0};

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::optional<std::string> normalised_hash(std::string_view sent) {
  std::string h(trim_unicode_space(sent));
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h.size() != 64) return std::nullopt;
  for (char c : h)
    if (!is_hex_digit(c)) return std::nullopt;
  return h;
}

bool valid_profile(std::string_view p) {
  if (p.empty()) return false;
  for (char c : p) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The corpus directory of one root, opened without following a link in its
// place: a link could lead the corpus, and what the harness later reads, out of
// the root.
Result<UniqueFd, std::error_code> open_corpus_dir(const fs::path& dir) {
  return open_nofollow(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
}

std::string dir_refusal(const std::error_code& ec) {
  // What open says of a link in the directory's place does not tell the operator.
  if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory) {
    return "a symbolic link stands in its place; remove it";
  }
  return ec.message();
}

// Stores the downloaded bytes under a temporary name and renames it over the file,
// so a reader only ever finds a complete corpus. Everything is done through the
// directory's descriptor; the rename replaces whatever had the name, a link too.
Result<fs::path, std::string> store_corpus(const std::vector<fs::path>& roots, const std::string& prefix,
                                           const std::string& file_name, std::string_view bytes,
                                           const std::string& temp_name) {
  std::string last = "no corpus dir candidate";
  for (const auto& root : roots) {
    const fs::path dir = root / prefix;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      last = fmt::format("cannot create {}: {}", dir.string(), ec.message());
      continue;
    }
    auto dir_fd = open_corpus_dir(dir);
    if (!dir_fd) {
      last = fmt::format("cannot create {}: {}", dir.string(), dir_refusal(dir_fd.error()));
      continue;
    }
    const fs::path temp = dir / temp_name;
    std::error_code write_error;
    UniqueFd fd(::openat(dir_fd->get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                         0644));
    if (!fd) {
      write_error = last_error();
    } else if (auto w = write_all_fd(fd.get(), bytes); !w) {
      write_error = w.error();
    }
    if (write_error) {
      if (fd) ::unlinkat(dir_fd->get(), temp_name.c_str(), 0);
      last = fmt::format("cannot write {}: {}", temp.string(), write_error.message());
      continue;
    }
    fd.reset();
    if (::renameat(dir_fd->get(), temp_name.c_str(), dir_fd->get(), file_name.c_str()) != 0) {
      ec = last_error();
      ::unlinkat(dir_fd->get(), temp_name.c_str(), 0);
      last = fmt::format("cannot move corpus into {}: {}", dir.string(), ec.message());
      continue;
    }
    return dir;
  }
  return Err{std::move(last)};
}

// The lower-case SHA-256 of a regular file, read in pieces; nothing when it cannot
// be read or is something other than a regular file. Opened without blocking: a
// FIFO or device planted under the name cannot stall the session, and is refused
// once its type is known.
std::optional<std::string> hash_regular_fd(UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Digest digest;
  std::vector<char> piece(kReadPiece);
  for (;;) {
    ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digest.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

// The hash of the copy in `dir`, or nothing when it is not a regular file there:
// neither the directory nor the file may be a link.
std::optional<std::string> hash_local_copy(const fs::path& dir, const std::string& file_name) {
  auto dir_fd = open_corpus_dir(dir);
  if (!dir_fd) return std::nullopt;
  int raw = ::openat(dir_fd->get(), file_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  return hash_regular_fd(UniqueFd(raw));
}

}  // namespace

std::vector<fs::path> corpus_roots_from_env(const fs::path& runtime_dir) {
  if (auto dir = env_non_empty("GPUZ_BENCH_CORPUS_DIR")) return {fs::path(*dir)};
  return {fs::path("/var/lib/gpu-zorvane/prompt-corpus"), runtime_dir / "prompt-corpus"};
}

awaitable<std::optional<Result<fs::path, std::string>>> stage_corpus(const CorpusRequest& request,
                                                                    CorpusCancelled cancelled) {
  using Staged = Result<fs::path, std::string>;
  auto expected = normalised_hash(request.spec.sha256);
  if (!expected) {
    co_return Staged{Err{fmt::format("controller sent a malformed corpus sha256 ({})",
                                     quoted_literal(request.spec.sha256))}};
  }
  if (!valid_profile(request.load_profile)) {
    co_return Staged{Err{fmt::format("invalid corpus profile name ({})", quoted_literal(request.load_profile))}};
  }
  const std::string prefix = expected->substr(0, kHashPrefixLength);
  const std::string file_name = request.load_profile + ".jsonl";

  auto found = co_await blocking([&]() -> std::optional<fs::path> {
    for (const auto& root : request.roots) {
      const fs::path dir = root / prefix;
      auto hash = hash_local_copy(dir, file_name);
      if (hash && *hash == *expected) return dir;
    }
    return std::nullopt;
  });
  if (found) co_return Staged{*found};

  if (!request.release_base || !request.fetcher) {
    co_return Staged{Err{fmt::format(
        "corpus {} not staged locally and no controller release endpoint to fetch it from", file_name)}};
  }
  const gpuz::selfupdate::DownloadRequest download{fmt::format("{}/corpus/{}", *request.release_base, file_name),
                                          request.spec.size.value_or(kCorpusDefaultCap)};
  if (download.cap > kCorpusDefaultCap) {
    // No corpus is held above the cap whatever size the controller names: such a
    // download is refused before it starts, as its announcement would be.
    gpuz::selfupdate::FetchFailure too_large;
    too_large.kind = gpuz::selfupdate::FetchFailure::Kind::AnnouncedTooLarge;
    too_large.announced = download.cap;
    co_return Staged{Err{gpuz::selfupdate::download_failure_text(download.url, kCorpusDefaultCap, too_large)}};
  }
  Result<std::string, std::string> bytes = Err{std::string()};
  if (cancelled) {
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (gpuz::selfupdate::download_artifact(*request.fetcher, download) || cancelled());
    if (raced.index() == 1) co_return std::nullopt;
    bytes = std::move(std::get<0>(raced));
  } else {
    bytes = co_await gpuz::selfupdate::download_artifact(*request.fetcher, download);
  }
  if (!bytes) co_return Staged{Err{std::move(bytes).error()}};

  std::string body = std::move(bytes).value();
  auto stored = co_await blocking([&]() -> Staged {
    Digest digest;
    digest.update(body);
    const std::string got = digest.finish_hex();
    if (got != *expected) {
      return Err{fmt::format(
          "corpus {} download hash mismatch (expected {}, got {}) — refusing to bench on a divergent corpus",
          file_name, *expected, got)};
    }
    const std::string temp_name = fmt::format("{}.tmp-{}-{}-{}", file_name, ::getpid(), epoch_millis_now(),
                                              g_corpus_download_counter.fetch_add(1));
    return store_corpus(request.roots, prefix, file_name, body, temp_name);
  });
  co_return stored;
}

bool corpus_copy_intact(const CorpusRequest& request, const fs::path& dir) {
  auto expected = normalised_hash(request.spec.sha256);
  if (!expected || !valid_profile(request.load_profile)) return false;
  auto hash = hash_local_copy(dir, request.load_profile + ".jsonl");
  return hash && *hash == *expected;
}

}  // namespace gpuz::benchmark
