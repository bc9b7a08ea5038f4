#include "base/sync.hpp"
#include "base/task.hpp"
#include "support/co_test.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;

CO_TEST(Channel, TheLastSenderGoingClosesTheReceiverAfterTheQueuedValues) {
  auto [tx, rx] = make_channel<int>(8);
  {
    Sender<int> second = tx;  // a copy is one more sender of the same channel
    EXPECT_FALSE(second.try_send(1).has_value());
    auto moved = std::move(tx);  // a move hands the same sender on
    EXPECT_FALSE(moved.try_send(2).has_value());
    EXPECT_FALSE(second.try_send(3).has_value());
  }
  // Every sender is gone: the queued values come first, then the end, every time.
  for (int expected : {1, 2, 3}) {
    auto v = co_await rx.receive();
    CO_ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, expected);
  }
  EXPECT_FALSE((co_await rx.receive()).has_value());
  std::optional<int> none;
  EXPECT_EQ(co_await rx.receive_for(1s, none), ReceiveWait::Closed);
  EXPECT_FALSE(none.has_value());
}

CO_TEST(Channel, AReceiveThatTimesOutLeavesTheChannelUsable) {
  auto [tx, rx] = make_channel<std::string>(1);
  std::optional<std::string> out;
  EXPECT_EQ(co_await rx.receive_for(20ms, out), ReceiveWait::Deadline);
  EXPECT_FALSE(out.has_value());
  // A send after the timeout, from another thread, is still received.
  std::thread later([&tx] {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(tx.try_send(std::string("late")).has_value());
  });
  EXPECT_EQ(co_await rx.receive_for(30s, out), ReceiveWait::Message);
  later.join();
  CO_ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "late");
}

CO_TEST(Channel, AReceiveCancelledWhileWaitingTakesNothing) {
  auto [tx, rx] = make_channel<int>(4);
  auto waiter = spawn("waiter", [](Receiver<int>& r) -> awaitable<void> { (void)co_await r.receive(); }(rx));
  co_await sleep_for(20ms);
  co_await abort_and_join(waiter);
  EXPECT_FALSE(waiter.panicked());
  EXPECT_FALSE(tx.try_send(5).has_value());
  auto v = co_await rx.receive();
  CO_ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 5);
}

TEST(Channel, SendersFailOnceTheReceiverIsGoneAndADefaultSenderIsClosed) {
  auto [tx, rx] = make_channel<int>(4);
  { auto gone = std::move(rx); }
  int v = 9;
  EXPECT_EQ(tx.try_send(v), SendError::Closed);
  EXPECT_EQ(v, 9);  // a refused value stays with the caller
  EXPECT_EQ(block_on(tx.send_for(v, 1s)), SendError::Closed);
  EXPECT_TRUE(tx.closed());
  Sender<int> nobody;
  EXPECT_EQ(nobody.try_send(1), SendError::Closed);
}
