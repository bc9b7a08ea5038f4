// File-transfer progress of one model staging: what every planned file has
// received and from which source, turned into "worker:activity" records (totals, a
// rate, rows per source and at most 40 file rows). Fetches, downloads and digest
// checks report into it through a per-file observer.
#pragma once

#include "base/poison.hpp"
#include "module/outbound.hpp"
#include "module/activity.hpp"
#include "cache/copy_report.hpp"
#include "fetch/stage_operation.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::fetch {

inline constexpr std::string_view kResumedLabel = "resumed";
inline constexpr std::string_view kSharedLabel = "shared";
inline constexpr std::size_t kMaxFileRows = 40;

struct FileTransferState {
  std::optional<std::uint64_t> completion_seq;
  std::optional<std::string> source;
  std::optional<std::string> completed_source;
  std::map<std::string, std::uint64_t> bytes_by_source;
  std::uint64_t received = 0;
  std::uint64_t planned_size = 0;
  bool verifying = false;
};

struct FileTransferTable {
  std::map<std::string, FileTransferState> files;
  std::uint64_t window_bytes = 0;
  std::uint64_t completions = 0;
  Clock::time_point last_emission;
  Clock::time_point window_start;
};

struct TransferProgressInit {
  std::string node_id;
  std::optional<std::string> operation_id;
  std::string name;  // the model's repository id
  // Set when the progress describes one copy stream: used as the detail, and the
  // one entry lives under the empty path.
  std::optional<std::string> fixed_detail;
  OutboundSender outbound;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  std::shared_ptr<StageOperation> operation;
  MonotonicNow now;  // the steady clock when empty
};

// A cheap handle; copies share the table.
class TransferProgress {
 public:
  explicit TransferProgress(TransferProgressInit init);

  // A planned file and the bytes already on disk for it ("resumed" when above 0).
  void seed_file(const std::string& rel_path, std::uint64_t planned_size, std::uint64_t present);

  void record_file_transfer(const std::string& rel_path, std::string_view label, cache::TransferEvent event,
                            std::uint64_t n);
  void mark_file_source(const std::string& rel_path, std::string_view label);
  void mark_file_verifying(const std::string& rel_path, bool at_once);
  void note_file_verifying(const std::string& rel_path);
  void mark_file_done(const std::string& rel_path, std::string_view label);

  // The snapshot the next emission would send (pacing honoured unless `at_once`),
  // built under the table's lock; nothing while paced out.
  std::optional<StagingActivity> build_transfer_snapshot(bool at_once);

  const std::shared_ptr<StageOperation>& operation() const;
  // A copy of one file's state, for checks.
  std::optional<FileTransferState> file(const std::string& rel_path) const;

 private:
  struct Shared;
  template <class F>
  void update(const std::string& rel_path, bool at_once, F&& change);
  std::optional<StagingActivity> snapshot_locked(FileTransferTable& t, bool at_once);
  std::shared_ptr<Shared> s_;
};

// The per-file, per-source handle a download reports into. Without a progress
// every report does nothing and nothing is cancelled.
class TransferObserver {
 public:
  TransferObserver() = default;
  TransferObserver(std::optional<TransferProgress> progress, std::string rel_path, std::string label);

  void on_bytes(std::uint64_t n) const;
  void on_resume(std::uint64_t n) const;
  void begin_verify() const;
  void verify_block() const;
  bool is_cancelled() const;
  // Admits work under the stage operation: nothing to hold without one, the
  // cancellation text once the operation was cancelled.
  Result<std::optional<TransferAdmission>, std::string> admit() const;

  const std::string& rel_path() const { return rel_path_; }
  const std::string& label() const { return label_; }

 private:
  mutable std::optional<TransferProgress> progress_;
  std::string rel_path_;
  std::string label_;
};

TransferObserver new_transfer_observer(const TransferProgress& progress, std::string rel_path, std::string label);

}  // namespace gpuz::fetch
