// Event loops of one thread each, beside the scheduler, for connections that
// carry many short requests one after another. On the scheduler every step of
// such a connection (each read, write and timer) may be handed to another of its
// threads, waking it; a connection that stays on one loop runs its steps on the
// thread that saw them ready. A task spawned on a shard is a task like any other:
// owned by its group, aborted and joined the same way.
#pragma once

#include "base/runtime.hpp"

namespace gpuz {

// The executor of the next shard in turn. The shards start on first use, as many
// as the scheduler has threads, and run until the process ends.
asio::any_io_executor next_io_shard();

}  // namespace gpuz
