// A configurable command module for tests of the framework, routing and session.
#pragma once

#include "module.hpp"

#include <atomic>
#include <functional>

namespace gpuz::test {

// Implements the module interface out of public fields and callbacks that a test sets, so one
// class can play many modules. handle, start and shutdown each call their callback if it is set;
// without one, a command succeeds with JSON null and the other two run nothing.
class TestModule : public Module {
 public:
  using Handler = std::function<awaitable<ModuleResult>(std::string_view, Json, const ModuleContext&)>;

  TestModule(std::string_view name, std::vector<std::string_view> commands) : name_(name), commands_(std::move(commands)) {}

  std::string_view name() const override { return name_; }
  std::span<const std::string_view> commands() const override { return commands_; }

  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override {
    // Counted before the handler runs, so a call that is still suspended or ends in an error is
    // included.
    ++calls;
    if (handler) co_return co_await handler(command, std::move(payload), ctx);
    co_return ModuleResult(Json(nullptr));
  }

  ModuleStatus status(const ModuleContext&) const override { return ModuleStatus{name_, available, detail}; }
  std::optional<Json> report(const ModuleContext&) const override { return report_value; }

  void start(std::shared_ptr<const ModuleContext> ctx) const override {
    if (starter) starter(std::move(ctx));
  }

  awaitable<void> shutdown() const override {
    // Counted on entry, so a test can see a shutdown whose body has not finished.
    ++shutdowns;
    if (shutdown_body) co_await shutdown_body();
  }

  bool available = true;
  std::string detail = "ready";
  std::optional<Json> report_value;
  Handler handler;
  std::function<void(std::shared_ptr<const ModuleContext>)> starter;
  std::function<awaitable<void>()> shutdown_body;
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> shutdowns{0};

 private:
  // A view, as are the command names: the text behind them must outlive the module, as string
  // literals do.
  std::string_view name_;
  std::vector<std::string_view> commands_;
};

}  // namespace gpuz::test
