// Import staging: a private directory beside the final repository directory,
// marked with an identity file that says what it holds, filled by a resumable copy
// (or by links and renames), and published into the cache only once complete and
// owned. An import that is cancelled, fails or dies with the process starts again
// from what is already staged; the cache holds a repository complete and owned, or
// not at all. Everything here is blocking file-system work for the blocking pool,
// except the error type every import step shares.
#pragma once

#include "cache/locks/disk_reservation.hpp"
#include "cache/weights/manifest.hpp"
#include "import/held_files.hpp"
#include "module.hpp"
#include "module/activity.hpp"
#include "import/engine/operation.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::import {

inline constexpr std::string_view kImportCancelledText = "Model folder import cancelled by the operator";
inline constexpr std::size_t kImportCopyBuffer = 1048576;  // 1 MiB
// A chunk the kernel copies at once when no hash is computed along the way.
inline constexpr std::size_t kImportKernelCopyChunk = 8ull << 20;

// The error of every import step and of an import as a whole.
class ModelImportError {
 public:
  enum class Kind { Refused, Io, Integrity, Cancelled, TaskFailed, Unavailable, Serialize, Command, Weights };

  static ModelImportError refused(std::string t) { return {Kind::Refused, std::move(t)}; }
  static ModelImportError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static ModelImportError integrity(std::string t) { return {Kind::Integrity, std::move(t)}; }
  static ModelImportError cancelled() { return {Kind::Cancelled, std::string(kImportCancelledText)}; }
  // "{step}: {what the lost task said}".
  static ModelImportError task_failed(std::string_view step, std::string_view what);
  static ModelImportError unavailable(std::string t) { return {Kind::Unavailable, std::move(t)}; }
  static ModelImportError serialize(std::string_view what);
  static ModelImportError command(const ModuleError& e);
  static ModelImportError weights(const cache::weights::WeightsError& e);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // How the import command answers with it: Failed with the text, or Internal with
  // the text and the error-kind code for the kinds that carry one.
  ModuleError to_module_error() const;

 private:
  ModelImportError(Kind k, std::string t, std::optional<std::uint8_t> code = std::nullopt)
      : kind_(k), text_(std::move(t)), code_(code) {}
  Kind kind_;
  std::string text_;
  std::optional<std::uint8_t> code_;  // for Command and Weights: the wrapped error's code
};

template <class T>
using ImportStep = Result<T, ModelImportError>;

// ".{target name}.gpuz-import-{suffix}" beside the target directory.
ImportStep<std::filesystem::path> import_staging_path(const std::filesystem::path& target, std::string_view suffix);
// The staging directory's name followed by ".identity", beside it.
ImportStep<std::filesystem::path> staging_identity_path(const std::filesystem::path& staging);

// Keeps a staging directory whose identity file holds `identity` (trimmed), so an
// interrupted import resumes; anything else is started afresh. True when an
// earlier attempt's staging was kept, false when this call made it.
ImportStep<bool> prepare_import_staging(const std::filesystem::path& staging, std::string_view identity);
// Removes the staging directory and its identity file.
ImportStep<void> reset_import_staging(const std::filesystem::path& staging);
// The refusal of an attempt that made its staging and staged nothing in it (no
// room for the copy, say): the staging goes with it, so the hub is left as the
// attempt found it. A staging that cannot be removed is named in the refusal.
ModelImportError drop_unused_staging(const std::filesystem::path& staging, ModelImportError refusal);
// Removes whatever stands at the path, never following a link; a missing path is fine.
ImportStep<void> remove_stale_entry(const std::filesystem::path& path);
// A real directory (not a link) at the path, created with its parents when missing.
ImportStep<void> ensure_import_directory(const std::filesystem::path& path);
// The root and every directory on the relative file path's parent, as real directories.
ImportStep<void> ensure_import_directory_chain(const std::filesystem::path& root, std::string_view relative_file);
// The lstat size of root/relative when it is a regular file whose canonical path
// lies strictly inside the canonical root; nothing otherwise.
std::optional<std::uint64_t> is_file_inside_root(const std::filesystem::path& root, std::string_view relative);

// Flushes every regular file and directory of a staged tree (never through a link),
// deepest first, the top directory last.
ImportStep<void> sync_import_tree(const std::filesystem::path& root);

// The ownership marker "{destination}.gpuz.lock" through a synced temporary and a
// rename, so a crash leaves the old record or the new one, never a torn file.
ImportStep<void> write_ownership_marker(const std::filesystem::path& destination, std::string_view repo_id,
                                        std::string_view revision, std::string_view node_id, std::string_view source,
                                        std::string_view failure_label);

// Moves a complete staged repository onto its final place in the primary hub and
// marks it owned: an equal complete revision already there wins (the staging goes),
// another complete revision is a conflict, an owned incomplete leftover is replaced
// and one the worker does not own is refused. The staged tree is synced before the
// rename and the hub directory after it.
ImportStep<void> publish_import_into_cache(const std::filesystem::path& staged,
                                           const std::filesystem::path& destination, std::string_view repo_id,
                                           std::string_view revision, std::string_view node_id,
                                           const ModelImportOperation& op, bool check_cancel_first);

// Called with a source file's path just before it is opened to be copied or
// linked (tests swap the entry there).
using BeforeSourceOpen = std::function<void(const std::filesystem::path&)>;

struct ImportCopyRequest {
  std::filesystem::path source;
  // The inode the walk saw at `source`; when recorded, only that inode at exactly
  // the planned size is read.
  gpuz::import::FileIdentity source_identity;
  BeforeSourceOpen before_open;
  std::filesystem::path destination;
  std::uint64_t planned_size = 0;  // exactly this many bytes are copied
  const ModelImportOperation* op = nullptr;
  const gpuz::ActivityReporter* reporter = nullptr;
  std::string message;           // the progress message
  std::uint64_t progress_total = 0;
  gpuz::cache::DiskReservation* reservation = nullptr;
  std::optional<std::string> expected_sha256;
};

// Copies one file from where an earlier attempt left it: an existing destination
// prefix is kept (re-read only to verify an expected hash), the space check and
// cancellation run between chunks, and the reservation shrinks as bytes are written.
// The source is opened without following a link at any level and without
// blocking, and must be a regular file (the recorded inode, when there is one).
ImportStep<void> copy_import_file(const ImportCopyRequest& req);

// Hard-links the walked source file to `destination`, never copying instead: a
// copy would silently cost the space and time the operator chose a link to
// avoid. The source is opened and checked as a copy's is, and the link made from
// that descriptor, so the staged entry is the inode that was walked.
ImportStep<void> link_checked_source(const std::filesystem::path& source, std::uint64_t size,
                                     const gpuz::import::FileIdentity& identity,
                                     const std::filesystem::path& destination, const BeforeSourceOpen& before_open);

}  // namespace gpuz::import

namespace gpuz::import {

// Runs one blocking step of an import on the blocking pool. A step that dies (its
// exception escapes) fails the import with `TaskFailed` "{step}: {what}"; an abort
// of the awaiting task goes on as the abort it is.
template <class F>
auto import_blocking(std::string_view step, F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  std::string failure;
  try {
    out.emplace(co_await blocking(std::move(fn)));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (out) co_return std::move(*out);
  co_return R{Err{ModelImportError::task_failed(step, failure)}};
}

}  // namespace gpuz::import
