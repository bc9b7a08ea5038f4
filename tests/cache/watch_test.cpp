/*
 * Exercises a registry that suppresses a model's directory name while a guard for its repository
 * lives, and for a short grace after the last guard ends. Guards are counted per directory name in
 * a locked state they share with the registry. Each query is handed its time, so grace periods
 * pass without sleeping.
 */
#include "cache/watch.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace gpuz;
using namespace gpuz::cache;
using namespace std::chrono_literals;

TEST(WatchSuppression, GuardsAndGrace) {
  WatchRegistry reg;
  const std::string name = "models--org--name";
  EXPECT_FALSE(reg.suppressed(name, Clock::now()));
  Clock::time_point ended;
  {
    auto g = reg.suppress("org/name");
    EXPECT_EQ(g.dir_name(), name);
    EXPECT_TRUE(reg.suppressed(name, Clock::now()));
    EXPECT_FALSE(reg.suppressed("models--org--other", Clock::now()));
    ended = Clock::now();
  }
  // The release falls between the two readings, so ended + 1s is at most 1 s after it and after +
  // 3s at least 3 s.
  Clock::time_point after = Clock::now();
  EXPECT_TRUE(reg.suppressed(name, ended + 1s));
  EXPECT_FALSE(reg.suppressed(name, after + 3s));
  // The expired grace was purged by that check: earlier times no longer see it.
  EXPECT_FALSE(reg.suppressed(name, ended + 1s));
  EXPECT_TRUE(reg.state.lock()->grace.empty());
}

TEST(WatchSuppression, OverlappingGuardsAndEveryExitPath) {
  WatchRegistry reg;
  const std::string name = "models--a--b";
  std::optional<WatchSuppression> first;
  first.emplace(reg.suppress("a/b"));
  Clock::time_point second_ended;
  try {
    auto second = reg.suppress("a/b");
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
    second_ended = Clock::now();
  }
  // The failed writer's guard is gone, the first still holds.
  EXPECT_EQ(reg.state.lock()->active.at(name), 1u);
  // Ten seconds is past the grace: the live guard alone keeps the name suppressed.
  EXPECT_TRUE(reg.suppressed(name, second_ended + 10s));
  first.reset();
  Clock::time_point after = Clock::now();
  EXPECT_TRUE(reg.suppressed(name, after + 1s));
  EXPECT_FALSE(reg.suppressed(name, after + 3s));

  // A new guard cancels a pending grace.
  first.emplace(reg.suppress("a/b"));
  EXPECT_TRUE(reg.state.lock()->grace.empty());
  // A moved guard releases once.
  WatchSuppression moved = std::move(*first);
  first.reset();
  EXPECT_EQ(reg.state.lock()->active.at(name), 1u);
}

TEST(WatchSuppression, PoisonedRegistryStillHandsOutGuards) {
  WatchRegistry reg;
  try {
    auto g = reg.state.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto guard = reg.suppress("x/y");
  EXPECT_EQ(guard.dir_name(), "models--x--y");
  // The guard is still held, yet after the failed holder the registry reports no suppression.
  EXPECT_FALSE(reg.suppressed("models--x--y", Clock::now()));
}
