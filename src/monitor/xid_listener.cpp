/*
 * Keeps the Xid journal current by running NVML watch cycles until a stop is requested. A cycle
 * registers the GPUs that support the event, opens a coverage segment for them and loops on the
 * event wait. Whatever ends it, closing releases NVML, ends coverage and empties the live set
 * before the cool-down. Journal changes pass through one helper that edits under the lock and
 * writes the file after it.
 */
#include "monitor/xid_listener.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text/utf8.hpp"
#include "gpu/nvml_library.hpp"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pthread.h>

namespace gpuz {

namespace {

constexpr std::string_view kListenerLog = "gpu_zorvane_worker::xid_journal";

using gpu::nvml_call;
namespace nvml = gpu::nvml;

// A device's UUID as text; nothing when the library cannot give a readable one.
std::optional<std::string> device_uuid(const gpu::NvmlFunctions& f, nvml::Device device) {
  char buf[nvml::kUuidBufferSize] = {};
  if (!nvml_call(f.nvmlDeviceGetUUID, device, buf, nvml::kUuidBufferSize).ok()) return std::nullopt;
  std::string uuid(buf, ::strnlen(buf, sizeof buf));
  if (uuid.empty() || !is_valid_utf8(uuid)) return std::nullopt;
  return uuid;
}

class Listener {
 public:
  Listener(XidJournal& journal, const std::filesystem::path& path, const XidListenerOptions& options,
           std::stop_token stop)
      : journal_(journal), path_(path), options_(options), stop_(std::move(stop)) {}

  void run() {
    while (!stop_.stop_requested()) {
      watch();
      close_cycle();
      if (stop_.stop_requested()) break;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate is constantly false, so a spurious wake-up does not end the pause; it ends
      // after the cool-down or as soon as a stop is requested.
      cv.wait_for(lk, stop_, options_.cooldown, [] { return false; });
    }
  }

 private:
  std::int64_t now() const {
    return options_.now ? options_.now() : static_cast<std::int64_t>(epoch_millis_now());
  }

  // Changes the journal under its lock, then writes the file (after releasing the
  // lock) when `write` says so. A poisoned journal is left as it is.
  template <class F>
  void update(F&& change) {
    // Serialising under the lock gives the file one consistent state, while the disk write holds
    // up no query. Without a boot id there are no bytes and nothing is written.
    std::optional<std::string> bytes;
    journal_.with_state([&](XidJournalState& s) {
      if (change(s)) bytes = serialize_persisted_journal(s);
    });
    if (!bytes) return;
    if (auto w = write_journal_atomically(path_, *bytes); !w) {
      log::warn(kListenerLog, "could not persist the Xid journal", {{"error", w.error().message()}, {"path", path_.string()}});
    }
  }

  // One cycle: open, register, then wait for events until something fails (or the
  // listener is stopped). Leaves what it holds for `close_cycle`.
  void watch() {
    if (!library_) {
      auto opened = gpu::NvmlLibrary::open(options_.library);
      if (!opened) return;
      library_ = std::move(*opened);
    }
    const gpu::NvmlFunctions& f = library_->fns();
    if (!nvml_call(f.nvmlInit_v2).ok()) return;
    // Set at once, so that an early return below still gets its matching shutdown in
    // `close_cycle`.
    initialised_ = true;
    nvml::EventSet created = nullptr;
    if (!nvml_call(f.nvmlEventSetCreate, &created).ok()) return;
    set_ = created;
    unsigned count = 0;
    if (!nvml_call(f.nvmlDeviceGetCount_v2, &count).ok()) return;

    std::vector<std::string> registered;
    for (unsigned i = 0; i < count; ++i) {
      nvml::Device device = nullptr;
      if (!nvml_call(f.nvmlDeviceGetHandleByIndex_v2, i, &device).ok()) continue;
      auto uuid = device_uuid(f, device);
      if (!uuid) continue;
      unsigned long long types = 0;
      if (!nvml_call(f.nvmlDeviceGetSupportedEventTypes, device, &types).ok()) continue;
      if ((types & nvml::kEventTypeXidCriticalError) == 0) continue;
      // A device that cannot be queried is skipped, but a failed registration ends the whole
      // cycle, before any coverage is opened.
      if (!nvml_call(f.nvmlDeviceRegisterEvents, device, nvml::kEventTypeXidCriticalError, set_).ok()) return;
      registered.push_back(std::move(*uuid));
    }
    if (registered.empty()) return;

    // Taken after registration, so coverage claims no time before it. A segment starts empty and
    // grows with the waits: opened at 1000, a timeout at 2000 makes it 1000 to 2000.
    std::int64_t last_persist = now();
    update([&](XidJournalState& s) {
      for (const auto& uuid : registered) {
        GpuJournal* j = xid_gpu_journal_entry(s, uuid);
        if (!j) continue;  // beyond the journal limit: neither covered nor live
        j->coverage.push_back(XidCoverageSegment{last_persist, last_persist});
        cap_xid_coverage(*j);
        s.live.insert(uuid);
      }
      return true;
    });

    while (!stop_.stop_requested()) {
      nvml::EventData event{};
      gpu::NvmlStatus waited = nvml_call(f.nvmlEventSetWait_v2, set_, &event, options_.wait_timeout_ms);
      std::int64_t t = now();
      if (waited.is(nvml::kErrorTimeout)) {
        // Coverage moves in memory on each timeout, the file less often. With the default limit of
        // 29,999 and a last write at 0, a timeout at 29,999 is not due and one at 30,000 is.
        bool due = t - last_persist > options_.idle_persist_ms;
        update([&](XidJournalState& s) {
          touch_xid_coverage(s, t);
          return due;
        });
        if (due) last_persist = t;
        continue;
      }
      if (!waited.ok()) return;
      if ((event.event_type & nvml::kEventTypeXidCriticalError) == 0) {
        update([&](XidJournalState& s) {
          touch_xid_coverage(s, t);
          return true;
        });
      } else if (auto uuid = device_uuid(f, event.device)) {
        update([&](XidJournalState& s) {
          // An event of a GPU that is not live is still recorded, but this cycle opened no segment
          // for it, so its coverage must not grow.
          bool live = s.live.count(*uuid) > 0;
          GpuJournal* j = xid_gpu_journal_entry(s, *uuid);
          if (j) {
            push_xid_event(*j, event.event_data, t);
            cap_xid_events(*j);
            if (live) extend_xid_coverage(*j, t);
          }
          return true;
        });
      } else {
        // The Xid cannot be attributed: every watched GPU may have missed it.
        update([&](XidJournalState& s) {
          std::vector<std::string> live(s.live.begin(), s.live.end());
          for (const auto& u : live) {
            auto it = s.gpus.find(u);
            if (it == s.gpus.end()) continue;
            // The loss is a single instant, from and to both `t`; coverage still runs on, since
            // the watching itself did not stop.
            record_xid_loss(it->second, t, t, XidLossReason::Unattributed);
            extend_xid_coverage(it->second, t);
          }
          return true;
        });
      }
      last_persist = t;
    }
  }

  // Releases what the cycle holds and closes coverage of every watched GPU.
  void close_cycle() {
    if (library_) {
      const gpu::NvmlFunctions& f = library_->fns();
      // The event set belongs to the initialised library, so it is freed before the shutdown.
      if (set_) nvml_call(f.nvmlEventSetFree, set_);
      if (initialised_) nvml_call(f.nvmlShutdown);
    }
    // Cleared so that a next cycle failing early does not release them a second time.
    set_ = nullptr;
    initialised_ = false;
    std::int64_t t = now();
    update([&](XidJournalState& s) {
      // Has to come before the clearing: the segments to extend are found through the live set.
      touch_xid_coverage(s, t);
      s.live.clear();
      return true;
    });
  }

  XidJournal& journal_;
  const std::filesystem::path path_;
  // Held by reference, so the caller's options must outlive the listener.
  const XidListenerOptions& options_;
  std::stop_token stop_;
  // Loaded once and kept: a library that was initialised is never unloaded.
  std::unique_ptr<gpu::NvmlLibrary> library_;
  bool initialised_ = false;
  nvml::EventSet set_ = nullptr;
};

}  // namespace

void run_xid_journal_listener(XidJournal& journal, const std::filesystem::path& path,
                              const XidListenerOptions& options, std::stop_token stop) {
  Listener(journal, path, options, std::move(stop)).run();
}

void run_xid_journal_listener(const std::filesystem::path& path) {
  XidListenerOptions options;
  for (;;) run_xid_journal_listener(xid_journal(), path, options, std::stop_token{});
}

Result<void, std::string> start_xid_journal_thread(const std::filesystem::path& path) {
  // The path is copied into the closure because the detached thread can outlive the caller's
  // reference.
  if (auto failed = start_process_thread("xid-journal", [path] { run_xid_journal_listener(path); })) {
    return Err{std::move(*failed)};
  }
  return {};
}

}  // namespace gpuz
