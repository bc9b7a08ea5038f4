// "cmd:docker_logs" and "cmd:docker_wait_exit" through the client double: the
// 2 MiB cap and its note, the payload checks, and the wait's loop on a clock the
// test moves by hand.
#include "modules/docker/logs.hpp"

#include "modules/docker.hpp"
#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/modules/module_fixture.hpp"

#include <gtest/gtest.h>

namespace gpuz::modules::docker {
namespace {

using namespace std::chrono_literals;
using test::FakeDockerClient;
using Item = Result<std::string, std::string>;

// Held as a `std::string` so that the expected texts below can be joined to it with `+`.
const std::string kNote(kLogTruncationNote);

// Each case scripts the frames, opens the fake's stream and reads it under a cap of 8 bytes.
// Filling the cap exactly, as "abcd" and "efgh" do, adds no note, and neither does an empty frame
// after it. "abcde" and "fghij" make 10 bytes, so the first 8 are kept and the note follows. The
// note lies outside the cap: such a result is 8 + 46 = 54 bytes long.
TEST(CappedLogs, AtMostTheCapThenTheNoteOnlyWhenMoreOutputCame) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::size_t cap;
    std::string expected;
  };
  for (const auto& c : {
           // The cap counts the bytes as they arrive, before ill-formed ones are replaced.
           // "abcdef" and a three-byte character make 9 bytes; the cap keeps 8, so two bytes of
           // the character are left. They turn into one replacement character of three bytes, and
           // the text before the note is then 9 bytes long, one over the cap.
           Case{"under the cap", {"ab", "cd"}, 8, "abcd"},
           Case{"exactly the cap in several frames", {"abcd", "efgh"}, 8, "abcdefgh"},
           Case{"exactly the cap, then an empty frame", {"abcdefgh", ""}, 8, "abcdefgh"},
           Case{"a frame cut to fit", {"abcde", "fghij", "never read"}, 8, "abcdefgh" + kNote},
           Case{"one more frame after a full buffer", {"abcdefgh", "i"}, 8, "abcdefgh" + kNote},
           // A character cut by the cap is one replacement character.
           Case{"a character cut by the cap", {"abcdef", "\xE2\x82\xAC"}, 8, "abcdef\xEF\xBF\xBD" + kNote},
           Case{"ill-formed bytes", {"a\xFF" "b"}, 8, "a\xEF\xBF\xBD" "b"},
       }) {
    // A new fake for each case, because the frames are appended to the script of "c" and would
    // otherwise pile up from case to case.
    FakeDockerClient engine;
    for (const auto& f : c.frames) engine.log_scripts["c"].push_back(f);
    auto stream = block_on(engine.container_logs("c", false, "1"));
    ASSERT_TRUE(stream) << c.name;
    auto text = block_on(read_capped_logs(**stream, c.cap));
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.expected) << c.name;
  }
  // The expected texts are built from the note itself and would follow a change of its wording;
  // this pins its length in bytes.
  EXPECT_EQ(kNote.size(), 46u);
}

// The module shares the fake with the caller, who can go on changing its scripts and reading
// `seen()` after the module is built.
std::unique_ptr<DockerModule> module_over(std::shared_ptr<FakeDockerClient> engine) {
  auto state = std::make_shared<workloads::DockerModuleState>();
  state->client = std::move(engine);
  return std::make_unique<DockerModule>(state);
}

Json logs_payload(Json tail, std::string id = "c") {
  Json p = Json::object();
  p["containerId"] = std::move(id);
  p["tail"] = std::move(tail);
  return p;
}

TEST(DockerLogsCommand, TailBoundsQueryAndErrors) {
  auto engine = std::make_shared<FakeDockerClient>();
  engine->log_scripts["c"] = {std::string("out\n"), std::string("err\n")};
  auto module = module_over(engine);
  // Both bounds are inclusive: 1 and 10000 pass, while 0, 10001 and -1 give the same error.
  for (auto [tail, ok] : {std::pair{0, false}, {1, true}, {10000, true}, {10001, false}, {-1, false}}) {
    auto r = block_on(docker_logs_command(*module, logs_payload(tail)));
    EXPECT_EQ(r.ok(), ok) << tail;
    if (ok) {
      EXPECT_EQ(*r, Json("out\nerr\n")) << tail;
    } else {
      EXPECT_EQ(r.error().display(), "bad payload: tail must be between 1 and 10000") << tail;
    }
  }
  // Only the two accepted tails reached the engine, so the range is checked before a stream is
  // opened. This has to come before the calls below, which use the same fake.
  EXPECT_EQ(engine->seen(), (std::vector<std::string>{"logs c follow=false tail=1", "logs c follow=false tail=10000"}));

  auto missing = block_on(docker_logs_command(*module, logs_payload(5, "gone")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "logs: No such container: gone");

  // A stream error drops what was read.
  engine->log_scripts["broken"] = {std::string("some output"), Item(Err{std::string("connection reset")})};
  auto broken = block_on(docker_logs_command(*module, logs_payload(5, "broken")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "logs: connection reset");

  // The tail has no default: leaving it out is an error of its own, not a range error.
  auto no_tail = block_on(docker_logs_command(*module, Json::object({{"containerId", "c"}})));
  ASSERT_FALSE(no_tail);
  EXPECT_EQ(no_tail.error().display(), "bad payload: missing field `tail`");

  // A state without a client. The payload is a valid one, so the error can only come from the
  // absent engine.
  DockerModule without(std::make_shared<workloads::DockerModuleState>());
  auto unavailable = block_on(docker_logs_command(without, logs_payload(5)));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().display(), "capability unavailable: docker");
}

// A clock that moves by `step` each time it is read.
struct SteppingClock {
  // Held by pointer so that copies of the function made by `fn()` move one common time on,
  // wherever they are stored.
  std::shared_ptr<Clock::time_point> at = std::make_shared<Clock::time_point>(Clock::time_point() + 1000h);
  Clock::duration step;
  std::function<Clock::time_point()> fn() const {
    // Captures copies, so the function stays usable after the struct is gone. It returns the time
    // before adding the step: the first reading is the start itself, the second is start + step.
    return [at = at, step = step] {
      auto now = *at;
      *at += step;
      return now;
    };
  }
};

// A null `state` leaves the "State" key out altogether instead of storing a null under it.
Json inspection(Json state) {
  Json j = Json::object();
  j["Id"] = "c";
  if (!state.is_null()) j["State"] = std::move(state);
  return j;
}

// Anything but a boolean true under "Running" counts as stopped, so a missing flag and the string
// "yes" both end the wait. A missing exit code, or a missing state, is reported as 0.
TEST(WaitExit, TheExitCodeOfAStoppedContainerOrZero) {
  struct Case {
    const char* name;
    Json inspected;
    Json expected_code;
  };
  for (const auto& c : {
           Case{"exited with a code", inspection(Json::object({{"Running", false}, {"ExitCode", 3}})), 3},
           Case{"created, never started", inspection(Json::object({{"Running", false}, {"ExitCode", 0}})), 0},
           Case{"no code", inspection(Json::object({{"Running", false}})), 0},
           Case{"no running flag", inspection(Json::object({{"ExitCode", 137}})), 137},
           Case{"no state", inspection(Json()), 0},
           Case{"a running flag that is not true", inspection(Json::object({{"Running", "yes"}, {"ExitCode", 1}})), 1},
       }) {
    FakeDockerClient engine;
    engine.inspections["c"] = c.inspected;
    auto r = block_on(wait_container_exit(engine, "c", 60000, WaitExitTimings{1ms}));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->dump(), Json::object({{"exitCode", c.expected_code}}).dump()) << c.name;
    // One inspection means that the answer came from the first look, without a pause or a second
    // poll.
    EXPECT_EQ(engine.seen().size(), 1u) << c.name;
  }
}

TEST(WaitExit, TheDeadlineIsTestedOnlyAfterARunningInspection) {
  FakeDockerClient engine;
  engine.inspections["c"] = inspection(Json::object({{"Running", true}}));
  // The clock moves 2 s per reading: running at +2 s and +4 s, past the 5 s deadline at +6 s.
  SteppingClock clock{.step = 2s};
  // The first reading, T, sets the deadline at T + 5 s. Each later reading follows an inspection
  // that found the container running: T + 2 s and T + 4 s allow another round, T + 6 s ends the
  // wait, which makes three inspections. The real pause between them is only 1 ms.
  auto r = block_on(wait_container_exit(engine, "c", 5000, WaitExitTimings{1ms, clock.fn()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "container c did not exit within 5000ms");
  EXPECT_EQ(engine.seen().size(), 3u);

  // A timeout of 0 still inspects once.
  FakeDockerClient once;
  once.inspections["c"] = inspection(Json::object({{"Running", true}}));
  auto zero = block_on(wait_container_exit(once, "c", 0, WaitExitTimings{1ms}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "container c did not exit within 0ms");
  EXPECT_EQ(once.seen(), std::vector<std::string>{"inspect c"});

  // The largest timeout has no deadline that overflows.
  FakeDockerClient gone;
  // UINT64_MAX milliseconds do not fit a signed 64-bit count. This fake knows no container, so the
  // failed inspection ends the wait at once, with its own error and not the timeout's.
  auto failed = block_on(wait_container_exit(gone, "c", UINT64_MAX, WaitExitTimings{1ms}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "inspect_container: No such container: c");
}

CO_TEST(WaitExit, AContainerThatStopsWhileWaitedForGivesItsCode) {
  auto engine = std::make_shared<FakeDockerClient>();
  engine->inspections["c"] = inspection(Json::object({{"Running", true}}));
  auto module = module_over(engine);
  Json p = Json::object({{"containerId", "c"}, {"timeoutMs", 60000}});
  // The engine is passed as a parameter and not captured: the lambda object is a temporary that
  // dies with this statement, while parameters are copied into the coroutine's own frame.
  auto waiting = spawn("wait", [](std::shared_ptr<FakeDockerClient> e) -> awaitable<void> {
    co_await sleep_for(30ms);
    // The inspections are changed under the fake's mutex because the wait is polling the same
    // fake. The lock is taken after the sleep, so it is not held while the coroutine is suspended.
    std::lock_guard lk(e->m);
    e->inspections["c"] = inspection(Json::object({{"Running", false}, {"ExitCode", 42}}));
  }(engine));
  const WaitExitTimings quick{5ms};
  auto r = co_await docker_wait_exit_command(*module, p, quick);
  co_await waiting.join();
  CO_ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"exitCode":42})");
  // The first inspection sees a running container and a later one the stop. With a poll each 5 ms
  // and the change after 30 ms the exact count depends on timing, so only the minimum is checked.
  EXPECT_GE(engine->seen().size(), 2u);

  // A negative timeout is refused when the payload is read, not wrapped round to a huge unsigned
  // wait.
  Json negative = Json::object();
  negative["containerId"] = "c";
  negative["timeoutMs"] = -1;
  auto bad = co_await docker_wait_exit_command(*module, negative, quick);
  CO_ASSERT_TRUE(!bad.ok());
  EXPECT_EQ(bad.error().display(), "bad payload: invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace gpuz::modules::docker

namespace gpuz::modules::docker {
namespace {

// The payload asks for 700 s, more than the 610 s the router grants this command. The module below
// lowers that limit to 200 ms, so the same situation is reached quickly.
TEST(WaitExit, TheRoutersLimitAnswersBeforeALongerPayloadTimeout) {
  EXPECT_EQ(docker_command_limit("cmd:docker_wait_exit"), Clock::duration(std::chrono::seconds(610)));
  EXPECT_EQ(docker_command_limit("cmd:docker_logs"), Clock::duration(std::chrono::seconds(15)));
  EXPECT_EQ(docker_command_limit("cmd:log_stream_start"), Clock::duration(std::chrono::seconds(15)));
  EXPECT_EQ(docker_command_limit("cmd:log_stream_stop"), Clock::duration(std::chrono::seconds(15)));

  auto engine = std::make_shared<FakeDockerClient>();
  // The container never stops, so nothing but a time limit can end the command.
  engine->inspections["c"] = inspection(Json::object({{"Running", true}}));
  auto state = std::make_shared<workloads::DockerModuleState>();
  state->client = engine;
  DockerModuleTimings timings;
  timings.wait_exit_interval = 10ms;
  timings.command_limits = {{"cmd:docker_wait_exit", 200ms}};
  DockerModule module(state, workloads::default_docker_opener(), timings);
  test::ContextFixture f;
  Json p = Json::object();
  p["containerId"] = "c";
  p["timeoutMs"] = 700000;
  // Goes through the router, since the limit is applied there and not in the command. The error
  // therefore names the command, where the wait's own timeout names the container.
  auto r = block_on(route_docker_command(module, "cmd:docker_wait_exit", p, *f.ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cmd:docker_wait_exit exceeded worker timeout of 200ms");
}

}  // namespace
}  // namespace gpuz::modules::docker
