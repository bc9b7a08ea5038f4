// The process entry: command line, informational switches, refusals, subcommands
// and the exit status.
#pragma once

#include "base/runtime.hpp"
#include "error.hpp"

#include <optional>
#include <string>
#include <vector>

namespace gpuz {

using Args = std::vector<std::string>;

// The process entry after the platform start-up; returns the exit code.
int run_async_main(int argc, char** argv);

// How a command ends: its exit code and, for one that failed, the reason, written
// as the process's last line once its threads are stopped.
struct ProcessEnd {
  int code = 0;
  std::optional<std::string> last_words;
};

// The asynchronous main routine.
awaitable<ProcessEnd> worker_main(Args args);

// The value of an option: the argument after the first exact match (nothing when
// that match is the last argument), or the rest after "name=".
std::optional<std::string> flag_value(const Args& args, std::string_view name);
bool has_flag(const Args& args, std::string_view name);

// Subcommand bodies; each ends in success or a WorkerError.
awaitable<WorkerResult<void>> run_enroll_subcommand(const Args& args);
awaitable<WorkerResult<void>> run_apply_subcommand(const Args& args);
awaitable<WorkerResult<void>> run_install_manifest_subcommand(const Args& args);
awaitable<WorkerResult<void>> run_daemon(const Args& args);

}  // namespace gpuz
