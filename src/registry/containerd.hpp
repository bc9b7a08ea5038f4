// A small read-only client of the local containerd, which holds the engine's images
// when the engine uses the containerd image store. It looks images up by name, asks
// for a content's size and streams a content's bytes, always in the engine's
// namespace "moby". It keeps no state: every use opens its own channel over the Unix
// socket and drops it when done.
//
// Every wait is bounded, so a containerd that accepts connections and never answers
// cannot hold a session preparation, a command or a gateway request for good: the
// channel has `ready` to become ready, a unary call `unary` in all, and a content
// stream `stream_step` for each of its steps (opening it included). An expired limit
// fails that call like any other failure. The gRPC calls themselves run on the
// blocking pool, never on a scheduler thread.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

// The engine's namespace in containerd; every call carries it.
inline constexpr std::string_view kContainerdNamespace = "moby";

struct ContainerdLimits {
  std::chrono::milliseconds ready{5000};
  std::chrono::milliseconds unary{10000};
  std::chrono::milliseconds stream_step{30000};
};

// The sockets to try, in order: "GPUZ_CONTAINERD_SOCKET" (when set, valid UTF-8 and
// not blank; used exactly as set), "/run/containerd/containerd.sock",
// "/run/docker/containerd/containerd.sock". Built afresh on every call, so a changed
// setting or a socket made later is seen by the next connection.
std::vector<std::string> containerd_socket_candidates();
// The same list for a given value of the setting.
std::vector<std::string> containerd_socket_candidates_for(const std::optional<std::string>& setting);

// One gRPC channel to containerd. Move-only; dropping it closes the channel.
class ContainerdChannel {
 public:
  struct State;
  explicit ContainerdChannel(std::shared_ptr<State> state);
  ContainerdChannel(ContainerdChannel&&) noexcept;
  ContainerdChannel& operator=(ContainerdChannel&&) noexcept;
  ContainerdChannel(const ContainerdChannel&) = delete;
  ContainerdChannel& operator=(const ContainerdChannel&) = delete;
  ~ContainerdChannel();

  // The socket this channel was opened on.
  const std::string& socket_path() const;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Opens a channel on the first candidate socket that exists and accepts a
// connection. Fails with "containerd socket not found" (no candidate exists),
// "containerd socket unavailable ({})" (each existing candidate's "{path}: {error}",
// joined by "; "), or "containerd service unavailable: {}" (a socket accepted but the
// channel did not become ready within the limit).
awaitable<Result<ContainerdChannel, std::string>> connect_containerd(ContainerdLimits limits = {});
// The same over the given candidates instead of the usual ones.
awaitable<Result<ContainerdChannel, std::string>> connect_containerd_at(std::vector<std::string> candidates,
                                                                        ContainerdLimits limits = {});

struct ContainerdImage {
  std::optional<std::string> target_digest;  // nothing: an image record without target
};

// The image record of `name` (repository, ":" and tag, as containerd stores it).
// Nothing when the answer holds no image. Errors are gRPC status texts ("NOT_FOUND:
// ...") or "containerd service unavailable: {}".
awaitable<Result<std::optional<ContainerdImage>, std::string>> get_image(ContainerdChannel& channel,
                                                                        std::string name);

// Lists every image of the namespace; only the success of the call counts.
awaitable<Result<void, std::string>> list_images(ContainerdChannel& channel);

// The size containerd reports for a content digest; nothing when the answer holds
// no info.
awaitable<Result<std::optional<std::int64_t>, std::string>> content_info(ContainerdChannel& channel,
                                                                        std::string digest);

// One step of a content stream: the next piece of the content, its end, or a status
// that failed it midway (its text in `status`).
struct ContentPiece {
  enum class Kind { Data, End, Status };
  Kind kind = Kind::End;
  std::string data;
  std::string status;
};

// A content being read from its start. Move-only; dropping it cancels the call. Once
// a step has given End or Status, every later step gives the same.
class ContentStream {
 public:
  struct State;
  explicit ContentStream(std::shared_ptr<State> state);
  ContentStream(ContentStream&&) noexcept;
  ContentStream& operator=(ContentStream&&) noexcept;
  ContentStream(const ContentStream&) = delete;
  ContentStream& operator=(const ContentStream&) = delete;
  ~ContentStream();

  awaitable<ContentPiece> next();

 private:
  void drop();
  std::shared_ptr<State> state_;
};

// Starts reading the whole content of `digest` (offset 0, size 0) on the channel and
// waits for its first answer, so that an unknown or refused content fails here with
// its status text rather than on the first step.
awaitable<Result<ContentStream, std::string>> open_content_read(ContainerdChannel& channel, std::string digest);

}  // namespace gpuz
