/*
 * Covers the module layer: error texts, the registry that maps a command name to its module,
 * copying a context, and the defaults a module inherits. Registry tests build small modules
 * through mod() and check that a bad set is refused at construction, before any lookup. Context
 * tests use a fixture that holds the receiving end of the queue, so what is sent through a copy
 * can be seen arriving.
 */
#include "module.hpp"

#include "support/modules/module_fixture.hpp"
#include "support/modules/test_module.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using test::TestModule;

namespace {
// The names are views, not strings, so callers pass literals, which live as long as the program.
std::shared_ptr<const Module> mod(std::string_view name, std::vector<std::string_view> cmds) {
  return std::make_shared<TestModule>(name, std::move(cmds));
}
}  // namespace

TEST(ModuleError, DisplayForms) {
  EXPECT_EQ(ModuleError::unavailable("no GPU").display(), "capability unavailable: no GPU");
  EXPECT_EQ(ModuleError::bad_payload("missing field `name`").display(), "bad payload: missing field `name`");
  EXPECT_EQ(ModuleError::failed("container not found").display(), "container not found");
  EXPECT_EQ(ModuleError::internal("lock poisoned").display(), "lock poisoned");
  // This helper yields the unavailable kind, as the prefix shows, and puts the module name before
  // the command.
  EXPECT_EQ(ModuleError::owns_no_command("docker", "cmd:host_led").display(),
            "capability unavailable: docker owns no command cmd:host_led");
}

TEST(ModuleRegistry, AcceptsRegistrationOrderAndRefusesAnythingElse) {
  EXPECT_NO_THROW(ModuleRegistry({mod("monitor", {"cmd:gpu_live_start"}), mod("docker", {"cmd:docker_stop"}),
                                  mod("bench", {"cmd:run_benchmark"})}));
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<const Module>> modules;
  };
  // Each set breaks one rule. The "twice" case uses different commands, so only the repeated name
  // can be at fault, and "command in two lists" keeps the accepted order, so only the shared cmd:x
  // can be.
  const Case bad[] = {
      {"out of order", {mod("docker", {"cmd:docker_stop"}), mod("monitor", {"cmd:gpu_live_start"})}},
      {"twice", {mod("docker", {"cmd:docker_stop"}), mod("docker", {"cmd:docker_start"})}},
      {"unknown name", {mod("printer", {"cmd:print"})}},
      {"command in two lists", {mod("monitor", {"cmd:x"}), mod("docker", {"cmd:x"})}},
      {"host status listed", {mod("host", {"cmd:host_status"})}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(ModuleRegistry{c.modules}, std::logic_error);
  }
}

TEST(ModuleRegistry, FindsOnlyExactCommandNames) {
  ModuleRegistry r({mod("monitor", {"cmd:gpu_live_start", "cmd:gpu_live_stop"}), mod("docker", {"cmd:docker_stop"})});
  ASSERT_NE(r.find("cmd:gpu_live_stop"), nullptr);
  EXPECT_EQ(r.find("cmd:gpu_live_stop")->name(), "monitor");
  EXPECT_EQ(r.find("cmd:docker_stop")->name(), "docker");
  EXPECT_EQ(r.find("cmd:Docker_stop"), nullptr);
  // The trailing space matters: names are compared whole, with no trimming and no folding of case.
  EXPECT_EQ(r.find("cmd:docker_stop "), nullptr);
  EXPECT_EQ(r.find("cmd:host_status"), nullptr);
}

TEST(ModuleContext, CloneCopiesValuesAndSharesQueueAndSignal) {
  test::ContextFixture f(4);
  auto copy = clone_module_context(*f.ctx);
  EXPECT_NE(copy.get(), f.ctx.get());
  EXPECT_EQ(copy->worker_id, "node-under-test");
  EXPECT_EQ(copy->reconnect, f.ctx->reconnect);
  // Sent through the copy but counted at the fixture's receiver, which shows that both contexts
  // feed one queue. The signal below is checked the same way, raised on the copy and taken from
  // the original.
  copy->outbound.offer(make_event("worker:x", Json::object()));
  EXPECT_EQ(f.rx().size(), 1u);
  copy->reconnect->raise();
  EXPECT_TRUE(f.ctx->reconnect->try_take());
}

TEST(ModuleDefaults, StartNothingShutdownAtOnceReportNothing) {
  // Overrides just name, commands, handle and status, so start, report and shutdown below run the
  // base class versions.
  struct Minimal : Module {
    std::string_view name() const override { return "pcie"; }
    std::span<const std::string_view> commands() const override { return {}; }
    awaitable<ModuleResult> handle(std::string_view c, Json, const ModuleContext&) const override {
      co_return Err{ModuleError::owns_no_command(name(), c)};
    }
    ModuleStatus status(const ModuleContext&) const override { return {name(), true, "ok"}; }
  };
  test::ContextFixture f;
  Minimal m;
  // By default a module starts nothing in the session's group.
  m.start(f.ctx);
  EXPECT_EQ(f.tasks->running(), 0u);
  EXPECT_FALSE(m.report(*f.ctx).has_value());
  // The module is passed as a parameter, so the coroutine frame holds the reference itself and
  // does not rely on a lambda capture. The one-second limit turns a shutdown that waits into a
  // failed check.
  block_on([](Minimal& m) -> awaitable<void> {
    EXPECT_TRUE(co_await with_timeout(std::chrono::seconds(1), m.shutdown()));
  }(m));
}
