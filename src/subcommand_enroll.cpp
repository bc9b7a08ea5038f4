// The "enroll" subcommand: token enrollment against a controller.
#include "entry.hpp"

namespace gpuz {

awaitable<WorkerResult<void>> run_enroll_subcommand(const Args& args) {
  auto controller = flag_value(args, "--controller");
  if (!controller) co_return Err{WorkerError::config("enroll needs --controller wss://host:port")};
  co_return Err{WorkerError::config("token enrollment is not available in this build")};
}

}  // namespace gpuz
