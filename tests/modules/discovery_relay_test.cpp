#include "modules/discovery_relay.hpp"
#include "modules/discovery_relay/core.hpp"
#include "modules/module_list.hpp"

#include "node/build_info.hpp"
#include "base/task.hpp"
#include "discovery.hpp"
#include "module/envelope.hpp"
#include "support/process/interactive.hpp"
#include "support/process/netns.hpp"
#include "support/eventually.hpp"
#include "support/process/process.hpp"
#include "support/build_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using namespace gpuz;
using namespace gpuz::modules;
using namespace gpuz::modules::discovery_relay;
using ::testing::HasSubstr;

namespace {

Json base_payload() {
  return Json{{"enabled", true},
              {"cluster", "default"},
              {"host", "ctl.example"},
              {"hostDetected", false},
              {"mtlsPort", 9443},
              {"spkiPin", "relay-pin-" + std::string(33, 'r')},
              {"enrollmentMode", "approval"},
              {"enrollmentExpiresAt", nullptr},
              {"directedAuthorities", {" CTL-A.example ", "10.231.42.1"}},
              {"discoveryPort", 48700}};
}

Json with(Json p, const Json& changes) {
  for (const auto& [k, v] : changes.items()) p[k] = v;
  return p;
}

std::optional<std::string> validation_of(const Json& payload) {
  auto c = read_lan_discovery_config(payload);
  if (!c) return "read: " + c.error();
  return validate_lan_discovery_config(*c);
}

std::string lan_peer() { return gpuz::test::binary_dir() + "/tests/fakes/lan_peer/lan_peer"; }

}  // namespace

TEST(DiscoveryRelaySettings, ValidationNamesTheFirstBrokenRule) {
  struct Case {
    const char* what;
    Json changes;
    std::optional<std::string> error;
  };
  const std::string c64(64, 'c');
  std::vector<Case> cases = {
      {"valid", Json::object(), std::nullopt},
      {"64-character cluster", {{"cluster", c64}}, std::nullopt},
      {"64 characters with blanks at both ends", {{"cluster", " " + std::string(62, 'c') + " "}}, std::nullopt},
      {"64 two-byte characters", {{"cluster", [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xc3\xa9"; return s; }()}},
       std::nullopt},
      {"65-character cluster", {{"cluster", c64 + "c"}}, "cluster must contain 1..64 characters"},
      {"blank cluster", {{"cluster", "   "}}, "cluster must contain 1..64 characters"},
      {"disabled with port 0", {{"enabled", false}, {"discoveryPort", 0}}, "ports must be non-zero"},
      {"mTLS port 0", {{"mtlsPort", 0}}, "ports must be non-zero"},
      {"enabled without host", {{"host", " "}}, "enabled discovery requires host and spkiPin"},
      {"enabled without pin", {{"spkiPin", ""}}, "enabled discovery requires host and spkiPin"},
      {"disabled without host or pin", {{"enabled", false}, {"host", ""}, {"spkiPin", ""}}, std::nullopt},
      {"mode with a capital", {{"enrollmentMode", "Automatic"}}, "invalid enrollmentMode"},
      {"enabled in token-only mode", {{"enrollmentMode", "disabled"}}, "discovery cannot be enabled in token-only mode"},
      {"disabled in token-only mode", {{"enabled", false}, {"enrollmentMode", "disabled"}}, std::nullopt},
      {"port above 65535", {{"discoveryPort", 65536}}, "read: invalid value: integer `65536`, expected u16"},
      {"authorities not a list", {{"directedAuthorities", "x"}}, "read: invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validation_of(with(base_payload(), c.changes)), c.error);
  }
  Json missing = base_payload();
  missing.erase("spkiPin");
  EXPECT_EQ(validation_of(missing), "read: missing field `spkiPin`");
  Json extra = with(base_payload(), {{"futureKey", 1}});
  EXPECT_EQ(validation_of(extra), std::nullopt);
  Json no_expiry = base_payload();
  no_expiry.erase("enrollmentExpiresAt");
  EXPECT_EQ(validation_of(no_expiry), std::nullopt);
}

// The settings arrive inside a command frame: a key the controller gave twice must
// reach the reader as given, not as the last of the two.
TEST(DiscoveryRelaySettings, AKeyRepeatedInTheFrameIsRefused) {
  std::string body = base_payload().dump();
  body.insert(1, R"("enabled":false,)");
  auto frame = accept_inbound_text(R"({"type":"cmd:lan_discovery_config","requestId":"r1","payload":)" + body +
                                   R"(,"timestamp":1})");
  ASSERT_TRUE(frame);
  auto c = read_lan_discovery_config(frame->payload);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error(), HasSubstr("duplicate field `enabled`"));
}

TEST(DiscoveryRelaySettings, QueriesAnsweredAndTheAnnouncement) {
  auto c = *read_lan_discovery_config(base_payload());
  struct Case {
    const char* what;
    std::string datagram;
    bool answered;
  };
  std::vector<Case> cases = {
      {"broadcast query", R"({"v":2,"kind":"duvevodive.query","cluster":"default","ts":1})", true},
      {"directed, case and blanks differ", R"({"v":2,"kind":"duvevodive.query","cluster":"default","directed_to":"Ctl-A.Example "})",
       true},
      {"directed at the announced host", R"({"v":2,"kind":"duvevodive.query","cluster":"default","directed_to":"CTL.example"})",
       true},
      {"directed null", R"({"v":2,"kind":"duvevodive.query","cluster":"default","directed_to":null})", true},
      {"directed elsewhere", R"({"v":2,"kind":"duvevodive.query","cluster":"default","directed_to":"other"})", false},
      {"other cluster", R"({"v":2,"kind":"duvevodive.query","cluster":"Default"})", false},
      {"version 1", R"({"v":1,"kind":"duvevodive.query","cluster":"default"})", false},
      {"an announcement", R"({"v":2,"kind":"duvevodive.announce","cluster":"default"})", false},
      {"no kind", R"({"v":2,"cluster":"default"})", false},
      {"not JSON", "ping", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto q = parse_relay_query(k.datagram, c.cluster);
    EXPECT_EQ(q && relay_answers(*q, c, c.host), k.answered);
  }

  Json info = Json{{"buildId", "b"}};
  auto text = encode_relay_announce(c, "10.1.2.3", info);
  auto a = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("v", "kind", "cluster", "host", "mtls_port", "spki_pin", "enrollment_mode",
                                           "enrollment_expires_at", "managerVersion", "managerBuildInfo", "ts"));
  EXPECT_EQ(a["host"], "10.1.2.3");
  EXPECT_EQ(a["mtls_port"], 9443);
  EXPECT_EQ(a["enrollment_expires_at"], nullptr);
  EXPECT_EQ(a["managerVersion"], build::kBuildId);
  EXPECT_EQ(a["managerBuildInfo"], info);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The worker's own discovery client accepts what the relay sends.
  auto parsed = parse_discovery_announce(text, "default");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host, "10.1.2.3");
  EXPECT_EQ(parsed->enrollment_mode, EnrollmentMode::Approval);
}

// The relay in namespace "a", queried from namespace "b" across a veth pair.
class RelayBetweenNamespaces : public ::testing::Test {
 protected:
  RelayBetweenNamespaces() : a_("relay-a"), b_("relay-b") {
    test::link_veth(a_, "10.231.42.1/24", b_, "10.231.42.2/24");
  }
  std::vector<std::string> in(const test::TestNetns& ns, std::vector<std::string> args) const {
    auto full = ns.exec_prefix();
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
  Json command(test::InteractiveProcess& relay, const Json& payload,
               const std::string& name = std::string(kLanDiscoveryConfigCommand)) {
    return Json::parse(relay.request(Json{{"command", name}, {"payload", payload}}.dump()));
  }
  // Sends one query from "b" and gives the first answer that came back, or ""
  // when none came within `wait` (with nobody listening, the port-unreachable
  // answer ends it at once with status 1). An answer is taken as soon as it comes,
  // so a query that expects one waits up to a limit only a hang reaches; that none
  // comes can only be seen by waiting, which the silent cases do for 3 s.
  static constexpr int kAnswerLimitSeconds = 60;
  static constexpr int kSilenceSeconds = 3;
  std::string query_from_b(const std::string& query, const std::string& to = "10.231.42.1:48700",
                          int wait_seconds = kSilenceSeconds) {
    static const std::string kQuery = R"(
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(float(sys.argv[2]))
s.connect((host, int(port)))
s.send(sys.stdin.buffer.read())
try:
    sys.stdout.buffer.write(s.recv(65536))
except socket.timeout:
    pass
except ConnectionRefusedError:
    sys.exit("Connection refused")
)";
    test::ProcessOptions opts;
    opts.own_netns = false;
    opts.timeout_seconds = wait_seconds + 30;
    opts.stdin_data = query;
    auto r = test::run_process(in(b_, {"python3", "-c", kQuery, to, std::to_string(wait_seconds)}), opts);
    EXPECT_TRUE(r.exit_code == 0 || (r.exit_code == 1 && r.err.find("Connection refused") != std::string::npos))
        << r.exit_code << " " << r.err;
    return r.out;
  }
  std::string answer_to(const std::string& query) {
    return query_from_b(query, "10.231.42.1:48700", kAnswerLimitSeconds);
  }

  test::TestNetns a_;
  test::TestNetns b_;
};

TEST_F(RelayBetweenNamespaces, AnswersWhileSwitchedOnAndReportsEachGeneration) {
  test::InteractiveProcess relay(in(a_, {lan_peer(), "relay"}));
  const std::string query = R"({"v":2,"kind":"duvevodive.query","cluster":"default","ts":1})";

  // Refused commands leave the relay as it was: off.
  EXPECT_EQ(command(relay, with(base_payload(), {{"discoveryPort", 0}, {"enabled", false}})),
            Json::parse(R"({"error":{"kind":"bad_payload","text":"ports must be non-zero"}})"));
  EXPECT_EQ(command(relay, base_payload(), "cmd:host_status"),
            Json::parse(R"({"error":{"kind":"bad_payload","text":"unsupported command: cmd:host_status"}})"));
  EXPECT_EQ(query_from_b(query), "");

  EXPECT_EQ(command(relay, base_payload()).dump(),
            R"({"ok":{"enabled":true,"discoveryPort":48700,"active":true,"error":null}})") << relay.err();
  auto answer = Json::parse(answer_to(query));
  EXPECT_EQ(answer["host"], "ctl.example");
  EXPECT_EQ(answer["mtls_port"], 9443);
  EXPECT_EQ(answer["kind"], "duvevodive.announce");
  EXPECT_EQ(answer["managerVersion"], build::kBuildId);
  EXPECT_TRUE(answer["managerBuildInfo"].is_object());

  // Directed queries: answered for a configured authority (case and blanks aside),
  // not for another name.
  EXPECT_NE(answer_to(R"({"v":2,"kind":"duvevodive.query","cluster":"default","directed_to":"Ctl-A.Example "})"), "");
  EXPECT_EQ(query_from_b(R"({"v":2,"kind":"duvevodive.query","cluster":"default","directed_to":"ctl-b.example"})"), "");

  // The worker's own clients find it: by broadcast, and directed at its address.
  test::ProcessOptions opts;
  opts.own_netns = false;
  auto first = test::run_process(in(b_, {lan_peer(), "discover-first", "default", "48700", "60000"}), opts);
  auto found = Json::parse(first.out)["found"];
  ASSERT_EQ(found.size(), 1u) << first.err;
  EXPECT_EQ(found[0]["host"], "ctl.example");
  auto directed = test::run_process(in(b_, {lan_peer(), "discover-directed", "default", "48700", "60000", "10.231.42.1"}), opts);
  EXPECT_EQ(Json::parse(directed.out)["found"].size(), 1u) << directed.err;

  // With host detection, the announced host is the relay's address towards the querier.
  EXPECT_EQ(command(relay, with(base_payload(), {{"hostDetected", true}}))["ok"]["active"], true);
  EXPECT_EQ(Json::parse(answer_to(query))["host"], "10.231.42.1");

  // The same settings twice: each rebinds and reports active.
  EXPECT_EQ(command(relay, base_payload())["ok"]["active"], true);
  EXPECT_EQ(command(relay, base_payload())["ok"]["active"], true);

  // Switched off: inactive without error, and silent.
  EXPECT_EQ(command(relay, with(base_payload(), {{"enabled", false}})).dump(),
            R"({"ok":{"enabled":false,"discoveryPort":48700,"active":false,"error":null}})");
  EXPECT_EQ(query_from_b(query), "");

  relay.close_input();
  EXPECT_EQ(relay.read_line(10000), R"({"task_ended":true})");
}

// A burst of queries from one source address gets a handful of answers, not one
// answer (five times the query's size) per query; the refusals are logged once.
TEST_F(RelayBetweenNamespaces, ABurstFromOneSourceIsNotReflected) {
  test::InteractiveProcess relay(in(a_, {lan_peer(), "relay"}));
  ASSERT_EQ(command(relay, base_payload())["ok"]["active"], true) << relay.err();
  const std::string burst = R"(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
q = b'{"v":2,"kind":"duvevodive.query","cluster":"default","ts":1}'
for _ in range(200):
    s.sendto(q, ("10.231.42.1", 48700))
# The first answer may be slow on a loaded machine; the rest of the handful follow it.
s.settimeout(60)
answers = 0
end = time.time() + 60
while time.time() < end:
    try:
        s.recvfrom(65536)
        answers += 1
        s.settimeout(0.5)
    except socket.timeout:
        break
time.sleep(1.2)
s.sendto(q, ("10.231.42.1", 48700))
print(answers)
)";
  test::ProcessOptions opts;
  opts.own_netns = false;
  opts.timeout_seconds = 120;
  auto r = test::run_process(in(b_, {"python3", "-c", burst}), opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const int answers = std::stoi(r.out);
  EXPECT_GE(answers, 1);
  EXPECT_LE(answers, 5);
  EXPECT_TRUE(test::eventually(
      [&] { return relay.err().find("LAN discovery relay answers limited") != std::string::npos; }))
      << relay.err();
  EXPECT_NE(relay.err().find("dropped="), std::string::npos) << relay.err();
}

TEST_F(RelayBetweenNamespaces, APortHeldByAnotherSocketIsReportedNotFailed) {
  test::Daemon holder(in(a_, {"socat", "-u", "UDP-RECV:48701", "OPEN:/dev/null"}), [] {
    test::ProcessOptions o;
    o.own_netns = false;
    return o;
  }());
  bool bound = false;
  for (int i = 0; i < 100 && !bound; ++i) {
    bound = a_.sh("ss -ulnH 'sport = :48701'").find("48701") != std::string::npos;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(bound) << holder.err();
  test::InteractiveProcess relay(in(a_, {lan_peer(), "relay"}));
  Json answer = command(relay, with(base_payload(), {{"discoveryPort", 48701}}));
  EXPECT_EQ(answer["ok"]["active"], false) << answer.dump();
  EXPECT_THAT(answer["ok"]["error"].get<std::string>(), HasSubstr("in use"));
  // Another port still works.
  EXPECT_EQ(command(relay, base_payload())["ok"]["active"], true);
}

TEST(DiscoveryRelayTask, HandlersLearnWhenTheTaskIsSlowOrGone) {
  // Switched off, the relay opens no socket, so this runs in the test's own process.
  const Json off = with(base_payload(), {{"enabled", false}});
  auto relay = std::make_shared<DiscoveryRelay>();

  // No task yet: nobody reports within 2 s.
  const auto started = Clock::now();
  auto r = block_on(relay->handle(kLanDiscoveryConfigCommand, off));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RelayCommandError::Kind::Failed);
  EXPECT_EQ(r.error().text, "discovery relay activation timed out");
  EXPECT_GE(Clock::now() - started, kRelayActivationTimeout);

  // The task picks up the newest settings and reports them.
  TaskHandle task = spawn("discovery-relay", relay->task());
  r = block_on(relay->handle(kLanDiscoveryConfigCommand, off));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->dump(), R"({"enabled":false,"discoveryPort":48700,"active":false,"error":null})");

  // A second task body for the same relay does nothing.
  EXPECT_TRUE(block_on(with_timeout(std::chrono::seconds(1), relay->task())));

  // Once the task is gone, handlers say so at once.
  block_on(abort_and_join(task));
  r = block_on(relay->handle(kLanDiscoveryConfigCommand, off));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "discovery relay loop stopped");

  // Dropping the relay ends a running task.
  auto second = std::make_shared<DiscoveryRelay>();
  TaskHandle t2 = spawn("discovery-relay", second->task());
  second.reset();
  EXPECT_TRUE(block_on(with_timeout(std::chrono::seconds(5), t2.join())));
  EXPECT_FALSE(t2.panicked());
}

TEST(DiscoveryRelayModuleSlot, FirstInTheRegistryWithItsOneCommand) {
  auto registry = build_module_registry();
  ASSERT_FALSE(registry->modules().empty());
  EXPECT_EQ(registry->modules().front()->name(), "discovery_relay");
  const Module* m = registry->find(kLanDiscoveryConfigCommand);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name(), "discovery_relay");
  EXPECT_THAT(std::vector<std::string_view>(m->commands().begin(), m->commands().end()),
              ::testing::ElementsAre(kLanDiscoveryConfigCommand));

  ModuleContext ctx;
  auto status = m->status(ctx);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "host-network UDP responder controlled by the controller");
  // A foreign command is a bad payload, not "unavailable"; an invalid one names
  // its fault. Neither needs the relay task.
  auto foreign = block_on(m->handle("cmd:other", Json::object(), ctx));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "bad payload: unsupported command: cmd:other");
  auto invalid = block_on(m->handle(kLanDiscoveryConfigCommand, with(base_payload(), {{"mtlsPort", 0}}), ctx));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "bad payload: ports must be non-zero");
  // Without its task the relay cannot report: the command fails as it says.
  auto slow = block_on(m->handle(kLanDiscoveryConfigCommand, with(base_payload(), {{"enabled", false}}), ctx));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().display(), "discovery relay activation timed out");
}
