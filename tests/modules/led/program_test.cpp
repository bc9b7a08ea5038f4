// The node's own LED program: the manifest read per request, the argument rule,
// how the program is started and what comes back.
#include "modules/led/program.hpp"

#include "base/task.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <signal.h>

#include <fstream>

using namespace gpuz;
using namespace gpuz::modules::led;
using gpuz::test::TempDir;

namespace {

awaitable<void> run_program(Json payload, std::filesystem::path manifest) {
  co_await run_led_program(std::move(payload), std::move(manifest));
}

// A manifest naming `program` (absent: no "ledBinary" key) in a temporary folder.
struct ProgramNode {
  TempDir dir;
  std::filesystem::path manifest = dir.path / "manifest.json";

  explicit ProgramNode(std::optional<std::string> program) {
    Json m = Json{{"image", ""}, {"dataRoot", "/d"}};
    if (program) m["ledBinary"] = *program;
    std::ofstream(manifest) << m.dump();
  }

  std::filesystem::path script(const std::string& name, const std::string& body) {
    auto p = dir.path / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
};

TEST(LedProgram, TheArgumentRule) {
  const struct {
    std::string arg;
    bool allowed;
  } cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"--id=3", true},
      {"#ff00aa,_.", true},
      {"a b", false},
      {"a/b", false},
      {"a:b", false},
      {"a\"b", false},
      {"caf\xc3\xa9", false},
      {"\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(led_argument_allowed(c.arg), c.allowed) << c.arg;

  EXPECT_EQ(led_program_args(Json{{"args", {"a", 5, "b", nullptr}}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(led_program_args(Json{{"args", "x"}}).empty());
  EXPECT_TRUE(led_program_args(Json{{"args", nullptr}}).empty());
  EXPECT_TRUE(led_binary_configured(" /bin/led"));
  EXPECT_FALSE(led_binary_configured("   "));
  EXPECT_FALSE(led_binary_configured(std::nullopt));
}

TEST(LedProgram, RunsTheProgramAndReportsItsExit) {
  ProgramNode node(std::nullopt);
  const auto prog = node.script("led.sh", R"(printf '%s|' "$@"; printf 'warn\377\n' >&2; exit "${EXIT:-0}")");
  ProgramNode configured(prog.string());

  auto ok = block_on(run_led_program(Json{{"args", {"--id=3", 7, "on"}}}, configured.manifest));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->dump(), "{\"ok\":true,\"code\":0,\"stdout\":\"--id=3|on|\",\"stderr\":\"warn\xef\xbf\xbd\\n\"}");

  const auto three = node.script("three.sh", "echo out; exit 3");
  auto failed = block_on(run_led_program(Json{{"args", Json::array()}}, ProgramNode(three.string()).manifest));
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->dump(), R"({"ok":false,"code":3,"stdout":"out\n","stderr":""})");

  const auto killed = node.script("killed.sh", "kill -TERM $$");
  auto signalled = block_on(run_led_program(Json{{"args", nullptr}}, ProgramNode(killed.string()).manifest));
  ASSERT_TRUE(signalled.ok());
  EXPECT_EQ((*signalled)["ok"], false);
  EXPECT_TRUE((*signalled)["code"].is_null());
}

TEST(LedProgram, AFloodingProgramAnswersWithTheLastBytesOfEachStream) {
  ProgramNode node(std::nullopt);
  // 20 MB on standard output and 1 MB on standard error, each ending in a line
  // that says how it went.
  const auto flood = node.script(
      "flood.sh",
      "head -c 20000000 /dev/zero | tr '\\0' x; echo; echo 'out: done'; "
      "head -c 1000000 /dev/zero | tr '\\0' y >&2; echo 'err: failed at step 9' >&2; exit 4");
  auto r = block_on(run_led_program(Json{{"args", Json::array()}}, ProgramNode(flood.string()).manifest));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["code"], 4);
  const auto out = (*r)["stdout"].get<std::string>();
  const auto err = (*r)["stderr"].get<std::string>();
  EXPECT_EQ(out.size(), kLedProgramOutputTail);
  EXPECT_EQ(err.size(), kLedProgramOutputTail);
  EXPECT_TRUE(out.ends_with("xxx\nout: done\n")) << out.substr(out.size() - 40);
  EXPECT_TRUE(err.ends_with("yyyerr: failed at step 9\n")) << err.substr(err.size() - 40);
  EXPECT_EQ(out.find_first_not_of('x'), kLedProgramOutputTail - std::string_view("\nout: done\n").size());

  // Output within the limit comes back whole.
  const auto small = node.script("small.sh", "printf 'a%.0s' $(seq 1 1000)");
  auto whole = block_on(run_led_program(Json{{"args", Json::array()}}, ProgramNode(small.string()).manifest));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ((*whole)["stdout"], std::string(1000, 'a'));
}

TEST(LedProgram, RefusalsInTheirOrder) {
  TempDir dir;
  const struct {
    const char* what;
    std::optional<std::string> program;
    Json args;
    std::string error;
  } cases[] = {
      {"no program", std::nullopt, Json::array({"ok"}), "capability unavailable: no ledBinary configured in the manifest"},
      {"blank program, bad argument", "   ", Json::array({"a b"}), "capability unavailable: no ledBinary configured in the manifest"},
      {"bad argument", "/bin/true", Json::array({"ok", "a/b"}), "bad payload: led argument contains characters that are not allowed"},
      {"empty argument", "/bin/true", Json::array({""}), "bad payload: led argument contains characters that are not allowed"},
      {"not on PATH", "no-such-led-program-here", Json::array(),
       "failed to exec led binary: No such file or directory"},
      {"leading space kept", " true", Json::array(), "failed to exec led binary: No such file or directory"},
  };
  for (const auto& c : cases) {
    ProgramNode node(c.program);
    auto r = block_on(run_led_program(Json{{"args", c.args}}, node.manifest));
    ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().display(), c.error) << c.what;
  }
  auto unreadable = block_on(run_led_program(Json{{"args", Json::array()}}, dir.path / "missing.json"));
  ASSERT_TRUE(!unreadable.ok());
  EXPECT_EQ(unreadable.error().display().rfind("cannot read manifest: ", 0), 0u) << unreadable.error().display();

  // A bare name is looked up on PATH.
  ProgramNode on_path("true");
  auto found = block_on(run_led_program(Json{{"args", Json::array()}}, on_path.manifest));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)["ok"], true);
}

TEST(LedProgram, AnAbortedCommandKillsItsProgramGroup) {
  ProgramNode node(std::nullopt);
  const auto pid_file = node.dir.path / "pids";
  // The program and a child of its own both wait for ever.
  const auto prog = node.script("hang.sh", "sleep 600 & echo $$ $! > " + pid_file.string() + "; wait");
  ProgramNode configured(prog.string());
  start_scheduler();
  TaskHandle task = spawn("led-program", run_program(Json{{"args", Json::array()}}, configured.manifest));
  for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int shell = 0, child = 0;
  std::ifstream(pid_file) >> shell >> child;
  ASSERT_TRUE(shell > 0 && child > 0);
  block_on(abort_and_join(task));
  // The shell was killed and reaped by the worker; its child was killed with the
  // group.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(shell)));
  bool child_gone = false;
  for (int i = 0; i < 500 && !child_gone; ++i) {
    child_gone = !test::process_running(child);
    if (!child_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(child_gone);
}

}  // namespace
