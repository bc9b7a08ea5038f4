// The containerd client over gRPC's synchronous API. Each call runs as one job of the
// blocking pool (a content stream: one job per step), so no scheduler thread ever
// waits on containerd. Unary calls carry a gRPC deadline; a content stream cannot
// (a deadline bounds the whole call, and a large layer may take minutes), so each of
// its steps is watched by a timer that cancels the call when it passes.
#include "registry/containerd.hpp"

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
std::shared_ptr<grpc::Channel> make_channel(const std::string& path) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args);
}

// One unary call as a pool job: readiness, then the call under the unary limit.
template <class Response, class Call>
awaitable<Result<Response, std::string>> unary_call(ContainerdChannel& channel, Call call) {
  auto s = channel.state();
  auto job = [s, call = std::move(call)]() -> Result<Response, std::string> {
    if (auto unready = wait_until_ready(*s)) return Err(std::move(*unready));
    grpc::ClientContext ctx;
    add_namespace(ctx);
    ctx.set_deadline(deadline_after(s->limits.unary));
    Response response;
    grpc::Status status = call(s->channel, ctx, response);
    if (!status.ok()) return Err(unary_failure(status, s->limits.unary));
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
    if (auto unready = co_await blocking(std::move(ready_job))) co_return Err(std::move(*unready));
    co_return ContainerdChannel(std::move(state));
  }
  if (failures.empty()) co_return Err(std::string("containerd socket not found"));
  co_return Err(fmt::format("containerd socket unavailable ({})", fmt::join(failures, "; ")));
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
  if (!r) co_return Err(std::move(r).error());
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
  if (!r) co_return Err(std::move(r).error());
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
  if (!r) co_return Err(std::move(r).error());
  if (!r->has_info()) co_return std::optional<std::int64_t>();
  co_return std::optional<std::int64_t>(r->info().size());
}

// A content read in progress. The members are touched by one pool job at a time (the
// steps follow each other), except the context, whose TryCancel any thread may call.
struct ContentStream::State {
  std::shared_ptr<ContainerdChannel::State> channel;  // outlives the call below
  std::unique_ptr<content_v1::Content::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<content_v1::ReadContentResponse>> reader;
  std::optional<std::string> first;  // the first piece, read when the stream opened
  bool finished = false;             // Finish has been called; `outcome` holds the last step
  ContentPiece outcome;
  std::atomic<bool> timed_out{false};

  // The next step, blocking; after the end or a status every step repeats it.
  ContentPiece step() {
    if (first) {
      ContentPiece piece{ContentPiece::Kind::Data, std::move(*first), {}};
      first.reset();
      return piece;
    }
    if (finished) return outcome;
    content_v1::ReadContentResponse message;
    if (reader->Read(&message)) {
      return ContentPiece{ContentPiece::Kind::Data, std::move(*message.mutable_data()), {}};
    }
    grpc::Status status = reader->Finish();
    finished = true;
    if (timed_out.load()) {
      outcome = {ContentPiece::Kind::Status, {},
                 fmt::format("containerd sent nothing within {}", describe_limit(channel->limits.stream_step))};
    } else if (status.ok()) {
      outcome = {ContentPiece::Kind::End, {}, {}};
    } else {
      outcome = {ContentPiece::Kind::Status, {}, status_text(status)};
    }
    return outcome;
  }

  // Ends an unfinished call after a cancel, so that the reader is destroyed only once
  // the call is complete.
  void drain() {
    if (finished || !reader) return;
    content_v1::ReadContentResponse message;
    while (reader->Read(&message)) {
    }
    (void)reader->Finish();
    finished = true;
  }
};

namespace {

// Cancels the call when the step limit passes; otherwise waits until the step is done
// (which cancels this wait), so the step's own result always decides. When the
// caller is cancelled first (its request has ended), the call is cancelled too: the
// step then ends at once rather than on a containerd that may never answer.
awaitable<void> cancel_when_late(std::shared_ptr<ContentStream::State> s,
                                 std::shared_ptr<const std::atomic<bool>> step_done) {
  asio::steady_timer timer(co_await asio::this_coro::executor, s->channel->limits.stream_step);
  auto [late] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
  if (late) {
    if (!step_done->load()) s->ctx.TryCancel();
    co_return;
  }
  s->timed_out = true;
  s->ctx.TryCancel();
  timer.expires_at(asio::steady_timer::time_point::max());
  (void)co_await timer.async_wait(asio::as_tuple(use_awaitable));
}

// Runs one blocking step of the stream under the step limit. A step cut short by the
// caller's cancellation ends as a cancellation.
template <class T, class F>
awaitable<T> watched_step(std::shared_ptr<ContentStream::State> s, F fn) {
  using namespace asio::experimental::awaitable_operators;
  auto step_done = std::make_shared<std::atomic<bool>>(false);
  auto step = [fn = std::move(fn), step_done]() mutable {
    T result = fn();
    step_done->store(true);
    return result;
  };
  auto r = co_await (blocking(std::move(step)) || cancel_when_late(s, step_done));
  if (r.index() != 0) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(std::get<0>(r));
}

// Drains a dropped, unfinished stream on the blocking pool; its call was cancelled, so
// this takes no longer than the stream needs to notice.
struct DrainDroppedStream final : detail::BlockingJob {
  explicit DrainDroppedStream(std::shared_ptr<ContentStream::State> s) : state(std::move(s)) {}
  void run() override {
    state->drain();
    state.reset();
  }
  std::shared_ptr<ContentStream::State> state;
};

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
  if (s->finished || !s->reader) return;
  s->ctx.TryCancel();
  detail::submit_blocking(std::make_unique<DrainDroppedStream>(std::move(s)));
}

awaitable<ContentPiece> ContentStream::next() {
  auto s = state_;
  if (!s) co_return ContentPiece{ContentPiece::Kind::Status, {}, "content stream already dropped"};
  if (s->first || s->finished) co_return s->step();
  auto job = [s] { return s->step(); };
  co_return co_await watched_step<ContentPiece>(s, std::move(job));
}

awaitable<Result<ContentStream, std::string>> open_content_read(ContainerdChannel& channel, std::string digest) {
  auto s = std::make_shared<ContentStream::State>();
  s->channel = channel.state();
  s->stub = content_v1::Content::NewStub(s->channel->channel);
  add_namespace(s->ctx);
  // Offset and size stay 0: the whole content from its start.
  content_v1::ReadContentRequest request;
  request.set_digest(std::move(digest));
  auto job = [s, request]() -> Result<void, std::string> {
    if (auto unready = wait_until_ready(*s->channel)) {
      s->finished = true;  // no call was started
      return Err(std::move(*unready));
    }
    s->reader = s->stub->Read(&s->ctx, request);
    ContentPiece piece = s->step();
    if (piece.kind == ContentPiece::Kind::Status) return Err(std::move(piece.status));
    if (piece.kind == ContentPiece::Kind::Data) s->first = std::move(piece.data);
    return {};
  };
  auto opened = co_await watched_step<Result<void, std::string>>(s, std::move(job));
  if (!opened) co_return Err(std::move(opened).error());
  co_return ContentStream(std::move(s));
}

}  // namespace gpuz
