#include "registry/containerd.hpp"

#include "base/digest.hpp"
#include "workloads/docker_client.hpp"
#include "config.hpp"
#include "base/sync.hpp"
#include "support/co_test.hpp"
#include "support/standins/containerd_stand_in.hpp"
#include "support/process/process.hpp"
#include "support/process/services.hpp"

#include "registry/proto/content.grpc.pb.h"
#include "registry/proto/images.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace gpuz {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace content_v1 = containerd::services::content::v1;
namespace images_v1 = containerd::services::images::v1;

TEST(ContainerdSockets, TheSettingComesFirstUntrimmedAndTheFixedPathsAlwaysFollow) {
  struct Row {
    const char* value;  // nullptr: unset
    std::vector<std::string> expected;
  };
  const std::string run = "/run/containerd/containerd.sock";
  const std::string docker = "/run/docker/containerd/containerd.sock";
  // A blank value counts as unset, yet " /srv/c.sock" keeps its leading space, so blankness and
  // the path used are separate questions. A setting equal to a fixed path is listed twice, because
  // duplicates are not removed. The last value starts with byte 0xff, which cannot occur in UTF-8,
  // and is dropped.
  const Row rows[] = {
      {nullptr, {run, docker}},
      {"", {run, docker}},
      {" \t ", {run, docker}},
      {"/srv/c.sock", {"/srv/c.sock", run, docker}},
      {" /srv/c.sock", {" /srv/c.sock", run, docker}},
      {"/run/containerd/containerd.sock", {run, run, docker}},
      {"\xff/c.sock", {run, docker}},
  };
  for (const auto& r : rows) {
    // A null pointer can go neither into the trace text nor to setenv, so the unset row needs its
    // own text here and its own branch below. That branch also clears what an earlier row may have
    // left.
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    if (r.value) {
      ::setenv("GPUZ_CONTAINERD_SOCKET", r.value, 1);
    } else {
      ::unsetenv("GPUZ_CONTAINERD_SOCKET");
    }
    EXPECT_EQ(containerd_socket_candidates(), r.expected);
  }
  ::unsetenv("GPUZ_CONTAINERD_SOCKET");
}

// A Unix socket that exists: bound and then closed (connecting is refused), or
// listening without ever accepting (connections wait in the backlog unanswered).
int bound_socket(const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that does not fit sun_path, which is 108 bytes on Linux, so the test
  // directory has to stay short.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 16), 0);
    // The caller owns this descriptor. Connections are taken into the backlog only while it stays
    // open.
    return fd;
  }
  ::close(fd);
  // Closing the socket does not remove its file, so the path still exists and a connect is refused
  // instead of finding nothing.
  return -1;
}

CO_TEST(ContainerdConnect, SaysWhichSocketsWereMissingOrRefused) {
  const std::string dir = test::make_temp_dir();
  const std::string missing = dir + "/missing.sock";
  const std::string refused_a = dir + "/a.sock";
  const std::string refused_b = dir + "/b.sock";
  bound_socket(refused_a, false);
  bound_socket(refused_b, false);
  struct Row {
    std::vector<std::string> candidates;
    std::string expected;
  };
  // Missing paths show up in the message only when no candidate exists at all; otherwise just the
  // refusals are listed, in candidate order and joined by "; ". The leading space in the second
  // row makes a different, relative path, which therefore counts as missing although a.sock itself
  // exists.
  const Row rows[] = {
      {{}, "containerd socket not found"},
      {{missing, " " + refused_a}, "containerd socket not found"},
      {{missing, refused_a}, "containerd socket unavailable (" + refused_a + ": Connection refused)"},
      {{refused_a, missing, refused_b},
       "containerd socket unavailable (" + refused_a + ": Connection refused; " + refused_b + ": Connection refused)"},
  };
  for (const auto& r : rows) {
    auto channel = co_await connect_containerd_at(r.candidates);
    // The plain ASSERT macros leave with a return statement, which a coroutine may not contain,
    // hence the CO_ form. It also guards the next line, which needs a failed result to read an
    // error from.
    CO_ASSERT_TRUE(!channel);
    EXPECT_EQ(channel.error(), r.expected);
  }
  std::filesystem::remove_all(dir);
}

CO_TEST(ContainerdConnect, AServiceThatAcceptsButNeverAnswersIsUnavailableOnceTheLimitPasses) {
  const std::string dir = test::make_temp_dir();
  const std::string silent = dir + "/silent.sock";
  // The kernel completes the connection from the backlog without an accept, so connecting succeeds
  // and only the wait for readiness can fail. The descriptor is closed after the attempt, since
  // closing it earlier would turn this into a refusal.
  int fd = bound_socket(silent, true);
  ContainerdLimits limits;
  limits.ready = std::chrono::milliseconds(300);
  const std::vector<std::string> sockets = {silent};
  auto channel = co_await connect_containerd_at(sockets, limits);
  ::close(fd);
  CO_ASSERT_TRUE(!channel);
  EXPECT_THAT(channel.error(), StartsWith("containerd service unavailable: unix:" + silent + " not ready within 300 ms"));
  std::filesystem::remove_all(dir);
}

// Polls up to 1000 times with 10 ms between looks, so for about 10 seconds, and then evaluates the
// condition once more for the result. It blocks its thread instead of suspending, so the awaited
// change has to come from another thread.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

CO_TEST(ContainerdLimitsTest, EveryCallAndStreamStepEndsWhenContainerdStopsAnswering) {
  test::StalledContainerd server;
  ContainerdLimits limits;
  // The two limits are separate: unary bounds the single calls such as content_info and get_image,
  // stream_step bounds each wait inside next(). The ready limit keeps its default, so connecting
  // is not cut to 300 ms.
  limits.unary = std::chrono::milliseconds(300);
  limits.stream_step = std::chrono::milliseconds(300);
  const std::vector<std::string> sockets = {server.path()};
  auto channel = co_await connect_containerd_at(sockets, limits);
  CO_ASSERT_TRUE(channel.ok());

  auto info = co_await content_info(*channel, "sha256:" + std::string(64, 'a'));
  CO_ASSERT_TRUE(!info);
  EXPECT_THAT(info.error(), StartsWith("containerd did not answer within 300 ms (DEADLINE_EXCEEDED"));
  auto image = co_await get_image(*channel, "docker.io/acc/busy:1");
  CO_ASSERT_TRUE(!image);
  EXPECT_THAT(image.error(), StartsWith("containerd did not answer within 300 ms"));

  // The read carries the namespace, the digest as given, and neither offset nor size.
  auto stream = co_await open_content_read(*channel, "sha256:ABC");
  CO_ASSERT_TRUE(stream.ok());
  ContentPiece first = co_await stream->next();
  EXPECT_EQ(first.kind, ContentPiece::Kind::Data);
  EXPECT_EQ(first.data, "first piece");
  ContentPiece late = co_await stream->next();
  EXPECT_EQ(late.kind, ContentPiece::Kind::Status);
  EXPECT_EQ(late.status, "containerd sent nothing within 300 ms");
  // A stream that has failed stays failed: a further step gives a Status again and no data.
  ContentPiece again = co_await stream->next();
  EXPECT_EQ(again.kind, ContentPiece::Kind::Status);
  // Running into the limit must also cancel the call. The server learns of that at some later
  // moment, so the count is polled.
  EXPECT_TRUE(eventually([&] { return server.content.cancelled_reads.load() == 1; }));
  {
    std::lock_guard lk(server.content.m);
    EXPECT_EQ(server.content.namespaces, std::vector<std::string>{"moby"});
    // The request is compared as serialized bytes. Proto3 leaves fields with default values out of
    // the encoding, so a non-zero offset or size would add bytes and break the equality.
    content_v1::ReadContentRequest expected;
    expected.set_digest("sha256:ABC");
    EXPECT_EQ(server.content.reads, std::vector<std::string>{expected.SerializeAsString()});
  }
}

CO_TEST(ContainerdLimitsTest, ADroppedStreamCancelsItsCall) {
  test::StalledContainerd server;
  const std::vector<std::string> sockets = {server.path()};
  auto channel = co_await connect_containerd_at(sockets);
  CO_ASSERT_TRUE(channel.ok());
  {
    // The inner scope destroys the stream while the channel and the server live on, so the
    // cancelled read can only come from dropping the stream.
    auto stream = co_await open_content_read(*channel, "sha256:abc");
    CO_ASSERT_TRUE(stream.ok());
    ContentPiece first = co_await stream->next();
    EXPECT_EQ(first.kind, ContentPiece::Kind::Data);
    // Waiting for the second piece would take the whole step limit; the stream is
    // dropped instead, and containerd must see the call end.
  }
  EXPECT_TRUE(eventually([&] { return server.content.cancelled_reads.load() == 1; }));
}

// A request that ends while its blob waits on a containerd that stopped answering
// must not keep waiting for the step limit (here far beyond the test's own): the
// waiting step is cancelled with it, and so is the call.
CO_TEST(ContainerdLimitsTest, AStepWhoseCallerIsCancelledEndsWithoutWaitingForTheLimit) {
  using namespace asio::experimental::awaitable_operators;
  test::StalledContainerd server;
  ContainerdLimits limits;
  limits.stream_step = std::chrono::hours(1);
  const std::vector<std::string> sockets = {server.path()};
  auto channel = co_await connect_containerd_at(sockets, limits);
  CO_ASSERT_TRUE(channel.ok());
  auto stream = co_await open_content_read(*channel, "sha256:abc");
  CO_ASSERT_TRUE(stream.ok());
  ContentPiece first = co_await stream->next();
  EXPECT_EQ(first.kind, ContentPiece::Kind::Data);

  // The || operator finishes with the first side to complete and cancels the other. Index 1 is the
  // sleep, so after 200 ms the step was still waiting and got cancelled, instead of lasting for
  // the hour.
  auto raced = co_await (stream->next() || sleep_for(std::chrono::milliseconds(200)));
  EXPECT_EQ(raced.index(), 1u);
  EXPECT_TRUE(eventually([&] { return server.content.cancelled_reads.load() == 1; }));
  // The stream object outlives the race, and its next step reports the cancelled call as a Status.
  ContentPiece after = co_await stream->next();
  EXPECT_EQ(after.kind, ContentPiece::Kind::Status);
  EXPECT_THAT(after.status, StartsWith("CANCELLED"));
}

// The step limit bounds a wait for containerd, never the time the caller takes
// over the pieces it has: a client that takes its time over each piece still gets
// the whole content, in order, with its end.
CO_TEST(ContainerdLimitsTest, ASlowCallerIsNotTakenForASilentContainerd) {
  std::vector<std::string> sent;
  // Each piece has its own number, length and fill letter, from 1000 times 'a' in piece 0 to 1011
  // times 'l' in piece 11, so a lost, swapped or merged piece shows in the comparison.
  for (int i = 0; i < 12; ++i) sent.push_back(fmt::format("piece {} ", i) + std::string(1000 + i, static_cast<char>('a' + i)));
  test::ListedContent listed(sent);
  test::StalledContainerd server(listed);
  ContainerdLimits limits;
  limits.stream_step = std::chrono::milliseconds(200);
  const std::vector<std::string> sockets = {server.path()};
  auto channel = co_await connect_containerd_at(sockets, limits);
  CO_ASSERT_TRUE(channel.ok());
  auto stream = co_await open_content_read(*channel, "sha256:abc");
  CO_ASSERT_TRUE(stream.ok());
  std::vector<std::string> got;
  ContentPiece piece;
  // Twenty turns leave room for the twelve pieces and the end, and keep a stream that never ends
  // from looping forever.
  for (int i = 0; i < 20; ++i) {
    piece = co_await stream->next();
    if (piece.kind != ContentPiece::Kind::Data) break;
    got.push_back(piece.data);
    // The first three pauses are twice the 200 ms step limit, so a limit that kept running between
    // calls to next() would expire here. The other nine are short, which keeps all pauses together
    // near 1.3 seconds.
    const auto pause = std::chrono::milliseconds(i < 3 ? 400 : 10);
    co_await sleep_for(pause);
  }
  EXPECT_EQ(piece.kind, ContentPiece::Kind::End) << piece.status;
  EXPECT_EQ(got, sent);
  // The end is lasting too: asking once more gives End again, not an error or a wait.
  ContentPiece again = co_await stream->next();
  EXPECT_EQ(again.kind, ContentPiece::Kind::End);
}

// The real containerd of the test run, with the test image imported into "moby".
struct RealContainerd {
  test::TestService svc = test::test_service("containerd");
};

// Joins a stream's pieces into one string. The counters are added to and raised, not reset, so the
// caller must set them first, and failure is written only when something goes wrong. After a
// failure midway the bytes read so far are still returned, so check failure before using them. The
// channel and digest are held by reference across suspensions and must outlive the await.
awaitable<std::string> read_whole(ContainerdChannel& channel, const std::string& digest, std::size_t* pieces,
                                  std::size_t* largest, std::string* failure) {
  auto stream = co_await open_content_read(channel, digest);
  if (!stream) {
    *failure = stream.error();
    co_return std::string();
  }
  std::string all;
  // The bound turns a stream without an end into a failure text instead of a hang.
  for (int i = 0; i < 100000; ++i) {
    ContentPiece piece = co_await stream->next();
    if (piece.kind == ContentPiece::Kind::End) co_return all;
    if (piece.kind == ContentPiece::Kind::Status) {
      *failure = piece.status;
      co_return all;
    }
    ++*pieces;
    *largest = std::max(*largest, piece.data.size());
    all += piece.data;
  }
  *failure = "stream did not end";
  co_return all;
}

// finish_hex is joined to the "sha256:" prefix so that the result compares directly with the
// digests containerd uses.
std::string sha256_digest(std::string_view bytes) {
  Digest d;
  d.update(bytes);
  return "sha256:" + d.finish_hex();
}

CO_TEST(ContainerdService, ReadsTheImportedImageFromTheEngineNamespace) {
  RealContainerd real;
  CO_ASSERT_TRUE(real.svc.ok());
  const std::string socket = real.svc.get("CONTAINERD_SOCKET");
  const std::string image_digest = real.svc.get("CONTAINERD_IMAGE_DIGEST");
  ::setenv("GPUZ_CONTAINERD_SOCKET", socket.c_str(), 1);
  auto channel = co_await connect_containerd();
  ::unsetenv("GPUZ_CONTAINERD_SOCKET");
  CO_ASSERT_TRUE(channel.ok());
  // The setting comes before the fixed paths, so this shows that the connection went to the test's
  // containerd and not to one installed on the machine.
  EXPECT_EQ(channel->socket_path(), socket);

  auto listed = co_await list_images(*channel);
  EXPECT_TRUE(listed.ok()) << (listed ? "" : listed.error());
  auto image = co_await get_image(*channel, real.svc.get("CONTAINERD_IMAGE"));
  CO_ASSERT_TRUE(image.ok());
  // The answer has two layers: the call may fail, and one that succeeds may still hold no value.
  // Both are checked before the double dereference below.
  CO_ASSERT_TRUE(image->has_value());
  EXPECT_EQ((*image)->target_digest, std::optional<std::string>(image_digest));
  // A name containerd does not know comes back as an error that starts with the gRPC status name,
  // not as an empty value.
  auto unknown = co_await get_image(*channel, "docker.io/acc/busy:none");
  CO_ASSERT_TRUE(!unknown);
  EXPECT_THAT(unknown.error(), StartsWith("NOT_FOUND: "));

  // The manifest: its bytes hash to its digest and their length is the size given.
  std::size_t pieces = 0, largest = 0;
  std::string failure;
  const std::string manifest = co_await read_whole(*channel, image_digest, &pieces, &largest, &failure);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(sha256_digest(manifest), image_digest);
  auto size = co_await content_info(*channel, image_digest);
  CO_ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, std::optional<std::int64_t>(static_cast<std::int64_t>(manifest.size())));

  // The largest layer comes in pieces of at most 1 MiB, whole and in order.
  auto record = parse_engine_answer(manifest);
  CO_ASSERT_TRUE(record.has_value());
  std::string layer_digest;
  // Starting below zero lets even an empty layer be chosen, so layer_digest is filled whenever the
  // manifest lists a layer.
  std::int64_t layer_size = -1;
  for (const auto& layer : (*record)["layers"]) {
    if (layer["size"].get<std::int64_t>() > layer_size) {
      layer_size = layer["size"].get<std::int64_t>();
      layer_digest = layer["digest"].get<std::string>();
    }
  }
  // A layer above 1 MiB cannot fit into one piece, which is what makes the check for more than one
  // piece below meaningful.
  CO_ASSERT_TRUE(layer_size > 1048576);
  // read_whole adds to these counters, so the manifest's figures have to be cleared first.
  pieces = largest = 0;
  const std::string layer = co_await read_whole(*channel, layer_digest, &pieces, &largest, &failure);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(static_cast<std::int64_t>(layer.size()), layer_size);
  EXPECT_EQ(sha256_digest(layer), layer_digest);
  EXPECT_GT(pieces, 1u);
  EXPECT_LE(largest, 1048576u);

  // A stream dropped after its first piece leaves the channel usable.
  {
    auto stream = co_await open_content_read(*channel, layer_digest);
    CO_ASSERT_TRUE(stream.ok());
    ContentPiece first = co_await stream->next();
    EXPECT_EQ(first.kind, ContentPiece::Kind::Data);
  }
  auto again = co_await content_info(*channel, layer_digest);
  EXPECT_TRUE(again.ok());
}

CO_TEST(ContainerdService, UnknownAndMalformedContentFailWhenTheStreamOpens) {
  RealContainerd real;
  CO_ASSERT_TRUE(real.svc.ok());
  const std::vector<std::string> sockets = {real.svc.get("CONTAINERD_SOCKET")};
  auto channel = co_await connect_containerd_at(sockets);
  CO_ASSERT_TRUE(channel.ok());
  const std::string unknown = "sha256:" + std::string(64, '0');
  auto info = co_await content_info(*channel, unknown);
  CO_ASSERT_TRUE(!info);
  EXPECT_THAT(info.error(), StartsWith("NOT_FOUND: "));
  // The digest is well formed but has no content, and the error already arrives from
  // open_content_read. A caller thus learns of missing content before it has handled a first
  // piece.
  auto missing = co_await open_content_read(*channel, unknown);
  CO_ASSERT_TRUE(!missing);
  EXPECT_THAT(missing.error(), StartsWith("NOT_FOUND: "));
  std::string upper = real.svc.get("CONTAINERD_IMAGE_DIGEST");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-casing changed the algorithm name as well. Putting back its seven characters leaves only
  // the hex part in upper case, so that part alone is what containerd rejects.
  upper.replace(0, 7, "sha256:");
  auto malformed = co_await open_content_read(*channel, upper);
  CO_ASSERT_TRUE(!malformed);
  EXPECT_THAT(malformed.error(), StartsWith("INVALID_ARGUMENT: "));
}

}  // namespace
}  // namespace gpuz
