// Joinable threads: the body's end, a panic handed to the join, the name.
#include "base/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <stdexcept>

using namespace gpuz;

namespace {

TEST(JoinableThread, JoinWaitsForTheBodyAndHandsOverAPanic) {
  std::atomic<int> ran{0};
  auto quiet = JoinableThread::start([&] { ran = 1; });
  ASSERT_TRUE(quiet.ok()) << quiet.error();
  EXPECT_FALSE(quiet->join().has_value());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(quiet->joinable());
  EXPECT_FALSE(quiet->join().has_value());

  auto panics = JoinableThread::start([] { throw std::runtime_error("card fell off"); });
  ASSERT_TRUE(panics.ok());
  EXPECT_EQ(panics->join(), "card fell off");
  auto odd = JoinableThread::start([] { throw 42; });
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->join(), "unknown exception");
}

TEST(JoinableThread, RunningUntilTheBodyEndsWhetherItReturnsOrThrows) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    std::atomic<bool> release{false};
    auto t = JoinableThread::start([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (throws) throw std::runtime_error("stop");
    });
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(t->running());
    release = true;
    for (int i = 0; i < 5000 && t->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(t->running());
    EXPECT_TRUE(t->joinable());  // ended, not yet joined
    t->join();
    EXPECT_FALSE(t->running());
  }
  EXPECT_FALSE(JoinableThread().running());
}

TEST(JoinableThread, NamedAndJoinedWhenDropped) {
  std::atomic<bool> done{false};
  std::string seen;
  {
    auto t = JoinableThread::start(
        [&] {
          char name[16] = {};
          ::pthread_getname_np(::pthread_self(), name, sizeof name);
          seen = name;
          done = true;
        },
        "led-batch-preparation");
    ASSERT_TRUE(t.ok());
  }
  // The drop joined it.
  EXPECT_TRUE(done.load());
  EXPECT_EQ(seen.size(), 15u);
  EXPECT_EQ(seen.rfind("led-batch-prepa", 0), 0u);
}

}  // namespace
