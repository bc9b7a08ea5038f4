// Live log streams: a task per stream follows a container's output through the
// engine and sends it to the controller in numbered chunks ("worker:log_chunk"),
// gathered up to 64 KiB or half a second. The session's table of running streams
// lets the controller stop one by its id and caps how many run at once.
#pragma once

#include "base/poison.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "workloads/docker_session.hpp"
#include "module.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::modules {
class DockerModule;
}  // namespace gpuz::modules

namespace gpuz::modules::docker {


struct LogStreamTimings {
  Clock::duration flush_interval = std::chrono::milliseconds(500);
  std::size_t size_limit = 65536;
};

// What a stream has gathered since its last chunk.
struct LogBatch {
  std::string pending;
  // The start of a character that the previous chunk's end cut off (at most 3
  // bytes): it goes out with the bytes that complete it.
  std::string carry;
  Clock::time_point last_flush;
  std::uint64_t next_seq = 0;
  // Bytes of chunks dropped since the last chunk that went out.
  std::uint64_t dropped_bytes = 0;
};

// How many bytes of log chunks may wait in the outbound queue, for one stream and
// for all streams together. A chunk beyond either is dropped before it is offered
// (its sequence number used up), and the next chunk that goes out says how many
// bytes were dropped ("droppedBytes"): a container writing as fast as it can then
// costs the controller link at most this much, never its heartbeats or answers.
inline constexpr std::size_t kLogStreamQueuedBytes = 4u << 20;
inline constexpr std::size_t kLogStreamsQueuedBytes = 16u << 20;

// The budget all streams of the process share.
std::shared_ptr<OutboundByteBudget> all_log_streams_budget();

struct LogChunk {
  std::uint64_t seq = 0;
  std::string data;  // well-formed UTF-8
};

// Whether the bytes gathered go out now: at the size limit, or once the flush
// interval has passed since the last chunk.
bool log_chunk_due(const LogBatch& batch, Clock::time_point now, const LogStreamTimings& timings);

// When the stream looks at its batch again without new output: the flush
// interval after the last chunk while bytes wait, else the interval from now.
Clock::time_point log_flush_deadline(const LogBatch& batch, Clock::time_point now, const LogStreamTimings& timings);

// Takes what is gathered as the next chunk: decoded with ill-formed sequences
// replaced, except that a character cut off at the end waits for the next chunk
// (`last` decodes everything). Empties the batch, sets its last flush and uses up
// a sequence number. Gives nothing, and uses no number, when all that was
// gathered is such a cut-off start and `last` is false.
std::optional<LogChunk> take_log_chunk(LogBatch& batch, Clock::time_point now, bool last);

// Offers "worker:log_chunk" {nodeId, streamId, seq, data, eof, error} without
// waiting; "eof" and "error" only when given. A full queue drops it with a
// warning, a closed one silently.
void emit_log_chunk(const ModuleContext& ctx, std::string_view stream_id, const LogChunk& chunk, bool eof,
                    const std::optional<std::string>& error);
// The same with "droppedBytes" (after "data", when not 0) and the budget share the
// message holds while queued.
void emit_log_chunk(const ModuleContext& ctx, std::string_view stream_id, const LogChunk& chunk, bool eof,
                    const std::optional<std::string>& error, std::uint64_t dropped_bytes,
                    std::shared_ptr<const void> hold);

// Takes the batch's next chunk and offers it within the stream's and the shared
// budget; over either it is dropped and counted instead (a last chunk still goes
// out, without its data, so that the end is always said).
void flush_log_batch(const ModuleContext& ctx, std::string_view stream_id, LogBatch& batch,
                     const std::shared_ptr<OutboundByteBudget>& stream_budget, bool last,
                     const std::optional<std::string>& error = std::nullopt);

struct LogStreamRequest {
  std::shared_ptr<const DockerClient> client;
  std::shared_ptr<const ModuleContext> ctx;
  std::string container_id;
  std::string stream_id;
  std::int64_t tail = 0;
  std::shared_ptr<workloads::LogStreamTable> table;
  std::uint64_t token = 0;  // this task's entry in the table
  LogStreamTimings timings;
  // This stream's share of the outbound queue (kLogStreamQueuedBytes when none is given).
  std::shared_ptr<OutboundByteBudget> budget;
};

// The stream task: follows the output until it ends (a last chunk with "eof"),
// fails (the same, with "error") or the session's queue closes. However it ends,
// it removes its table entry when the entry is still its own. An aborted task
// sends nothing more.
awaitable<void> stream_container_logs(LogStreamRequest request);

// "cmd:log_stream_start": takes the client, refuses beyond 32 streams, spawns the
// task and enters it under its stream id; a task already entered under that id is
// stopped, as "cmd:log_stream_stop" would. Gives {"started": true}.
awaitable<ModuleResult> log_stream_start_command(const DockerModule& module, const Json& payload,
                                                 const ModuleContext& ctx, LogStreamTimings timings);

// "cmd:log_stream_stop": removes the entry and stops its task; {"stopped"} says
// whether there was one. Needs no client.
awaitable<ModuleResult> log_stream_stop_command(const DockerModule& module, const Json& payload);

}  // namespace gpuz::modules::docker
