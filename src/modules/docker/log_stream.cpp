#include "modules/docker/log_stream.hpp"

#include "base/json_record.hpp"
#include "base/task_group.hpp"
#include "base/text/utf8.hpp"
#include "base/with_task_group.hpp"
#include "module/envelope.hpp"
#include "modules/docker.hpp"

namespace gpuz::modules::docker {

namespace {

using json::Need;
using json::Node;
using json::ReadError;
using json::RecordSpec;
using json::UnknownKeys;

using LogItem = Result<std::string, std::string>;

constexpr std::string_view kLogChunkEvent = "worker:log_chunk";

struct LogStreamStartPayload {
  std::string container_id;
  std::string stream_id;
  std::int64_t tail = 0;
};

Result<LogStreamStartPayload, ModuleError> read_start_payload(const Json& payload) {
  static const RecordSpec spec{"struct LogStreamStartPayload",
                               {{"containerId", Need::Required}, {"streamId", Need::Required}, {"tail", Need::Required}},
                               UnknownKeys::Skip};
  LogStreamStartPayload p;
  auto r = json::read_record(Node(payload), spec, [&](std::size_t field, const Node& v) -> Result<void, ReadError> {
    switch (field) {
      case 0: return json::into(p.container_id, json::read_string(v));
      case 1: return json::into(p.stream_id, json::read_string(v));
      default: return json::into(p.tail, json::read_i64(v));
    }
  });
  if (!r) return Err{ModuleError::bad_payload(r.error().message)};
  return p;
}

Result<std::string, ModuleError> read_log_stream_stop_payload(const Json& payload) {
  static const RecordSpec spec{"struct LogStreamStopPayload", {{"streamId", Need::Required}}, UnknownKeys::Skip};
  std::string stream_id;
  auto r = json::read_string_fields(Node(payload), spec, {&stream_id});
  if (!r) return Err{ModuleError::bad_payload(r.error().message)};
  return stream_id;
}

// Removes the task's table entry when the task ends, however it ends, as long as
// the entry is still its own: a later start under the same id has replaced it,
// or a stop has removed it already.
struct OwnEntryRemoval {
  std::shared_ptr<workloads::LogStreamTable> table;
  std::string stream_id;
  std::uint64_t token;
  ~OwnEntryRemoval() {
    if (!table) return;
    auto g = table->lock();
    if (g.poisoned()) return;
    auto it = g->entries.find(stream_id);
    if (it != g->entries.end() && it->second.token == token) g->entries.erase(it);
  }
};

// Hands the engine's output on piece by piece; the stream task waits for it
// together with its flush timer, and a piece taken from this channel is never
// lost to the timer. Ends after an error item or at the end of the output, which
// closes the channel.
awaitable<void> forward_log_items(std::unique_ptr<DockerLogStream> logs, Sender<LogItem> out) {
  // Bounded by the output: every round takes one piece of it.
  for (;;) {
    auto item = co_await logs->next();
    if (!item) co_return;
    const bool failed = !*item;
    if (co_await out.send_until(*item, Clock::time_point::max())) co_return;
    if (failed) co_return;
  }
}

void flush(LogStreamRequest& r, LogBatch& batch, bool last, const std::optional<std::string>& error = {}) {
  flush_log_batch(*r.ctx, r.stream_id, batch, r.budget, last, error);
}

awaitable<void> follow_output(LogStreamRequest& r, LogBatch& batch, Receiver<LogItem>& items) {
  const auto& out = r.ctx->outbound;
  // Bounded by the output and the session: the stream's end, its error or the
  // closed queue ends it.
  for (;;) {
    std::optional<LogItem> item;
    const auto wait = co_await items.receive_until(log_flush_deadline(batch, Clock::now(), r.timings), item);
    if (wait == ReceiveWait::Closed) {
      flush(r, batch, true);
      co_return;
    }
    if (wait == ReceiveWait::Deadline) {
      if (!batch.pending.empty()) flush(r, batch, false);
      if (out.closed()) co_return;
      continue;
    }
    if (!*item) {
      flush(r, batch, true, item->error());
      co_return;
    }
    batch.pending += **item;
    if (log_chunk_due(batch, Clock::now(), r.timings)) {
      flush(r, batch, false);
      if (out.closed()) co_return;
    }
  }
}

}  // namespace

bool log_chunk_due(const LogBatch& batch, Clock::time_point now, const LogStreamTimings& timings) {
  return batch.pending.size() >= timings.size_limit || now - batch.last_flush >= timings.flush_interval;
}

Clock::time_point log_flush_deadline(const LogBatch& batch, Clock::time_point now, const LogStreamTimings& timings) {
  return batch.pending.empty() ? now + timings.flush_interval : batch.last_flush + timings.flush_interval;
}

std::optional<LogChunk> take_log_chunk(LogBatch& batch, Clock::time_point now, bool last) {
  std::string bytes = std::move(batch.carry);
  bytes += batch.pending;
  batch.pending.clear();
  batch.carry.clear();
  batch.last_flush = now;
  if (!last) {
    const std::size_t cut = utf8_incomplete_tail(bytes);
    batch.carry = bytes.substr(bytes.size() - cut);
    bytes.resize(bytes.size() - cut);
    if (bytes.empty()) return std::nullopt;
  }
  return LogChunk{batch.next_seq++, utf8_lossy(bytes)};
}

void emit_log_chunk(const ModuleContext& ctx, std::string_view stream_id, const LogChunk& chunk, bool eof,
                    const std::optional<std::string>& error) {
  emit_log_chunk(ctx, stream_id, chunk, eof, error, 0, nullptr);
}

void emit_log_chunk(const ModuleContext& ctx, std::string_view stream_id, const LogChunk& chunk, bool eof,
                    const std::optional<std::string>& error, std::uint64_t dropped_bytes,
                    std::shared_ptr<const void> hold) {
  Json p = Json::object();
  p["nodeId"] = ctx.worker_id;
  p["streamId"] = stream_id;
  p["seq"] = chunk.seq;
  p["data"] = chunk.data;
  if (dropped_bytes != 0) p["droppedBytes"] = dropped_bytes;
  if (eof) p["eof"] = true;
  if (error) p["error"] = *error;
  WsMessage m = make_event(std::string(kLogChunkEvent), std::move(p));
  m.hold = std::move(hold);
  ctx.outbound.offer(std::move(m));
}

std::shared_ptr<OutboundByteBudget> all_log_streams_budget() {
  static const auto budget = std::make_shared<OutboundByteBudget>(kLogStreamsQueuedBytes);
  return budget;
}

void flush_log_batch(const ModuleContext& ctx, std::string_view stream_id, LogBatch& batch,
                     const std::shared_ptr<OutboundByteBudget>& stream_budget, bool last,
                     const std::optional<std::string>& error) {
  auto chunk = take_log_chunk(batch, Clock::now(), last);
  if (!chunk) return;
  auto hold = OutboundByteBudget::take(chunk->data.size(), {stream_budget, all_log_streams_budget()});
  if (!hold) {
    batch.dropped_bytes += chunk->data.size();
    if (!last) return;
    chunk->data.clear();
  }
  emit_log_chunk(ctx, stream_id, *chunk, last, error, std::exchange(batch.dropped_bytes, 0), std::move(hold));
}

awaitable<void> stream_container_logs(LogStreamRequest r) {
  OwnEntryRemoval removal{r.table, r.stream_id, r.token};
  // Never run inline in the start command, which holds the table's lock while it
  // spawns this task: the removal above takes that lock.
  co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
  if (!r.budget) r.budget = std::make_shared<OutboundByteBudget>(kLogStreamQueuedBytes);
  LogBatch batch;
  batch.last_flush = Clock::now();
  auto logs = co_await r.client->container_logs(r.container_id, true, std::to_string(r.tail));
  if (!logs) {
    flush(r, batch, true, logs.error());
    co_return;
  }
  auto [to_follower, items] = make_channel<LogItem>(1);
  TaskGroup reader;
  reader.spawn("log-stream-reader", forward_log_items(std::move(logs).value(), std::move(to_follower)));
  co_await with_task_group(reader, follow_output(r, batch, items));
}

awaitable<ModuleResult> log_stream_start_command(const DockerModule& module, const Json& payload,
                                                 const ModuleContext& ctx, LogStreamTimings timings) {
  auto client = module.docker_client();
  if (!client) co_return Err{std::move(client).error()};
  auto p = read_start_payload(payload);
  if (!p) co_return Err{std::move(p).error()};
  const auto& table = module.state().log_streams;
  TaskHandle replaced;
  {
    auto g = table->lock();
    if (g.poisoned()) co_return Err{ModuleError::failed("log-stream lock poisoned")};
    if (g->entries.size() >= workloads::kMaxLogStreams) co_return Err{ModuleError::failed("too many log streams")};
    LogStreamRequest request{*client, clone_module_context(ctx), p->container_id, p->stream_id, p->tail,
                             table,   g->next_token++,           timings};
    const std::uint64_t token = request.token;
    auto body = stream_container_logs(std::move(request));
    TaskHandle task = ctx.tasks ? ctx.tasks->spawn("log-stream", std::move(body)) : spawn("log-stream", std::move(body));
    if (!task.valid()) co_return Err{ModuleError::failed("the connection is closing")};
    auto& entry = g->entries[p->stream_id];
    replaced = std::move(entry.task);
    entry = workloads::LogStreamEntry{std::move(task), token};
  }
  // The earlier stream under this id would otherwise run on unstoppable, under
  // the same id with numbers of its own.
  if (replaced.valid()) co_await abort_and_join(replaced);
  Json reply = Json::object();
  reply["started"] = true;
  co_return ModuleResult(std::move(reply));
}

awaitable<ModuleResult> log_stream_stop_command(const DockerModule& module, const Json& payload) {
  auto stream_id = read_log_stream_stop_payload(payload);
  if (!stream_id) co_return Err{std::move(stream_id).error()};
  TaskHandle task;
  {
    auto g = module.state().log_streams->lock();
    if (!g.poisoned()) {
      auto it = g->entries.find(*stream_id);
      if (it != g->entries.end()) {
        task = std::move(it->second.task);
        g->entries.erase(it);
      }
    }
  }
  Json reply = Json::object();
  reply["stopped"] = task.valid();
  // Joined before the answer: once the controller reads it, no chunk follows.
  if (task.valid()) co_await abort_and_join(task);
  co_return ModuleResult(std::move(reply));
}

}  // namespace gpuz::modules::docker
