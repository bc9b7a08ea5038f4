/*
 * Exercises how one import operation hands its single outcome to waiting coroutines, and how
 * finishing it clears the registry. Waiters run as spawned tasks while the test body stores an
 * outcome, requests a cancel or finishes the operation, then checks that each task ends.
 * Operations are shared pointers, so registry, waiter and test can hold the same one, and identity
 * rather than id tells two apart.
 */
#include "import/engine/operation.hpp"

#include "support/co_test.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::import;

namespace {

std::shared_ptr<ModelImportOperation> operation_named(const std::string& id) {
  gpuz::import::ImportModelFolderPayload request;
  request.operationId = id;
  return std::make_shared<ModelImportOperation>(request);
}

// Flattens success to its JSON text and failure to its error text. `seen` is a reference, so the
// caller's string must outlive the task.
awaitable<void> wait_and_note(std::shared_ptr<ModelImportOperation> op, std::string& seen) {
  auto outcome = co_await wait_import_outcome(*op);
  seen = outcome ? outcome->dump() : outcome.error().display();
}

}  // namespace

// Every waiter, early or late, gets its own copy of the one outcome stored.
TEST(ImportOperation, EveryWaiterGetsTheOneOutcome) {
  auto op = operation_named("op");
  std::string early, late;
  auto waiter = spawn("early", wait_and_note(op, early));
  EXPECT_TRUE(store_import_outcome(*op, Json{{"status", "completed"}}));
  // The slot is already filled, so this store is refused and both waiters still read "completed".
  EXPECT_FALSE(store_import_outcome(*op, Err{ModuleError::failed("second")}));
  ASSERT_TRUE(test::finishes(waiter));
  auto after = spawn("late", wait_and_note(op, late));
  ASSERT_TRUE(test::finishes(after));
  EXPECT_EQ(early, R"({"status":"completed"})");
  EXPECT_EQ(late, early);
}

TEST(ImportOperation, ACancellationIsNeverMissed) {
  auto op = operation_named("op");
  // The operation is passed as a parameter, not captured: the coroutine frame keeps parameters,
  // while captures would die with the temporary lambda.
  auto waiter = spawn("cancel", [](std::shared_ptr<ModelImportOperation> o) -> awaitable<void> {
    co_await wait_import_cancelled(*o);
  }(op));
  request_import_cancel(*op);
  request_import_cancel(*op);
  EXPECT_TRUE(test::finishes(waiter));
  EXPECT_TRUE(op->cancelled());
}

// The task removes its registry entry only when it is still its own.
TEST(ImportOperation, RemovesOnlyItsOwnRegistryEntry) {
  ModelImportRegistry registry;
  auto old_op = operation_named("op");
  auto new_op = operation_named("op");
  registry.state.lock()->operations.emplace("op", new_op);
  // Same id but a different pointer than the registered one, so the entry for `new_op` must
  // survive.
  finish_import_operation(registry, "op", old_op, Json(nullptr));
  ASSERT_EQ(registry.state.lock()->operations.count("op"), 1u);
  EXPECT_EQ(registry.state.lock()->operations.at("op"), new_op);
  finish_import_operation(registry, "op", new_op, Json(nullptr));
  EXPECT_TRUE(registry.state.lock()->operations.empty());
}

// A slot whose earlier holder failed still takes the outcome: the command, the
// cancel and the shutdown all wait for it.
TEST(ImportOperation, APoisonedSlotStillTakesTheOutcome) {
  ModelImportRegistry registry;
  auto op = operation_named("op");
  registry.state.lock()->operations.emplace("op", op);
  try {
    // Unwinding destroys the guard while the exception is in flight, which leaves the slot
    // poisoned.
    auto guard = op->outcome_slot().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(op->outcome_slot().lock().poisoned());
  std::string seen;
  auto waiter = spawn("waiter", wait_and_note(op, seen));
  finish_import_operation(registry, "op", op, Err{ModuleError::failed("ended")});
  ASSERT_TRUE(test::finishes(waiter));
  EXPECT_EQ(seen, "ended");
  EXPECT_TRUE(registry.state.lock()->operations.empty());
}
