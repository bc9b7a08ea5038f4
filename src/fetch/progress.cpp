/*
 * Keeps a locked table of what each file has received and from which source, and turns it into
 * activity records for the controller. The record and mark calls go through update(), which
 * changes one entry and builds a snapshot under one lock, then sends after the lock is gone.
 * Seeding only fills the table and sends nothing. Plain byte reports are paced to about one record
 * a second, while source changes and completions go out at once. Observers bind a path and a label
 * to a shared handle and forward to it.
 */
#include "fetch/progress.hpp"

#include "base/clock.hpp"
#include "base/saturating.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace gpuz::fetch {

namespace {

// Zero is skipped because the map's operator[] would otherwise create an empty entry for the
// label.
void credit(FileTransferState& f, std::string_view label, std::uint64_t n) {
  if (n == 0) return;
  auto& v = f.bytes_by_source[std::string(label)];
  v = saturating_add(v, n);
}

// Takes `d` bytes off the per-source counts: "resumed" first, then the other
// labels in map order; labels left at 0 go.
void discount(FileTransferState& f, std::uint64_t d) {
  // Lowers the captured `d` as it goes, so later labels only cover what is left. With resumed 30,
  // peer 50 and d 40, resumed drops to 0, d to 10 and peer to 40.
  auto take = [&](std::map<std::string, std::uint64_t>::iterator it) {
    const std::uint64_t t = std::min(it->second, d);
    it->second -= t;
    d -= t;
  };
  if (auto it = f.bytes_by_source.find(std::string(kResumedLabel)); it != f.bytes_by_source.end()) take(it);
  for (auto it = f.bytes_by_source.begin(); it != f.bytes_by_source.end() && d > 0; ++it) take(it);
  // Erased after the walk, so the loop's iterator stays valid; an emptied label left behind could
  // still be picked by row_source().
  std::erase_if(f.bytes_by_source, [](const auto& kv) { return kv.second == 0; });
}

// The source a file row shows: where it completed, else where it is fetched from,
// else the label that brought most of its bytes (the later one on a tie).
std::optional<std::string> row_source(const FileTransferState& f) {
  if (f.completed_source) return f.completed_source;
  if (f.source) return f.source;
  std::optional<std::string> best;
  std::uint64_t most = 0;
  for (const auto& [label, bytes] : f.bytes_by_source) {
    if (!best || bytes >= most) {
      best = label;
      most = bytes;
    }
  }
  return best;
}

}  // namespace

// `init` is written only by the constructor and then read without a lock; the table is reached
// through its mutex.
struct TransferProgress::Shared {
  TransferProgressInit init;
  PoisonMutex<FileTransferTable> table;
};

TransferProgress::TransferProgress(TransferProgressInit init) : s_(std::make_shared<Shared>()) {
  // The default clock must be set and read before `init` is moved away. Both time marks start
  // here, so the first paced record waits a full second.
  if (!init.now) init.now = [] { return Clock::now(); };
  const auto start = init.now();
  s_->init = std::move(init);
  auto t = s_->table.lock();
  t->last_emission = start;
  t->window_start = start;
}

const std::shared_ptr<StageOperation>& TransferProgress::operation() const { return s_->init.operation; }

std::optional<FileTransferState> TransferProgress::file(const std::string& rel_path) const {
  auto t = s_->table.lock();
  // Uses find, since operator[] would add a file that was merely asked about.
  auto it = t->files.find(rel_path);
  if (it == t->files.end()) return std::nullopt;
  return it->second;
}

void TransferProgress::seed_file(const std::string& rel_path, std::uint64_t planned_size, std::uint64_t present) {
  auto t = s_->table.lock();
  auto& f = t->files[rel_path];
  // Seeding a known path again wipes its earlier state, including a completion.
  f = FileTransferState{};
  f.planned_size = planned_size;
  f.received = present;
  if (present > 0) f.bytes_by_source[std::string(kResumedLabel)] = present;
}

template <class F>
void TransferProgress::update(const std::string& rel_path, bool at_once, F&& change) {
  // Declared outside the locked block so the record outlives the lock and sending never holds up
  // other reporters. The change is applied even when pacing yields no record.
  std::optional<StagingActivity> snap;
  {
    auto t = s_->table.lock();
    // A path that was never seeded gets an entry here, with planned size 0.
    change(*t, t->files[rel_path]);
    snap = snapshot_locked(*t, at_once);
  }
  if (snap) send_transfer_activity(s_->init.outbound, s_->init.node_id, s_->init.operation_id, std::move(*snap));
}

void TransferProgress::record_file_transfer(const std::string& rel_path, std::string_view label, cache::TransferEvent event,
                                            std::uint64_t n) {
  const bool single = s_->init.fixed_detail.has_value();
  const std::uint64_t total = s_->init.total_bytes;
  update(rel_path, false, [&](FileTransferTable& t, FileTransferState& f) {
    switch (event) {
      case cache::TransferEvent::Resumed:
        // Here `n` is an absolute count that replaces what was known, not an increment.
        f.received = std::min(n, total);
        f.bytes_by_source.clear();
        if (f.received > 0) f.bytes_by_source[std::string(kResumedLabel)] = f.received;
        f.completed_source.reset();
        break;
      case cache::TransferEvent::Received: {
        const std::uint64_t before = f.received;
        f.received = saturating_add(f.received, n);
        if (single) f.received = std::min(f.received, total);
        // Credits only the real growth after clamping, keeping the source counts in step with
        // `received`. For a single stream with total 100 and 90 received, a report of 20 credits
        // 10, while the rate window still gets all 20.
        if (f.received > before) credit(f, label, f.received - before);
        t.window_bytes = saturating_add(t.window_bytes, n);
        break;
      }
      case cache::TransferEvent::Discarded: {
        // Clamped so the unsigned count cannot wrap below 0. Clearing the completion afterwards
        // takes the file out of the done count.
        const std::uint64_t d = std::min(f.received, n);
        f.received -= d;
        discount(f, d);
        f.completed_source.reset();
        break;
      }
      case cache::TransferEvent::Reset:
        // The current source and the rate window are left as they are; bytes already moved still
        // count towards the rate.
        f.received = 0;
        f.bytes_by_source.clear();
        f.completed_source.reset();
        f.verifying = false;
        break;
    }
  });
}

void TransferProgress::mark_file_source(const std::string& rel_path, std::string_view label) {
  update(rel_path, true, [&](FileTransferTable&, FileTransferState& f) {
    f.source = std::string(label);
    // A file that had been verifying goes back to "transferring" once it is fetched from another
    // source.
    f.verifying = false;
  });
}

void TransferProgress::mark_file_verifying(const std::string& rel_path, bool at_once) {
  update(rel_path, at_once, [](FileTransferTable&, FileTransferState& f) { f.verifying = true; });
}

// The paced form, cheap enough in records to be called for block after block.
void TransferProgress::note_file_verifying(const std::string& rel_path) { mark_file_verifying(rel_path, false); }

void TransferProgress::mark_file_done(const std::string& rel_path, std::string_view label) {
  const bool single = s_->init.fixed_detail.has_value();
  const std::uint64_t total = s_->init.total_bytes;
  update(rel_path, true, [&](FileTransferTable& t, FileTransferState& f) {
    // Only a single stream is topped up to the total: 70 of 100 received credits the last 30 to
    // this label. In a multi-file plan `received` stays as reported.
    if (single && f.received < total) {
      credit(f, label, total - f.received);
      f.received = total;
    }
    f.verifying = false;
    f.source = std::string(label);
    f.completed_source = std::string(label);
    // Numbers start at 1 and order the done rows; marking a file done again moves it to the front
    // without counting it twice.
    t.completions = saturating_add(t.completions, 1);
    f.completion_seq = t.completions;
  });
}

// Not a pure read: a built snapshot restarts the pacing and may close the rate window, just as an
// emission does.
std::optional<StagingActivity> TransferProgress::build_transfer_snapshot(bool at_once) {
  auto t = s_->table.lock();
  return snapshot_locked(*t, at_once);
}

// The caller must hold the table's lock, since the pacing marks and the window are changed here.
std::optional<StagingActivity> TransferProgress::snapshot_locked(FileTransferTable& t, bool at_once) {
  const auto now = s_->init.now();
  // The cast truncates to whole seconds, so 999 ms counts as 0 and is held back, while 1000 ms
  // passes.
  if (!at_once && std::chrono::duration_cast<std::chrono::seconds>(now - t.last_emission).count() < 1) {
    return std::nullopt;
  }
  std::uint64_t transferred = 0, done = 0, verifying = 0;
  std::map<std::string, ActivitySourceProgress> rows;
  auto row = [&](const std::string& label) -> ActivitySourceProgress& {
    auto& r = rows[label];
    r.source = label;
    return r;
  };
  for (const auto& [path, f] : t.files) {
    transferred = saturating_add(transferred, f.received);
    if (f.completed_source) {
      ++done;
      row(*f.completed_source).files += 1;
    }
    if (f.verifying) ++verifying;
    // Called only to create the row, so a source that has brought no bytes yet is still listed.
    if (f.source) row(*f.source);
    for (const auto& [label, bytes] : f.bytes_by_source) {
      auto& r = row(label);
      r.bytes = saturating_add(r.bytes, bytes);
    }
  }

  StagingActivity a;
  a.kind = "model";
  a.name = s_->init.name;
  a.totalBytes = s_->init.total_bytes;
  a.transferredBytes = transferred;
  std::vector<ActivitySourceProgress> sources;
  for (auto& [label, r] : rows) sources.push_back(std::move(r));
  a.sources = std::move(sources);

  const double window = std::chrono::duration<double>(now - t.window_start).count();
  // A shorter window gives no rate and stays open, its bytes carrying over to the next snapshot.
  // 5,000,000 bytes over 2 seconds give 2,500,000 per second.
  if (window >= 0.25) {
    const double rate = static_cast<double>(t.window_bytes) / window;
    // The literal rounds to 2^64 as a double; converting a value that large to a 64-bit integer is
    // undefined, so it is capped instead.
    a.bytesPerSecond = rate >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                      : static_cast<std::uint64_t>(rate);
    t.window_start = now;
    t.window_bytes = 0;
  }
  t.last_emission = now;

  // A single stream shows its fixed text and carries no file rows.
  if (s_->init.fixed_detail) {
    a.detail = *s_->init.fixed_detail;
  } else {
    a.detail = verifying > 0 ? fmt::format("{}/{} files transferred \u00b7 verifying {}", done, s_->init.total_files,
                                           verifying)
                             : fmt::format("{}/{} files transferred", done, s_->init.total_files);
    using Entry = std::pair<const std::string, FileTransferState>;
    // Pointers into the table's map, valid because the lock is held and the map does not change
    // while the rows are built.
    std::vector<const Entry*> active, pending, finished;
    for (const auto& e : t.files) {
      // Completion is tested first, so a done file is never listed as active however many bytes it
      // has. One without bytes is pending, even while it verifies.
      if (e.second.completed_source) {
        finished.push_back(&e);
      } else if (e.second.received > 0) {
        active.push_back(&e);
      } else {
        pending.push_back(&e);
      }
    }
    // The map keeps paths in byte order already; done files go latest first.
    std::stable_sort(finished.begin(), finished.end(), [](const Entry* x, const Entry* y) {
      return x->second.completion_seq.value_or(0) > y->second.completion_seq.value_or(0);
    });
    std::vector<ActivityFileProgress> files;
    auto add = [&](const Entry* e, std::string state) {
      files.push_back(ActivityFileProgress{e->first, e->second.planned_size, e->second.received, row_source(e->second),
                                           std::move(state)});
    };
    // The order decides who loses out at the 40-row cap: 10 active and 50 done files give 10
    // active rows, the 30 latest done ones and no pending.
    for (const Entry* e : active) {
      if (files.size() >= kMaxFileRows) break;
      add(e, e->second.verifying ? "verifying" : "transferring");
    }
    for (const Entry* e : finished) {
      if (files.size() >= kMaxFileRows) break;
      add(e, "done");
    }
    for (const Entry* e : pending) {
      if (files.size() >= kMaxFileRows) break;
      add(e, "pending");
    }
    a.files = std::move(files);
  }
  // Wall-clock time for the receiver; pacing and rate use the injected clock instead.
  a.updatedAt = static_cast<std::int64_t>(epoch_millis_now());
  return a;
}

TransferObserver::TransferObserver(std::optional<TransferProgress> progress, std::string rel_path, std::string label)
    : progress_(std::move(progress)), rel_path_(std::move(rel_path)), label_(std::move(label)) {}

void TransferObserver::on_bytes(std::uint64_t n) const {
  if (progress_) progress_->record_file_transfer(rel_path_, label_, cache::TransferEvent::Received, n);
}

void TransferObserver::on_resume(std::uint64_t n) const {
  if (progress_) progress_->record_file_transfer(rel_path_, label_, cache::TransferEvent::Resumed, n);
}

// Sent at once so the change of phase shows without waiting for the pacing.
void TransferObserver::begin_verify() const {
  if (progress_) progress_->mark_file_verifying(rel_path_, true);
}

void TransferObserver::verify_block() const {
  if (progress_) progress_->note_file_verifying(rel_path_);
}

// Cancellation is looked up in the operation on each call, not cached here.
bool TransferObserver::is_cancelled() const {
  return progress_ && progress_->operation() && progress_->operation()->is_cancelled();
}

Result<std::optional<TransferAdmission>, std::string> TransferObserver::admit() const {
  using R = Result<std::optional<TransferAdmission>, std::string>;
  // Success with an empty value means there is no operation to be admitted to, which callers must
  // tell apart from an error.
  if (!progress_ || !progress_->operation()) return R(std::nullopt);
  auto a = progress_->operation()->admit_transfer();
  if (!a) return Err{std::move(a).error()};
  return R(std::optional<TransferAdmission>(std::move(a).value()));
}

// Copies the handle, not the table, so observers of one staging add to the same totals.
TransferObserver new_transfer_observer(const TransferProgress& progress, std::string rel_path, std::string label) {
  return TransferObserver(progress, std::move(rel_path), std::move(label));
}

}  // namespace gpuz::fetch
