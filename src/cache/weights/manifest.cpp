/*
 * Checks, hashes and converts the manifest that lists a model's files with their digests and
 * sizes. One root digest covers the whole list and is recomputed to tell whether a manifest agrees
 * with itself. Reading JSON checks only the shape of the data; path checks and the consistency
 * check are separate calls that the caller has to make. Joining a path to a directory repeats the
 * path check by itself.
 */
#include "cache/weights/manifest.hpp"

#include "base/text/hex.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fmt/format.h>

namespace gpuz::cache::weights {

using json::Need;
using json::Node;
using json::ReadError;
using json::RecordSpec;
using json::UnknownKeys;
using json::Value;

// Only the Io kind adds the system error's text; kinds without a case of their own give their
// message unchanged.
std::string WeightsError::text() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("{}: {}", message_, os_.message());
    case Kind::MarkerEncode: return fmt::format("serialize manifest verification marker: {}", message_);
    case Kind::Cancelled: return std::string(kCancelledText);
    case Kind::TaskFailed: return fmt::format("verification task panicked: {}", message_);
    default: return message_;
  }
}

WeightsError io_error_with_context(std::string context, std::error_code ec) {
  return WeightsError(WeightsError::Kind::Io, std::move(context), ec);
}

// Hashes one text record per file in path order, so the same files listed in another order give
// the same digest.
std::string manifest_root_sha256(const std::vector<ManifestFile>& files) {
  // Sorting pointers avoids copying the entries and leaves the caller's list as it was. The sort
  // is stable, so entries with equal paths are hashed in list order.
  std::vector<const ManifestFile*> order;
  order.reserve(files.size());
  for (const auto& f : files) order.push_back(&f);
  // std::string compares as unsigned bytes (char_traits<char>::lt), a prefix first.
  std::stable_sort(order.begin(), order.end(), [](const ManifestFile* a, const ManifestFile* b) {
    return std::string_view(a->path) < std::string_view(b->path);
  });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string line;
  for (const auto* f : order) {
    line.clear();
    // A file "a.bin" of 5 bytes adds "a.bin", its digest and "5", each followed by a newline.
    // Changing this format changes the root digest of any non-empty list, and manifests already
    // written would no longer match.
    fmt::format_to(std::back_inserter(line), "{}\n{}\n{}\n", f->path, f->sha256, f->size);
    EVP_DigestUpdate(ctx.get(), line.data(), line.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return lower_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// SHA-256 gives 32 bytes, hence 64 hex digits. Upper-case digits are refused, since digests are
// compared as text.
bool is_sha256_digest(std::string_view s) { return s.size() == 64 && is_lower_hex(s); }

std::string manifest_file_limit_text(std::uint64_t count) {
  return fmt::format("{} files exceed the limit of {} files per model", count, kManifestMaxFiles);
}

// Compares the cheap sum of sizes first and hashes only when it fits. Neither the version nor the
// form of the paths is looked at.
bool manifest_is_consistent(const WeightsManifest& m) {
  std::uint64_t sum = 0;
  for (const auto& f : m.files) {
    // A sum past 64 bits is refused rather than wrapped: the largest value plus 1 would become 0
    // and could match a false total.
    if (__builtin_add_overflow(sum, f.size, &sum)) return false;
  }
  if (sum != m.total_size) return false;
  return manifest_root_sha256(m.files) == m.root_sha256;
}

// Refuses odd spellings instead of normalising them, so an accepted path is used exactly as
// written.
Result<void, std::string> validate_relative_path(std::string_view path, std::string_view label) {
  auto refuse = [&] { return Err{fmt::format("invalid {}: expected a canonical relative path", label)}; };
  if (path.empty() || path.front() == '/') return refuse();
  // A backslash separates directories on some platforms, and a NUL byte would cut the path short
  // in system calls.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return refuse();
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    // "a/b" yields "a" and then "b". "a//b" and "a/" each yield an empty piece and are refused, as
    // is a ".." at any depth.
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Result<void, WeightsError> validate_manifest_paths(const std::vector<ManifestFile>& files) {
  for (const auto& f : files) {
    if (auto r = validate_relative_path(f.path, kManifestPathLabel); !r) {
      return Err{WeightsError::invalid_input(std::move(r).error())};
    }
  }
  return {};
}

Result<std::filesystem::path, WeightsError> resolve_manifest_file(const std::filesystem::path& dir,
                                                                  std::string_view path) {
  if (auto r = validate_relative_path(path, kManifestPathLabel); !r) {
    return Err{WeightsError::invalid_input(std::move(r).error())};
  }
  // The check has to come first: joining an absolute path with this operator drops dir altogether,
  // and ".." pieces could lead out of it. Nothing is looked up on disk, so the file may not exist.
  return dir / std::filesystem::path(std::string(path));
}

// The keys must stay the same as those in the record specs below, or written manifests could not
// be read back.
Value weights_manifest_to_value(const WeightsManifest& m) {
  Value files = Value::array();
  for (const auto& f : m.files) {
    Value e = Value::object();
    e["path"] = f.path;
    e["sha256"] = f.sha256;
    e["size"] = f.size;
    files.push_back(std::move(e));
  }
  Value v = Value::object();
  v["version"] = m.version;
  v["files"] = std::move(files);
  v["total_size"] = m.total_size;
  v["root_sha256"] = m.root_sha256;
  return v;
}

namespace {

json::ReadResult<ManifestFile> read_manifest_file(const Node& n) {
  static const RecordSpec spec{"struct ManifestFile",
                               {{"path", Need::Required}, {"sha256", Need::Required}, {"size", Need::Required}},
                               UnknownKeys::Skip};
  ManifestFile f;
  // The field number is the position in the spec's list, so reordering the list means reordering
  // the cases too; the default case takes the size.
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Result<void, ReadError> {
    switch (field) {
      case 0: return json::into(f.path, json::read_string(v));
      case 1: return json::into(f.sha256, json::read_string(v));
      default: return json::into(f.size, json::read_u64(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return f;
}

}  // namespace

// A missing key is an error and an unknown one is skipped, so a manifest with additional keys can
// still be read.
json::ReadResult<WeightsManifest> read_weights_manifest(const Node& n) {
  static const RecordSpec spec{"struct WeightsManifest",
                               {{"version", Need::Required},
                                {"files", Need::Required},
                                {"total_size", Need::Required},
                                {"root_sha256", Need::Required}},
                               UnknownKeys::Skip};
  WeightsManifest m;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Result<void, ReadError> {
    switch (field) {
      case 0: return json::into(m.version, json::read_u32(v));
      case 1: return json::into(m.files, json::read_list(v, read_manifest_file));
      case 2: return json::into(m.total_size, json::read_u64(v));
      default: return json::into(m.root_sha256, json::read_string(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return m;
}

json::ReadResult<WeightsManifest> weights_manifest_from_value(const Value& v) {
  return read_weights_manifest(Node(v));
}

}  // namespace gpuz::cache::weights
