// The "install-manifest" subcommand: merges a rendered manifest into the node's.
#include "entry.hpp"

namespace gpuz {

awaitable<WorkerResult<void>> run_install_manifest_subcommand(const Args&) {
  co_return Err{WorkerError::config("install-manifest is not available in this build")};
}

}  // namespace gpuz
