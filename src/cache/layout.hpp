// The hub layout of a model cache root: root/"hub"/"models--{org}--{name}" with
// "refs" (one file per ref, its content a revision) and "snapshots"/<revision>;
// beside each repository directory its ownership marker "<dir>.gpuz.lock". These
// helpers are synchronous file-system work; async callers run them on the blocking
// pool. Readers treat a missing or unreadable path as empty and never fail.
#pragma once

#include "base/json_record.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::cache {

std::filesystem::path hub_dir(const std::filesystem::path& root);
// "models--" and the id with every "/" replaced by "--".
std::string hub_repo_dir_name(std::string_view repo_id);

// Trimmed ref text of exactly 40 or 64 hexadecimal digits of either case, kept as
// it is. Nothing otherwise.
bool is_valid_revision(std::string_view text);

// A revision as a payload may name it: a 40- or 64-hex commit id, or one ref name
// (letters, digits, ".", "-" and "_", not beginning with "."; at most 255 bytes).
// Anything else (a path, "..", an empty text) is refused before any file is read.
bool is_revision_or_ref_name(std::string_view text);

// The commit id a payload's revision stands for in a repository: a commit id as
// it is, a ref name through the repository's "refs/<name>" (which must hold a
// commit id). The error says why it cannot be used.
Result<std::string, std::string> resolve_payload_revision(const std::filesystem::path& repo_dir,
                                                          std::string_view revision);

// The snapshot folder of `revision` when it is a directory lying inside the
// repository's "snapshots" folder (a link leading elsewhere is not), else nothing.
std::optional<std::filesystem::path> snapshot_inside(const std::filesystem::path& repo_dir,
                                                     std::string_view revision);

// "main" when present, else the first ref name in byte order; the chosen ref's
// trimmed text when it is a valid revision. No other ref is tried.
std::optional<std::string> resolve_repo_revision(const std::filesystem::path& repo_dir);
// The directory exists, has a revision, and snapshots/<revision> is a directory.
bool repo_snapshot_present(const std::filesystem::path& repo_dir);

// Entry names beginning "models--", in listing order, as lossy UTF-8; entries of
// any type (ownership markers too).
std::vector<std::string> list_hub_repo_dirs(const std::filesystem::path& hub);

// Regular files only, links not followed, to six levels below `dir` (callers pass 0).
std::uint64_t bounded_dir_size(const std::filesystem::path& dir, unsigned depth = 0);
// Links followed, no depth limit; a directory already on the current walk (same
// device and inode) is not entered again, so link cycles end.
std::uint64_t tree_size_bytes(const std::filesystem::path& dir);

// Removes a repository directory (not a link to one), adding its bounded size to
// `freed` first. False when there was none; "purge_delete_failed: {}" on failure.
Result<bool, std::string> remove_cached_repo(const std::filesystem::path& repo_dir, std::uint64_t& freed);

std::filesystem::path path_with_suffix(const std::filesystem::path& p, std::string_view suffix);
std::filesystem::path repo_lock_path(const std::filesystem::path& repo_dir);
// Every failure, absence included, is ignored.
void remove_repo_lock(const std::filesystem::path& repo_dir);
// The marker exists (links followed): the worker itself put the repository there.
bool repo_is_owned(const std::filesystem::path& repo_dir);

// The private-model record of the repository as its JSON value, or none.
std::optional<json::Value> repo_private_metadata_value(const std::filesystem::path& repo_dir,
                                                       std::string_view repo_id, std::string_view revision);

// Whole seconds since 1970; 0 before.
std::uint64_t unix_now_secs();
// The ownership record, compact, keys repo, revision, node_id, staged_at, source, by.
std::string build_repo_lock_record(std::string_view repo_id, const std::optional<std::string>& revision,
                                   std::string_view node_id, std::string_view source);
std::string build_repo_lock_record_at(std::string_view repo_id, const std::optional<std::string>& revision,
                                      std::string_view node_id, std::string_view source, std::uint64_t staged_at);

// "x-00001-of-00003.gguf" (any case) groups as "x.gguf" lower-cased; any other
// name stays as given.
std::string gguf_shard_base_name(std::string_view name);
// Appends relative paths of "*.gguf" files (any case, not "mmproj*") below `dir`,
// links followed, in listing order; directory cycles are not re-entered.
void collect_gguf_weight_files(const std::filesystem::path& dir, const std::optional<std::string>& prefix,
                               std::vector<std::string>& out);

// A file name as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace gpuz::cache
