#include "node_lock/pending_pid.hpp"

namespace gpuz {

awaitable<void> write_node_lock_pid_once_room(std::string path, std::shared_ptr<NodeLockHolder> holder,
                                              Clock::duration every) {
  for (;;) {
    // A write and a sync of a file: file work.
    const bool done = co_await blocking([&path, &holder] { return write_pending_node_lock_pid(path, *holder); });
    if (done) co_return;
    co_await sleep_for(every);
  }
}

}  // namespace gpuz
