// The Xid journal: per GPU and per boot of the host, every critical Xid error the
// driver reported, the spans in which the worker was watching each GPU (coverage)
// and what it knows it lost. One process-wide structure, kept up to date by the
// "xid-journal" thread and persisted beside the node manifest, so it survives
// restarts of the worker within one boot. A journal of another boot is never adopted.
#pragma once

#include "base/io_error.hpp"
#include "base/poison.hpp"
#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace gpuz {

inline constexpr std::size_t kXidMaxGpus = 64;
inline constexpr std::size_t kXidMaxEvents = 256;
inline constexpr std::size_t kXidMaxSegments = 32;
inline constexpr std::size_t kXidMaxLosses = 32;
inline constexpr std::size_t kXidMaxQueryGpus = 64;
inline constexpr std::string_view kXidJournalFileName = "xid-journal.json";
inline constexpr std::string_view kXidJournalDefaultDir = "/etc/gpu-zorvane";

// The order is the stored discriminant.
enum class XidLossReason : std::uint8_t { Evicted, Unattributed, Compacted };
std::string_view xid_loss_reason_name(XidLossReason r);

struct XidJournalEvent {
  std::uint64_t code = 0;  // the Xid number; 999 when the driver does not know it
  std::int64_t at = 0;     // epoch ms of reception
  bool operator==(const XidJournalEvent&) const = default;
};

struct XidCoverageSegment {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool operator==(const XidCoverageSegment&) const = default;
};

struct XidLoss {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::uint64_t count = 0;  // saturating
  XidLossReason reason = XidLossReason::Evicted;
  bool operator==(const XidLoss&) const = default;
};

struct GpuJournal {
  std::deque<XidJournalEvent> events;         // oldest first
  std::vector<XidCoverageSegment> coverage;   // oldest first
  std::vector<XidLoss> losses;                // oldest first
  bool operator==(const GpuJournal&) const = default;
};

struct XidJournalState {
  std::optional<std::string> boot_id;
  std::map<std::string, GpuJournal> gpus;  // by the UUID's bytes
  std::set<std::string> live;              // registered by the listener now; never persisted
};

// Operations on one journal; callers hold the journal's lock.
GpuJournal* xid_gpu_journal_entry(XidJournalState& state, const std::string& uuid);
void push_xid_event(GpuJournal& journal, std::uint64_t code, std::int64_t at);
void cap_xid_events(GpuJournal& journal);
void record_xid_loss(GpuJournal& journal, std::int64_t from, std::int64_t to, XidLossReason reason);
void compact_xid_losses(GpuJournal& journal);
void cap_xid_coverage(GpuJournal& journal);
// Moves the newest segment's end of one GPU forward to `now` (never back).
void extend_xid_coverage(GpuJournal& journal, std::int64_t now);
// The same for every live GPU.
void touch_xid_coverage(XidJournalState& state, std::int64_t now);

struct XidGpuReport {
  std::string uuid;
  bool live = false;
  std::vector<XidJournalEvent> events;
  std::vector<XidCoverageSegment> coverage;
  std::vector<XidLoss> losses;
};

struct XidJournalReport {
  std::vector<XidGpuReport> gpus;  // in request order
  std::optional<std::string> boot_id;
  std::int64_t sampled_at = 0;
  std::int64_t events_since = 0;
};

// The report of the journal `state` for the UUIDs (repeats skipped, at most 64).
XidJournalReport xid_journal_report(const XidJournalState& state, const std::vector<std::string>& uuids,
                                    std::int64_t since, std::int64_t now);

// Where a report's events are walked to; starts at the first event of the first GPU.
struct XidEventCursor {
  std::size_t gpu = 0;
  std::size_t event = 0;
};
// The code of the next event (from `cursor` on, GPUs in report order, events oldest
// first) with since <= at <= until, advancing the cursor past it; nothing at the end.
std::optional<std::uint64_t> next_xid_event_in_window(const XidJournalReport& report, std::int64_t since,
                                                      std::int64_t until, XidEventCursor& cursor);

nlohmann::ordered_json serialize_xid_journal_report(const XidJournalReport& report);

// The file's bytes (compact JSON), or nothing when the journal has no boot id.
std::optional<std::string> serialize_persisted_journal(const XidJournalState& state);
// Reads a file strictly: every key required, no unknown or repeated key, no unknown
// reason, integers in range. The error says what was wrong.
Result<XidJournalState, std::string> parse_persisted_journal(std::string_view text);
// The journal to install from a file's content (nothing when it could not be read)
// for the boot `boot`: the file's when it is of version 1 and this boot, capped to
// the limits; otherwise an empty journal of this boot.
XidJournalState journal_from_file(const std::optional<std::string>& content, const std::optional<std::string>& boot);

// Owner-only replacement of the file through "<name>.tmp" (`replace_through_fixed_temp`:
// links are not followed, a temporary that cannot be filled is removed), then the
// directory's fsync. A path without a file name is the invalid-input error
// "journal path has no parent".
Result<void, IoError> write_journal_atomically(const std::filesystem::path& path, std::string_view bytes);

// "xid-journal.json" in the manifest's directory, or in "/etc/gpu-zorvane" when the
// manifest path has none.
std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path);

// The host's boot id, trimmed; nothing when it cannot be read or is empty.
std::optional<std::string> read_boot_id(const std::filesystem::path& file = "/proc/sys/kernel/random/boot_id");

// The journal behind its lock.
class XidJournal {
 public:
  explicit XidJournal(std::optional<std::string> boot_id);

  // Replaces the state, unless a holder failed while holding the lock.
  void install(XidJournalState state);
  XidJournalReport query(const std::vector<std::string>& uuids, std::int64_t since, std::int64_t now);

  // Runs `fn` on the state under the lock; false (and `fn` not run) when the lock
  // is poisoned.
  template <class F>
  bool with_state(F&& fn) {
    auto g = state_.lock();
    if (g.poisoned()) return false;
    fn(*g);
    return true;
  }

 private:
  PoisonMutex<XidJournalState> state_;
};

// The journal of the process, created for the current boot on first use.
XidJournal& xid_journal();

// Installs the journal from the file at `path` (see `journal_from_file`); never fails.
void load_xid_journal(const std::filesystem::path& path);
XidJournalReport query_xid_journal(const std::vector<std::string>& uuids, std::int64_t since);

}  // namespace gpuz
