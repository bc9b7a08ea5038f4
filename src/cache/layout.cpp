/*
 * Names the paths of a hub-style model cache and reads, measures and deletes the repositories in
 * it. Revision text must be 40 or 64 hex digits before it is joined to "snapshots", so a ref
 * file's content cannot steer a path elsewhere. Two walks follow links and carry the ids of the
 * directories on the current path to end cycles; the bounded size walk follows no links and stops
 * by depth. File names stay raw bytes for system calls and become replaced UTF-8 only in results.
 * Apart from one locale created on first use, nothing is kept between calls, so answers reflect
 * the disk at that moment.
 */
#include "cache/layout.hpp"

#include "base/text/hex.hpp"
#include "base/text/utf8.hpp"
#include "cache/private_metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cwctype>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <locale.h>
#include <sys/stat.h>

namespace gpuz::cache {

namespace fs = std::filesystem;

namespace {

using DirId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// The names of a directory's entries; nothing when it cannot be listed. An entry
// that cannot be read ends the listing where it stands.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // The error-code form of increment is used because the plain ++ of a range loop would throw when
  // a read fails halfway.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The name is kept as raw bytes: callers join it to the directory again, and a replaced byte
    // would no longer name the same entry.
    out.push_back(it->path().filename().native());
  }
  return out;
}

// Picks the length by code point range, then stores six bits per continuation byte. U+00E9 takes
// two bytes: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Lower-cases every code point (one to one, as the C library's UTF-8 locale does).
std::string unicode_lower(std::string_view s) {
  // Created once and kept, so that the result does not depend on the locale the process has set.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      // A byte that starts no valid sequence is copied unchanged and the scan resumes at the next
      // byte, so the loop always advances.
      out.push_back(s[i++]);
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else {
      // Without the locale, code points beyond ASCII stay as they are. The result is encoded
      // afresh because a lower-case form may need a different number of bytes.
      std::uint32_t lower = loc ? static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
      append_utf8(out, lower);
    }
    i += n;
  }
  return out;
}

// True for an empty text as well; the shard check passes slices of exactly five characters.
bool ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Adds file sizes depth first. `on_path` holds only the directories between the start and here,
// not all those visited, so a file or directory reachable by two separate paths is counted for
// both.
std::uint64_t tree_size_walk(const fs::path& dir, std::set<DirId>& on_path) {
  std::uint64_t total = 0;
  for (const auto& name : entry_names(dir)) {
    fs::path p = dir / name;
    struct stat st;
    // stat follows links, so a link whose target is gone fails here and is passed over.
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      DirId id{st.st_dev, st.st_ino};
      if (!on_path.insert(id).second) continue;  // a link back up the walk
      total += tree_size_walk(p, on_path);
      // Taken off again on the way up; otherwise a sibling link to the same directory would be
      // mistaken for a cycle and left out.
      on_path.erase(id);
    } else {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// Builds each relative path from the prefix and the replaced UTF-8 name, while the file system is
// asked with the raw name. With prefix "a", the file "b.gguf" is appended as "a/b.gguf"; without
// one, as "b.gguf".
void gguf_walk(const fs::path& dir, const std::optional<std::string>& prefix, std::vector<std::string>& out,
               std::set<DirId>& on_path) {
  for (const auto& raw : entry_names(dir)) {
    std::string name = lossy_utf8(raw);
    std::string rel = prefix ? *prefix + "/" + name : name;
    fs::path p = dir / raw;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      DirId id{st.st_dev, st.st_ino};
      if (!on_path.insert(id).second) continue;
      gguf_walk(p, rel, out, on_path);
      on_path.erase(id);
      continue;
    }
    std::string lower = unicode_lower(name);
    // Only the file's own name is tested, so "MMPROJ-x.GGUF" is left out, but a directory whose
    // name begins with "mmproj" is still walked.
    if (lower.ends_with(".gguf") && !lower.starts_with("mmproj")) out.push_back(std::move(rel));
  }
}

// Seeds the set with the starting directory itself, so that a link back to it is recognised at the
// first encounter rather than after one more round.
std::set<DirId> start_walk(const fs::path& dir) {
  std::set<DirId> s;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) s.insert({st.st_dev, st.st_ino});
  return s;
}

}  // namespace

// Advances one byte after each replacement, so a run of invalid bytes yields one U+FFFD per byte
// and valid text after it is preserved.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8_sequence(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

fs::path hub_dir(const fs::path& root) { return root / "hub"; }

// "org/name" becomes "models--org--name". The mapping cannot be reversed with certainty: "a/b--c"
// and "a--b/c" give the same directory name.
std::string hub_repo_dir_name(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      out += "--";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_valid_revision(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

bool is_revision_or_ref_name(std::string_view text) {
  if (is_valid_revision(text)) return true;
  // Together with the character set below, which has no "/", refusing a leading "." keeps the name
  // a single component inside "refs"; "..", for one, is rejected here.
  if (text.empty() || text.size() > 255 || text.front() == '.') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

Result<std::string, std::string> resolve_payload_revision(const fs::path& repo_dir, std::string_view revision) {
  // Commit ids are answered without touching the disk, so a ref whose name looks like a commit id
  // is never read, and the snapshot need not exist.
  if (is_valid_revision(revision)) return std::string(revision);
  if (!is_revision_or_ref_name(revision)) {
    // The text may hold any bytes at this point, so it is made valid UTF-8 for the message; the
    // later messages only see names already limited to ASCII.
    return Err{fmt::format("revision \"{}\" is neither a 40- or 64-hex commit id nor a ref name", lossy_utf8(revision))};
  }
  const fs::path ref = repo_dir / "refs" / std::string(revision);
  struct stat st {};
  // lstat does not follow a link, so a ref that is itself a link is refused, as is a directory.
  // The size limit bounds what is read into memory below.
  if (::lstat(ref.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) {
    return Err{fmt::format("revision \"{}\" names no ref of the cached repository", revision)};
  }
  std::ifstream f(ref, std::ios::binary);
  std::ostringstream buf;
  buf << f.rdbuf();
  const std::string text = buf.str();
  // Text that is not UTF-8 is treated as empty, which then fails the commit id check.
  std::string_view trimmed = is_valid_utf8(text) ? trim_unicode_space(text) : std::string_view();
  if (!f || !is_valid_revision(trimmed)) {
    return Err{fmt::format("ref \"{}\" of the cached repository holds no commit id", revision)};
  }
  return std::string(trimmed);
}

// Resolves both folders and compares the snapshot's parent with "snapshots". A link at "snapshots"
// itself is therefore accepted, while a revision linked to a folder elsewhere has another parent
// and is refused. The path returned is the one as written, not the resolved one.
std::optional<fs::path> snapshot_inside(const fs::path& repo_dir, std::string_view revision) {
  if (!is_valid_revision(revision)) return std::nullopt;
  const fs::path snapshots = repo_dir / "snapshots";
  const fs::path snapshot = snapshots / std::string(revision);
  std::error_code ec;
  const fs::path outer = fs::canonical(snapshots, ec);
  if (ec) return std::nullopt;
  const fs::path inner = fs::canonical(snapshot, ec);
  if (ec || !fs::is_directory(inner, ec) || inner.parent_path() != outer) return std::nullopt;
  return snapshot;
}

std::optional<std::string> resolve_repo_revision(const fs::path& repo_dir) {
  fs::path refs = repo_dir / "refs";
  std::error_code ec;
  if (!fs::is_directory(refs, ec)) return std::nullopt;
  std::vector<std::string> names;
  for (auto& n : entry_names(refs)) {
    if (is_valid_utf8(n)) names.push_back(std::move(n));
  }
  if (names.empty()) return std::nullopt;
  // Directory order is unspecified, so sorting makes the fallback repeatable: with "v2" and "dev"
  // and no "main", "dev" is chosen.
  std::sort(names.begin(), names.end());
  std::string chosen = std::find(names.begin(), names.end(), "main") != names.end() ? "main" : names.front();
  std::ifstream f(refs / chosen, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream buf;
  buf << f.rdbuf();
  if (f.bad()) return std::nullopt;
  std::string text = buf.str();
  // A directory opens but reads nothing; its read fails like any other.
  struct stat st;
  if (::stat((refs / chosen).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(text);
  if (!is_valid_revision(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

bool repo_snapshot_present(const fs::path& repo_dir) {
  std::error_code ec;
  if (!fs::exists(repo_dir, ec)) return false;
  auto rev = resolve_repo_revision(repo_dir);
  return rev && fs::is_directory(repo_dir / "snapshots" / *rev, ec);
}

std::vector<std::string> list_hub_repo_dirs(const fs::path& hub) {
  std::vector<std::string> out;
  for (const auto& n : entry_names(hub)) {
    if (n.starts_with("models--")) out.push_back(lossy_utf8(n));
  }
  return out;
}

// Uses lstat, so a file and a symbolic link to it in the same tree add its size once. Depths 0 to
// 6 are read and depth 7 returns 0, which also bounds the recursion.
std::uint64_t bounded_dir_size(const fs::path& dir, unsigned depth) {
  if (depth >= 7) return 0;
  std::uint64_t total = 0;
  for (const auto& name : entry_names(dir)) {
    fs::path p = dir / name;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      total += bounded_dir_size(p, depth + 1);
    }
  }
  return total;
}

std::uint64_t tree_size_bytes(const fs::path& dir) {
  auto on_path = start_walk(dir);
  return tree_size_walk(dir, on_path);
}

Result<bool, std::string> remove_cached_repo(const fs::path& repo_dir, std::uint64_t& freed) {
  struct stat st;
  // A link to a repository directory counts as absent here, so neither it nor its target is
  // removed.
  if (::lstat(repo_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Measured first, since nothing is left to measure after the removal.
  freed += bounded_dir_size(repo_dir, 0);
  std::error_code ec;
  fs::remove_all(repo_dir, ec);
  if (ec) return Err{fmt::format("purge_delete_failed: {}", ec.message())};
  // The marker goes last: when the removal fails, the function has already returned and what
  // remains is still marked as owned.
  remove_repo_lock(repo_dir);
  return true;
}

// Extends the last component instead of adding one, so the lock lies beside the repository
// directory. This needs a path without a trailing slash; with one, the suffix would become a name
// inside the directory.
fs::path path_with_suffix(const fs::path& p, std::string_view suffix) {
  std::string s = p.native();
  s.append(suffix);
  return fs::path(std::move(s));
}

fs::path repo_lock_path(const fs::path& repo_dir) { return path_with_suffix(repo_dir, ".gpuz.lock"); }

void remove_repo_lock(const fs::path& repo_dir) {
  std::error_code ec;
  fs::remove(repo_lock_path(repo_dir), ec);
}

bool repo_is_owned(const fs::path& repo_dir) {
  std::error_code ec;
  return fs::exists(repo_lock_path(repo_dir), ec);
}

std::optional<json::Value> repo_private_metadata_value(const fs::path& repo_dir, std::string_view repo_id,
                                                       std::string_view revision) {
  auto m = cache::read_private_model_metadata(repo_dir, repo_id, revision);
  if (!m) return std::nullopt;
  return cache::serialize_private_model_metadata(*m);
}

std::uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Takes the time as an argument, so that equal inputs give equal text; the variant below supplies
// the current time.
std::string build_repo_lock_record_at(std::string_view repo_id, const std::optional<std::string>& revision,
                                      std::string_view node_id, std::string_view source, std::uint64_t staged_at) {
  json::Value v = json::Value::object();
  v["repo"] = repo_id;
  v["revision"] = json::optional_value(revision);
  v["node_id"] = node_id;
  v["staged_at"] = staged_at;
  v["source"] = source;
  v["by"] = "gpu-zorvane-worker";
  // Text that is not UTF-8 cannot be written as JSON: it is carried replaced.
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string build_repo_lock_record(std::string_view repo_id, const std::optional<std::string>& revision,
                                   std::string_view node_id, std::string_view source) {
  return build_repo_lock_record_at(repo_id, revision, node_id, source, unix_now_secs());
}

std::string gguf_shard_base_name(std::string_view name) {
  std::string lower = unicode_lower(name);
  if (lower.ends_with(".gguf")) {
    std::string_view stem(lower.data(), lower.size() - 5);
    if (stem.size() >= 15) {
      // The shard suffix is 15 characters: "-", five digits, "-of-" and five digits. For
      // "Q4-00001-of-00003.gguf" the 17-character stem leaves "q4", and the result is "q4.gguf",
      // the same for each shard of the set.
      std::string_view tail = stem.substr(stem.size() - 15);
      if (tail[0] == '-' && ascii_digits(tail.substr(1, 5)) && tail.substr(6, 4) == "-of-" &&
          ascii_digits(tail.substr(10, 5))) {
        return std::string(stem.substr(0, stem.size() - 15)) + ".gguf";
      }
    }
  }
  // Returned with its original case, unlike a shard's base name.
  return std::string(name);
}

void collect_gguf_weight_files(const fs::path& dir, const std::optional<std::string>& prefix,
                               std::vector<std::string>& out) {
  auto on_path = start_walk(dir);
  gguf_walk(dir, prefix, out, on_path);
}

}  // namespace gpuz::cache
