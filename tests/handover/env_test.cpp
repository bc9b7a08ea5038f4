/*
 * Checks three things the handover rests on: reading its environment variables, telling one
 * process from another by pid and start time, and waiting until no handover is active. The
 * variables and the flags belong to the whole process, so each test puts them into a known state
 * before it looks. The process tests fork real children and compare what /proc reports while they
 * live, after a rename and once they have ended. Fixed stat lines then cover states that are hard
 * to catch in a live process.
 */
#include "base/task.hpp"
#include "handover/env.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::handover;
using namespace std::chrono_literals;

namespace {

const char* const kVars[] = {kGenerationEnv, kTokenEnv, kGatewayPortEnv, kOldPidEnv};

// Sets exactly the given handover variables and restores the old ones afterwards.
class HandoverVars {
 public:
  // Clears all four first, so a variable absent from `vars` ends up unset instead of keeping its
  // value from the previous case.
  void set(const std::map<std::string, std::string>& vars) {
    for (const char* v : kVars) env_.unset(v);
    for (const auto& [k, v] : vars) env_.set(k.c_str(), v);
  }

 private:
  test::EnvGuard env_;
};

}  // namespace

TEST(HandoverEnvironment, AllFourValidVariablesOrNothing) {
  HandoverVars vars;
  // The generation and token are wrapped in blanks, among them U+00A0 and U+3000, so trimming only
  // ASCII blanks would fail the comparisons below.
  const std::map<std::string, std::string> full = {
      {kGenerationEnv, "  gen-1\t"}, {kTokenEnv, "\u00a0tok\u3000"}, {kGatewayPortEnv, "8302"}, {kOldPidEnv, "4242"}};
  vars.set(full);
  EXPECT_EQ(read_handover_env(), (HandoverEnv{"gen-1", "tok", 8302, 4242}));
  EXPECT_EQ(handover_context(), (HandoverEnv{"gen-1", "tok", 8302, 4242}));

  struct Case {
    const char* name;
    const char* var;
    std::optional<std::string> value;  // nothing: unset
  };
  // Each entry spoils one variable of the full set, so the refusal can only come from that one.
  // The limits sit one past the range: 65536 for a 16-bit port, 4294967296 (2^32) for a 32-bit
  // pid.
  const std::vector<Case> refused = {
      {"generation of blanks only", kGenerationEnv, " \u2003 "},
      {"token missing", kTokenEnv, std::nullopt},
      {"token not UTF-8", kTokenEnv, std::string("\xff\xfe")},
      {"port 0", kGatewayPortEnv, "0"},
      {"port above 65535", kGatewayPortEnv, "65536"},
      {"port with a leading blank", kGatewayPortEnv, " 8302"},
      {"port not a number", kGatewayPortEnv, "http"},
      {"old pid 0", kOldPidEnv, "0"},
      {"old pid above 32 bits", kOldPidEnv, "4294967296"},
      {"old pid missing", kOldPidEnv, std::nullopt},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto env = full;
    if (c.value) {
      env[c.var] = *c.value;
    } else {
      env.erase(c.var);
    }
    vars.set(env);
    EXPECT_EQ(read_handover_env(), std::nullopt);
  }

  // Once this replacement finished its handover it no longer presents one.
  vars.set(full);
  set_handover_finished();
  EXPECT_EQ(handover_context(), std::nullopt);
  // The variables are still set and valid: finishing changes only what handover_context gives, not
  // what is read from the environment.
  EXPECT_TRUE(read_handover_env().has_value());
}

TEST(ProcessIdentity, StartTicksSurviveACommandNameWithParenthesesAndBlanks) {
  // One pipe tells the child to rename itself, the other tells the parent it has done so, which
  // puts the two readings of the start time on either side of the rename.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t child = ::fork();
  if (child == 0) {
    char c;
    (void)!::read(to_child[0], &c, 1);
    ::prctl(PR_SET_NAME, "w) 1 2 (x) 9", 0, 0, 0);
    (void)!::write(to_parent[1], "r", 1);
    ::pause();
    _exit(0);
  }
  auto before = process_start_ticks(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(before);
  ASSERT_GT(*before, 0u);
  (void)!::write(to_child[1], "g", 1);
  char c;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  std::string comm;
  {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(child) + "/comm").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[64] = {};
    (void)!std::fgets(buf, sizeof buf, f);
    std::fclose(f);
    comm = buf;
  }
  // Without ") " inside the name the next check would prove nothing. Cutting at the first ") "
  // would leave "1 2 (x) 9) S ..." and shift every item.
  ASSERT_NE(comm.find(") "), std::string::npos) << comm;
  EXPECT_EQ(process_start_ticks(static_cast<std::uint32_t>(child)), before);
  EXPECT_TRUE(process_identity_matches(static_cast<std::uint32_t>(child), *before));
  EXPECT_FALSE(process_identity_matches(static_cast<std::uint32_t>(child), *before + 1));
  EXPECT_FALSE(process_identity_matches(static_cast<std::uint32_t>(child), 0));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_identity_matches(static_cast<std::uint32_t>(child), *before));
  EXPECT_EQ(process_start_ticks(static_cast<std::uint32_t>(child)), std::nullopt);

  auto own = current_process_identity();
  ASSERT_TRUE(own);
  EXPECT_TRUE(process_identity_matches(static_cast<std::uint32_t>(::getpid()), *own));
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST(ProcessIdentity, AnEndedChildNotYetReapedNoLongerMatches) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // Its stat file stays while it waits to be reaped, start time included.
  std::optional<std::uint64_t> ticks;
  std::string state;
  // The child is left unreaped on purpose, so it settles in state Z. Up to 2000 rounds of 1 ms
  // bound the wait.
  for (int i = 0; i < 2000 && state != "Z"; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The last ") " ends the name, whatever the name holds; the state is the one letter after it.
    auto close = line.rfind(") ");
    if (close != std::string::npos) state = line.substr(close + 2, 1);
    ticks = parse_stat_start_ticks(line);
    if (state != "Z") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(state, "Z");
  ASSERT_TRUE(ticks);
  // The start time of a zombie still reads the same, so a match has to look at the state as well
  // as the ticks.
  EXPECT_EQ(process_start_ticks(static_cast<std::uint32_t>(child)), ticks);
  EXPECT_FALSE(process_identity_matches(static_cast<std::uint32_t>(child), *ticks));
  ::waitpid(child, nullptr, 0);

  EXPECT_TRUE(stat_shows_ended_process("7 (a) b) Z 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 777 0"));
  EXPECT_TRUE(stat_shows_ended_process("7 (a) X 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 777 0"));
  // The Z here is the command name; the state is S.
  EXPECT_FALSE(stat_shows_ended_process("7 (Z) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 777 0"));
  EXPECT_FALSE(stat_shows_ended_process("7 (a) R 1"));
  // Killed, its files (and the node lock) already let go, not yet a zombie: the
  // exiting flag (0x4) in the flags item says it ended.
  EXPECT_TRUE(stat_shows_ended_process("7 (a) b) D 1 7 7 0 -1 4194564 0 0 0 0 0 0 0 0 20 0 1 0 777 0"));
  // 4194560 is 0x400100 and the value above, 4194564, is 0x400104: only the 0x4 bit differs.
  EXPECT_FALSE(stat_shows_ended_process("7 (a) S 1 7 7 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 777 0"));
}

TEST(ProcessIdentity, MalformedStatLinesGiveNothing) {
  // The start time is item 22 of the line, counting the pid as the first and the name as the
  // second.
  EXPECT_EQ(parse_stat_start_ticks("1 (a) S 0 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 777 0"), 777u);
  EXPECT_EQ(parse_stat_start_ticks("1 (a) S 0 1 1"), std::nullopt);
  // With no blank after the closing parenthesis, the end of the name is not recognised.
  EXPECT_EQ(parse_stat_start_ticks("1 (a)S 0 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 777 0"), std::nullopt);
  EXPECT_EQ(parse_stat_start_ticks("1 (a) S 0 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 -7 0"), std::nullopt);
}

TEST(HandoverFlags, WaitCompletesOnceTheHandoverIsNoLongerActive) {
  // Never prepared: at once.
  EXPECT_TRUE(block_on([]() -> awaitable<bool> {
    co_return co_await with_timeout(1s, wait_handover_inactive());
  }()));

  set_handover_active(true);
  set_connection_yielded(true);
  auto waiter = spawn("wait-handover", wait_handover_inactive());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waiter.finished());
  set_connection_yielded(false);  // a wake-up that does not end the wait
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiter.finished());
  set_handover_active(false);
  // The time limit turns a missed wake-up into a failure instead of a test that hangs.
  EXPECT_TRUE(block_on([&]() -> awaitable<bool> { co_return co_await with_timeout(5s, waiter.join()); }()));
}
