#include "entry/waiting_node.hpp"

#include "base/log.hpp"
#include "entry/worker.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace gpuz {

namespace {
constexpr std::string_view kWaitingLog = "gpu_zorvane_worker";
}  // namespace

awaitable<WorkerResult<StartupEnrollment>> enroll_until_shutdown(WorkerConfig config, gpu::SharedGpuBackend gpu) {
  // Set once a refused tokenless enrollment waits for the signal itself: it ends
  // without a word.
  auto refused = std::make_shared<bool>(false);
  StopWait stop = [refused] {
    *refused = true;
    return wait_for_shutdown_signal();
  };
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (enroll_at_startup(std::move(config), std::move(gpu), std::move(stop)) ||
                         wait_for_shutdown_signal());
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  if (!*refused) log::info(kWaitingLog, "shutting down");
  co_return StartupEnrollment::Stopped;
}

}  // namespace gpuz
