// The process-wide LED registry and the mapping from controllable cards to GPUs.
#include "rgb/lighting/led_state.hpp"

#include "rgb/controllers/galax.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace gpuz::rgb::lighting;

namespace {

// A missing bus id is allowed, since a GPU without one must be passed over by the mapping.
gpuz::gpu::GpuInventoryEntry entry(std::uint32_t index, std::optional<std::string> bus_id,
                                   gpuz::gpu::GpuUuidKind kind = gpuz::gpu::GpuUuidKind::Physical) {
  gpuz::gpu::GpuInventoryEntry e;
  e.index = index;
  e.name = "GPU";
  e.pci_bus_id = std::move(bus_id);
  e.gpu_uuid_kind = kind;
  return e;
}

gpuz::rgb::ControllableCard card(std::string pci) {
  return gpuz::rgb::ControllableCard{std::move(pci), "galax", "Galax/KFA2 v2", "exact", 1, 3};
}

// Traced in snapshot order: 0000:02:00.0 meets index 3 before index 2, 0000:09:00.0 has no GPU and
// adds nothing, 0000:01:00.0 gives 1, and 0001:01:00.0 gives 5 because the domain is part of the
// comparison. Index 4 has no bus id and matches no card.
TEST(ControllableGpuIndices, FirstEntryOfEachCardInSnapshotOrder) {
  LedDiscoverySnapshot snap;
  snap.controllable = {card("0000:02:00.0"), card("0000:09:00.0"), card("0000:01:00.0"), card("0001:01:00.0")};
  const std::vector<gpuz::gpu::GpuInventoryEntry> inventory = {
      entry(4, std::nullopt),
      entry(1, "00000000:01:00.0"),
      entry(3, "00000000:02:00.0", gpuz::gpu::GpuUuidKind::Mig),  // a MIG device of the card: first on it
      entry(2, "00000000:02:00.0"),
      entry(5, "0001:01:00.0"),
  };
  EXPECT_EQ(controllable_gpu_indices(snap, inventory), (std::vector<std::uint32_t>{3, 1, 5}));
  EXPECT_TRUE(controllable_gpu_indices(snap, {}).empty());
}

TEST(LedRuntimeRegistry, EveryCallerSharesTheSameObjects) {
  constexpr int kThreads = 8;
  std::vector<LedRuntimeRegistry> got(kThreads);
  std::vector<std::thread> threads;
  // The threads may race on the very first creation of the registry. Each writes its own slot of a
  // vector sized beforehand, so the test needs no lock, and the joins come before the first read.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&got, i] { got[i] = led_runtime_registry(); });
  for (auto& t : threads) t.join();
  const LedRuntimeRegistry first = led_runtime_registry();
  ASSERT_NE(first.led_state, nullptr);
  ASSERT_NE(first.report_cache, nullptr);
  for (const auto& r : got) {
    EXPECT_EQ(r.led_state.get(), first.led_state.get());
    EXPECT_EQ(r.hardware_lock.get(), first.hardware_lock.get());
    EXPECT_EQ(r.discovery.get(), first.discovery.get());
    EXPECT_EQ(r.discovery_running.get(), first.discovery_running.get());
    EXPECT_EQ(r.report_cache.get(), first.report_cache.get());
  }
  // A change through one clone is seen through another.
  got[0].led_state->lock()->lastEffects[7] = gpuz::LedEffectRequest{"static", {{1, 2, 3}}, {}, {}, {}};
  EXPECT_EQ(first.led_state->lock()->lastEffects.at(7).effect, "static");
  // The registry outlives this test, so the entry must go again or later tests in the same process
  // would find it.
  first.led_state->lock()->lastEffects.erase(7);
}

// A bus that tells when it is closed.
class WatchedBus final : public gpuz::rgb::I2cBus {
 public:
  // Keeps a reference, so the flag must outlive the bus. The test declares it before the state
  // that ends up owning the bus.
  explicit WatchedBus(bool& closed) : closed_(closed) {}
  ~WatchedBus() override { closed_ = true; }
  // Transfers succeed and reads return zeros of the requested length, so nothing the controller
  // does on the bus can fail and blur the test.
  gpuz::rgb::RgbResult<void> write(std::uint8_t, std::span<const std::uint8_t>) override { return {}; }
  gpuz::rgb::RgbResult<std::vector<std::uint8_t>> read(std::uint8_t, std::size_t n) override {
    return std::vector<std::uint8_t>(n, 0);
  }
  gpuz::rgb::RgbResult<std::vector<std::uint8_t>> write_read(std::uint8_t, std::span<const std::uint8_t>,
                                                             std::size_t n) override {
    return std::vector<std::uint8_t>(n, 0);
  }

 private:
  bool& closed_;
};

TEST(LedState, RemovingALocateClosesItsAdapter) {
  bool closed = false;
  LedState state;
  // Ownership runs from the map entry to the controller to the bus. Erasing the entry must
  // therefore destroy the bus, which is what closes a real adapter.
  state.activeLocates[2] = ActiveLocate{
      {0x01}, std::nullopt,
      std::make_unique<gpuz::rgb::GalaxController>(std::make_unique<WatchedBus>(closed), 0x51,
                                                   gpuz::rgb::GalaxController::Generation::V2)};
  state.lastEffects[2] = gpuz::LedEffectRequest{"off", {}, {}, {}, {}};
  EXPECT_FALSE(closed);
  state.activeLocates.erase(2);
  EXPECT_TRUE(closed);
  EXPECT_EQ(state.lastEffects.count(2), 1u);  // ending a locate keeps the last effect
}

}  // namespace
