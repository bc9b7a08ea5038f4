// The module skeleton driven through the test harness: the routing's own texts,
// captured events, and session tasks that stop with the session.
#include "support/co_test.hpp"
#include "support/modules/module_harness.hpp"
#include "support/modules/skeleton_module.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace std::chrono_literals;
using test::SkeletonModule;

TEST(ModuleSkeleton, CommandsAnswerWithTheTextsTheControllerReceives) {
  test::ModuleHarness h(std::make_shared<SkeletonModule>());
  struct Case {
    const char* what;
    std::string_view command;
    Json payload;
    bool success;
    // Holds the complete expected text, so a change in wording fails the case.
    std::string text;  // the data's "text" on success, the error otherwise
  };
  // The echo repeats the text: "ab" with times 3 gives "ababab", and leaving times out gives one
  // copy. The value 9 has the right type but lies just above the upper bound of 8, so it reaches
  // the range check. The last command belongs to no module and gets the routing's own answer,
  // without the "bad payload" prefix.
  const std::vector<Case> cases = {
      {"a well-formed payload", SkeletonModule::kEcho, Json{{"text", "ab"}, {"times", 3}}, true, "ababab"},
      {"a default field left out", SkeletonModule::kEcho, Json{{"text", "x"}}, true, "x"},
      {"a required field missing", SkeletonModule::kEcho, Json{{"times", 2}}, false,
       "bad payload: missing field `text`"},
      {"a field of the wrong type", SkeletonModule::kEcho, Json{{"text", 5}}, false,
       "bad payload: invalid type: integer `5`, expected a string"},
      {"an unknown field", SkeletonModule::kEcho, Json{{"text", "x"}, {"loud", true}}, false,
       "bad payload: unknown field `loud`, expected `text` or `times`"},
      {"a value out of range", SkeletonModule::kEcho, Json{{"text", "x"}, {"times", 9}}, false,
       "bad payload: times must be 1 to 8"},
      {"a command of no module", "cmd:apps_unknown", Json::object(), false, "not implemented: cmd:apps_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto outcome = h.command(c.command, c.payload);
    EXPECT_EQ(outcome.success, c.success);
    if (c.success) {
      EXPECT_EQ(outcome.data["text"], c.text);
    } else {
      EXPECT_EQ(outcome.error, c.text);
    }
  }
  // Replies come back as the command's outcome, so neither the successes nor the refusals above
  // may leave an event behind.
  EXPECT_TRUE(h.events().empty());
}

TEST(ModuleSkeleton, SessionTasksSendEventsAndStopWithTheSession) {
  // Declared outside the inner block so that the context, and the task group it refers to, can
  // still be examined after the harness is destroyed.
  std::shared_ptr<const ModuleContext> ctx;
  {
    test::ModuleHarness h(std::make_shared<SkeletonModule>(5ms));
    h.start();
    // Ticks must arrive from 1 upwards without a gap, so a lost or repeated event fails at the
    // number where it happens.
    for (std::uint64_t expected = 1; expected <= 3; ++expected) {
      auto e = h.next_event();
      ASSERT_TRUE(e.has_value()) << "tick " << expected;
      EXPECT_EQ(e->type, "worker:apps_tick");
      EXPECT_EQ(e->payload["nodeId"], "node-under-test");
      EXPECT_EQ(e->payload["tick"], expected);
    }
    auto ticks = h.command(SkeletonModule::kTicks);
    ASSERT_TRUE(ticks.success) << ticks.error;
    // The ticker keeps running every 5 ms while the command is handled, so the count may already
    // be past the three events received; an exact comparison would depend on timing.
    EXPECT_GE(ticks.data["ticks"].get<std::uint64_t>(), 3u);
    ctx = h.shared_context();
  }
  // The harness closed the session's group: the ticker was joined, nothing runs.
  EXPECT_TRUE(ctx->tasks->closed());
  EXPECT_EQ(ctx->tasks->running(), 0u);
}

CO_TEST(CoTest, RunsACoroutineBodyToItsEnd) {
  auto [tx, rx] = make_channel<int>(2);
  // try_send returns an optional error, so an empty result means the value was queued. With room
  // for two, the single send cannot find the channel full.
  EXPECT_FALSE(tx.try_send(7).has_value());
  auto got = co_await rx.receive();
  // The ordinary ASSERT macros leave with a plain return, which a coroutine does not allow, hence
  // the CO_ form. It must come before the dereference below.
  CO_ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
}
