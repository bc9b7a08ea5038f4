// The "apply" subcommand: applies the manifest's host application container once.
#include "entry.hpp"

namespace gpuz {

awaitable<WorkerResult<void>> run_apply_subcommand(const Args&) {
  co_return Err{WorkerError::config("the host application container is not available in this build")};
}

}  // namespace gpuz
