// The "apply" subcommand: applies the manifest's host application container once.
#include "entry.hpp"
#include "modules/selfupdate_marker.hpp"

namespace gpuz {

awaitable<WorkerResult<void>> run_apply_subcommand(const Args&) {
  if (!modules::guard_crash_loop()) co_return Err{WorkerError::crash_loop_rolled_back()};
  co_return Err{WorkerError::config("the host application container is not available in this build")};
}

}  // namespace gpuz
