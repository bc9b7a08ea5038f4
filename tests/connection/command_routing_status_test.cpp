// Module statuses may ask the GPU library or read files, which blocks; routing
// must read them off the scheduler threads, for one command and for host status.
#include "connection/command_routing.hpp"

#include "support/modules/module_fixture.hpp"
#include "support/modules/test_module.hpp"

#include <gtest/gtest.h>

using namespace gpuz;

namespace {

class SchedulerWatchingModule : public test::TestModule {
 public:
  using TestModule::TestModule;
  ModuleStatus status(const ModuleContext& ctx) const override {
    ++reads;
    if (scheduler().get_executor().running_in_this_thread()) ++on_scheduler;
    return TestModule::status(ctx);
  }
  mutable std::atomic<int> reads{0};
  mutable std::atomic<int> on_scheduler{0};
};

TEST(RoutingStatus, ModuleStatusesAreReadOffTheScheduler) {
  auto module = std::make_shared<SchedulerWatchingModule>("hwctl", std::vector<std::string_view>{"cmd:gpu_details"});
  auto registry = std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<const Module>>{module});
  test::ContextFixture f;
  HostStatusSources none;
  for (const char* command : {"cmd:gpu_details", "cmd:host_status"}) {
    Json payload;
    CommandOutcome out = block_on(route_command(command, payload, *registry, *f.ctx, none));
    EXPECT_TRUE(out.success) << command << ": " << out.error;
  }
  EXPECT_EQ(module->reads.load(), 2);
  EXPECT_EQ(module->on_scheduler.load(), 0);
}

}  // namespace
