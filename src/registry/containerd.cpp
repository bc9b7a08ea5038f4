// The containerd client over gRPC's synchronous API. Each unary call runs as one job
// of the blocking pool, and a content stream's reading as one job for the whole
// stream, so no scheduler thread ever waits on containerd. Unary calls carry a gRPC
// deadline; a content stream cannot (a deadline bounds the whole call, and a large
// layer may take minutes), so each wait for its next piece is bounded instead, and
// the call is cancelled when that bound passes.
#include "registry/containerd.hpp"

#include "base/sync.hpp"
#include "config.hpp"

#include "registry/proto/content.grpc.pb.h"
#include "registry/proto/images.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

namespace gpuz {

namespace images_v1 = containerd::services::images::v1;
namespace content_v1 = containerd::services::content::v1;

struct ContainerdChannel::State {
  std::string path;
  ContainerdLimits limits;
  std::shared_ptr<grpc::Channel> channel;
};

namespace {

constexpr std::string_view kContainerdRunSocket = "/run/containerd/containerd.sock";
constexpr std::string_view kContainerdDockerSocket = "/run/docker/containerd/containerd.sock";

std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

std::string_view status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

std::string status_text(const grpc::Status& status) {
  return fmt::format("{}: {}", status_code_name(status.error_code()), status.error_message());
}

// A unary call's failure: its status, said plainly when our own deadline ended it.
std::string unary_failure(const grpc::Status& status, std::chrono::milliseconds limit) {
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    return fmt::format("containerd did not answer within {} ({})", describe_limit(limit), status_text(status));
  }
  return status_text(status);
}

std::string_view channel_state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "idle";
    case GRPC_CHANNEL_CONNECTING: return "connecting";
    case GRPC_CHANNEL_READY: return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "transient failure";
    case GRPC_CHANNEL_SHUTDOWN: return "shut down";
  }
  return "unknown";
}

std::chrono::system_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  return std::chrono::system_clock::now() + limit;
}

// Blocks (on the pool) until the channel can carry a call, at most the readiness
// limit; the failure text when it cannot.
std::optional<std::string> wait_until_ready(const ContainerdChannel::State& s) {
  if (s.channel->WaitForConnected(deadline_after(s.limits.ready))) return std::nullopt;
  return fmt::format("containerd service unavailable: unix:{} not ready within {} (channel {})", s.path,
                     describe_limit(s.limits.ready), channel_state_name(s.channel->GetState(false)));
}

void add_namespace(grpc::ClientContext& ctx) {
  ctx.AddMetadata("containerd-namespace", std::string(kContainerdNamespace));
}

// A fresh channel of its own: without the local pool, channels to the same socket
// would share one connection process-wide, and dropping a channel would not close it.
// A content read streams a whole layer in 1 MiB messages over a local socket: each
// stream may have 4 MiB on the way from the start (a fixed window, not one grown
// by probing from 64 KiB), and containerd may send them in frames as large as HTTP/2
// allows, so that the read never waits on a window update in between.
std::shared_ptr<grpc::Channel> make_channel(const std::string& path) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 4 << 20);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, (1 << 24) - 1);
  return grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args);
}

// One unary call as a pool job: readiness, then the call under the unary limit.
template <class Response, class Call>
awaitable<Result<Response, std::string>> unary_call(ContainerdChannel& channel, Call call) {
  auto s = channel.state();
  auto job = [s, call = std::move(call)]() -> Result<Response, std::string> {
    if (auto unready = wait_until_ready(*s)) return Err{std::move(*unready)};
    grpc::ClientContext ctx;
    add_namespace(ctx);
    ctx.set_deadline(deadline_after(s->limits.unary));
    Response response;
    grpc::Status status = call(s->channel, ctx, response);
    if (!status.ok()) return Err{unary_failure(status, s->limits.unary)};
    return response;
  };
  co_return co_await blocking(std::move(job));
}

}  // namespace

std::vector<std::string> containerd_socket_candidates_for(const std::optional<std::string>& setting) {
  std::vector<std::string> out;
  if (setting) out.push_back(*setting);
  out.emplace_back(kContainerdRunSocket);
  out.emplace_back(kContainerdDockerSocket);
  return out;
}

std::vector<std::string> containerd_socket_candidates() {
  return containerd_socket_candidates_for(containerd_socket_setting());
}

ContainerdChannel::ContainerdChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
ContainerdChannel::ContainerdChannel(ContainerdChannel&&) noexcept = default;
ContainerdChannel& ContainerdChannel::operator=(ContainerdChannel&&) noexcept = default;
ContainerdChannel::~ContainerdChannel() = default;

const std::string& ContainerdChannel::socket_path() const { return state_->path; }

awaitable<Result<ContainerdChannel, std::string>> connect_containerd(ContainerdLimits limits) {
  co_return co_await connect_containerd_at(containerd_socket_candidates(), limits);
}

awaitable<Result<ContainerdChannel, std::string>> connect_containerd_at(std::vector<std::string> candidates,
                                                                        ContainerdLimits limits) {
  std::vector<std::string> failures;
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // A plain connect first: it fails at once where gRPC's own connector would retry
    // a refused socket silently until its deadline.
    std::string refused;
    try {
      // Close-on-exec from the start: no helper the worker runs meanwhile inherits it.
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) throw std::system_error(errno, std::system_category());
      asio::local::stream_protocol::socket probe(co_await asio::this_coro::executor);
      probe.assign(asio::local::stream_protocol(), fd);
      auto [ec] = co_await probe.async_connect(asio::local::stream_protocol::endpoint(path),
                                               asio::as_tuple(use_awaitable));
      if (ec) refused = ec.message();
    } catch (const std::exception& e) {
      refused = e.what();  // no socket to be had, or a path too long for a Unix socket address
    }
    if (!refused.empty()) {
      failures.push_back(fmt::format("{}: {}", path, refused));
      continue;
    }
    auto state = std::make_shared<ContainerdChannel::State>();
    state->path = path;
    state->limits = limits;
    state->channel = make_channel(path);
    auto ready_job = [state] { return wait_until_ready(*state); };
    if (auto unready = co_await blocking(std::move(ready_job))) co_return Err{std::move(*unready)};
    co_return ContainerdChannel(std::move(state));
  }
  if (failures.empty()) co_return Err{std::string("containerd socket not found")};
  co_return Err{fmt::format("containerd socket unavailable ({})", fmt::join(failures, "; "))};
}

awaitable<Result<std::optional<ContainerdImage>, std::string>> get_image(ContainerdChannel& channel,
                                                                        std::string name) {
  images_v1::GetImageRequest request;
  request.set_name(std::move(name));
  auto call = [request](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& ctx, images_v1::GetImageResponse& response) {
    return images_v1::Images::NewStub(ch)
        ->Get(&ctx, request, &response);
  };
  auto r = co_await unary_call<images_v1::GetImageResponse>(channel, std::move(call));
  if (!r) co_return Err{std::move(r).error()};
  if (!r->has_image()) co_return std::optional<ContainerdImage>();
  ContainerdImage image;
  if (r->image().has_target()) image.target_digest = r->image().target().digest();
  co_return std::optional<ContainerdImage>(std::move(image));
}

awaitable<Result<void, std::string>> list_images(ContainerdChannel& channel) {
  auto call = [](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& ctx, images_v1::ListImagesResponse& response) {
    images_v1::ListImagesRequest request;
    return images_v1::Images::NewStub(ch)
        ->List(&ctx, request, &response);
  };
  auto r = co_await unary_call<images_v1::ListImagesResponse>(channel, std::move(call));
  if (!r) co_return Err{std::move(r).error()};
  co_return Result<void, std::string>();
}

awaitable<Result<std::optional<std::int64_t>, std::string>> content_info(ContainerdChannel& channel,
                                                                        std::string digest) {
  content_v1::InfoRequest request;
  request.set_digest(std::move(digest));
  auto call = [request](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& ctx, content_v1::InfoResponse& response) {
    return content_v1::Content::NewStub(ch)
        ->Info(&ctx, request, &response);
  };
  auto r = co_await unary_call<content_v1::InfoResponse>(channel, std::move(call));
  if (!r) co_return Err{std::move(r).error()};
  if (!r->has_info()) co_return std::optional<std::int64_t>();
  co_return std::optional<std::int64_t>(r->info().size());
}

// A content read in progress. Once its first piece is taken, one pool job (the
// reader) reads the call to its end into a small queue of pieces, so containerd
// keeps sending while the caller writes what it already has; the caller takes
// pieces from the queue. The queue holds at most `kContentReadAhead` pieces: the
// reader waits for room rather than holding a whole layer in memory for a slow
// client. The reader keeps one thread of the blocking pool while the stream lasts.
struct ContentStream::State {
  std::shared_ptr<ContainerdChannel::State> channel;  // outlives the call below
  std::unique_ptr<content_v1::Content::Stub> stub;
  grpc::ClientContext ctx;  // TryCancel may come from any thread
  // Used by the opening job, then by the reader alone.
  std::unique_ptr<grpc::ClientReader<content_v1::ReadContentResponse>> reader;
  std::optional<std::string> first;  // the first piece, read when the stream opened; the caller's

  std::mutex m;  // guards what follows
  std::deque<std::string> pieces;
  std::optional<ContentPiece> outcome;  // the end or the status that ended the stream; set once
  bool reading = false;                 // the reader job was started
  bool finished = false;                // the call is complete (Finish was called, or never started)
  bool stop = false;                    // the caller gave up: no more pieces are wanted
  std::condition_variable room;         // the reader waits here for room in the queue
  detail::WaitList arrivals;            // the caller waits here for a piece or the end

  // The call's outcome once Read has said there is no more; blocking.
  ContentPiece finish_call() {
    grpc::Status status = reader->Finish();
    if (status.ok()) return {ContentPiece::Kind::End, {}, {}};
    return {ContentPiece::Kind::Status, {}, status_text(status)};
  }

  // The first answer of the call, blocking: its first piece, or how it ended.
  void read_first() {
    content_v1::ReadContentResponse message;
    if (reader->Read(&message)) {
      first = std::move(*message.mutable_data());
      return;
    }
    ContentPiece end = finish_call();
    std::lock_guard lk(m);
    finished = true;
    outcome = std::move(end);
  }

  // Ends the call after a cancel (Read gives up at once then), so that the reader
  // is destroyed only once the call is complete; blocking.
  void drain() {
    content_v1::ReadContentResponse message;
    while (reader->Read(&message)) {
    }
    (void)reader->Finish();
  }

  // The reader job: every later piece into the queue, then the call's outcome.
  void read_rest() {
    content_v1::ReadContentResponse message;
    bool dropped = false;
    while (reader->Read(&message)) {
      std::unique_lock lk(m);
      room.wait(lk, [this] { return stop || pieces.size() < kContentReadAhead; });
      if (stop) {
        dropped = true;
        break;
      }
      pieces.push_back(std::move(*message.mutable_data()));
      arrivals.wake_all();
    }
    // A stopped read never ends as complete, whatever the call says: pieces were
    // left out.
    ContentPiece end{ContentPiece::Kind::Status, {}, "CANCELLED: the content read was abandoned"};
    if (dropped) {
      drain();
    } else {
      end = finish_call();
    }
    std::lock_guard lk(m);
    finished = true;
    if (!outcome) outcome = std::move(end);
    arrivals.wake_all();
  }

  // Ends the stream early with `piece` unless it has already ended: whatever is
  // queued is dropped, the reader stops, and the call is cancelled. With `m` held.
  void end_early(ContentPiece piece) {
    if (!outcome) outcome = std::move(piece);
    pieces.clear();
    stop = true;
    room.notify_all();
    if (!finished) ctx.TryCancel();
  }

  static constexpr std::size_t kContentReadAhead = 4;
};

namespace {

// One blocking step of a stream that runs to its end on the pool: the reader
// (`read_rest`: it ends when the call does, at its end, on a status, or soon after
// the stream is dropped or cancelled), or the drain of a dropped stream whose reader
// never started (`drain`: its call was cancelled, so this takes no longer than the
// stream needs to notice).
struct StreamJob final : detail::BlockingJob {
  StreamJob(std::shared_ptr<ContentStream::State> s, void (ContentStream::State::*f)())
      : state(std::move(s)), step(f) {}
  void run() override {
    (state.get()->*step)();
    state.reset();
  }
  std::shared_ptr<ContentStream::State> state;
  void (ContentStream::State::*step)();
};

// Cancels the call when the step limit passes (and says so in `late`); otherwise
// waits until the step is done (which cancels this wait), so the step's own result
// always decides. When the caller is cancelled first (its request has ended), the
// call is cancelled too: the step then ends at once rather than on a containerd
// that may never answer.
awaitable<void> cancel_when_late(std::shared_ptr<ContentStream::State> s,
                                 std::shared_ptr<const std::atomic<bool>> step_done,
                                 std::shared_ptr<std::atomic<bool>> late) {
  asio::steady_timer timer(co_await asio::this_coro::executor, s->channel->limits.stream_step);
  auto [cut] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
  if (cut) {
    if (!step_done->load()) s->ctx.TryCancel();
    co_return;
  }
  late->store(true);
  s->ctx.TryCancel();
  timer.expires_at(asio::steady_timer::time_point::max());
  (void)co_await timer.async_wait(asio::as_tuple(use_awaitable));
}

// Runs the blocking opening of a stream under the step limit. An opening cut short
// by the caller's cancellation ends as one.
awaitable<Result<void, std::string>> watched_open(std::shared_ptr<ContentStream::State> s,
                                                  std::function<Result<void, std::string>()> fn) {
  using namespace asio::experimental::awaitable_operators;
  auto step_done = std::make_shared<std::atomic<bool>>(false);
  auto late = std::make_shared<std::atomic<bool>>(false);
  auto step = [fn = std::move(fn), step_done]() mutable {
    auto result = fn();
    step_done->store(true);
    return result;
  };
  auto r = co_await (blocking(std::move(step)) || cancel_when_late(s, step_done, late));
  if (r.index() != 0) throw boost::system::system_error(asio::error::operation_aborted);
  auto opened = std::move(std::get<0>(r));
  if (!opened && late->load())
    co_return Err{fmt::format("containerd sent nothing within {}", describe_limit(s->channel->limits.stream_step))};
  co_return opened;
}

}  // namespace

ContentStream::ContentStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
ContentStream::ContentStream(ContentStream&&) noexcept = default;
ContentStream& ContentStream::operator=(ContentStream&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}
ContentStream::~ContentStream() { drop(); }

void ContentStream::drop() {
  if (!state_) return;
  auto s = std::move(state_);
  bool drain = false;
  {
    std::lock_guard lk(s->m);
    s->end_early(ContentPiece{ContentPiece::Kind::Status, {}, "content stream already dropped"});
    // A running reader finishes the call itself once it sees `stop`.
    drain = !s->finished && !s->reading;
    if (drain) s->finished = true;
  }
  if (drain) detail::submit_blocking(std::make_unique<StreamJob>(std::move(s), &ContentStream::State::drain));
}

awaitable<ContentPiece> ContentStream::next() {
  auto s = state_;
  if (!s) co_return ContentPiece{ContentPiece::Kind::Status, {}, "content stream already dropped"};
  if (s->first) {
    ContentPiece piece{ContentPiece::Kind::Data, std::move(*s->first), {}};
    s->first.reset();
    // The rest is read from now on, while the caller handles this piece.
    std::lock_guard lk(s->m);
    if (!s->finished && !s->reading && !s->stop) {
      s->reading = true;
      detail::submit_blocking(std::make_unique<StreamJob>(s, &ContentStream::State::read_rest));
    }
    co_return piece;
  }
  // Only a wait for containerd counts against the step limit; a full queue waits
  // on the caller, never on containerd.
  const auto deadline = Clock::now() + s->channel->limits.stream_step;
  std::unique_lock lk(s->m);
  for (;;) {
    if (!s->pieces.empty()) {
      ContentPiece piece{ContentPiece::Kind::Data, std::move(s->pieces.front()), {}};
      s->pieces.pop_front();
      s->room.notify_one();
      co_return piece;
    }
    if (s->outcome) co_return *s->outcome;
    bool arrived = false;
    try {
      arrived = co_await detail::wait_unlocked(lk, s->arrivals, deadline);
    } catch (...) {
      // The caller is gone: the call ends now rather than on a containerd that may
      // never answer, and the stream with it.
      s->end_early(ContentPiece{ContentPiece::Kind::Status, {}, "CANCELLED: the content read was abandoned"});
      throw;
    }
    if (!arrived && s->pieces.empty() && !s->outcome) {
      s->end_early(ContentPiece{ContentPiece::Kind::Status, {},
                                fmt::format("containerd sent nothing within {}",
                                            describe_limit(s->channel->limits.stream_step))});
    }
  }
}

awaitable<Result<ContentStream, std::string>> open_content_read(ContainerdChannel& channel, std::string digest) {
  auto s = std::make_shared<ContentStream::State>();
  s->channel = channel.state();
  s->stub = content_v1::Content::NewStub(s->channel->channel);
  add_namespace(s->ctx);
  // Offset and size stay 0: the whole content from its start.
  content_v1::ReadContentRequest request;
  request.set_digest(std::move(digest));
  std::function<Result<void, std::string>()> job = [s, request]() -> Result<void, std::string> {
    if (auto unready = wait_until_ready(*s->channel)) {
      std::lock_guard lk(s->m);
      s->finished = true;  // no call was started
      return Err{std::move(*unready)};
    }
    s->reader = s->stub->Read(&s->ctx, request);
    s->read_first();
    std::lock_guard lk(s->m);
    if (s->outcome && s->outcome->kind == ContentPiece::Kind::Status) return Err{s->outcome->status};
    return {};
  };
  auto opened = co_await watched_open(s, std::move(job));
  if (!opened) co_return Err{std::move(opened).error()};
  co_return ContentStream(std::move(s));
}

}  // namespace gpuz
