// The "xid-journal" thread: its own instance of the NVIDIA management library and
// one Xid event set, waiting for critical Xid errors and keeping the journal and its
// file up to date. It blocks only inside the library, never on the scheduler.
#pragma once

#include "base/result.hpp"
#include "monitor/xid_journal.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace gpuz {

struct XidListenerOptions {
  std::string library = "libnvidia-ml.so.1";
  // How long one wait for an event lasts; it bounds how stale coverage gets.
  unsigned wait_timeout_ms = 1000;
  // Pause after a failed cycle before the library is tried again.
  std::chrono::milliseconds cooldown{30'000};
  // While nothing happens the file is rewritten once now − last write exceeds this.
  std::int64_t idle_persist_ms = 29'999;
  // Epoch milliseconds; the wall clock unless a test hands in its own.
  std::function<std::int64_t()> now;
};

// Runs listener cycles on the calling thread until `stop` is requested; a failed
// cycle closes coverage, persists and is retried after the cool-down.
void run_xid_journal_listener(XidJournal& journal, const std::filesystem::path& path,
                              const XidListenerOptions& options, std::stop_token stop);

// The daemon's listener on the process-wide journal; never returns.
[[noreturn]] void run_xid_journal_listener(const std::filesystem::path& path);

// Starts the detached thread "xid-journal" running the listener; the error is the
// reason the thread could not be created.
Result<void, std::string> start_xid_journal_thread(const std::filesystem::path& path);

}  // namespace gpuz
