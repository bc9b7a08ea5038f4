#include "discovery.hpp"

#include "base/runtime.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"
#include "support/build_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace gpuz;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

const std::string kPinA = "pinA_" + std::string(38, 'a');
const std::string kPinB = "pinB_" + std::string(38, 'b');

std::string announce(const nlohmann::ordered_json& changes, const std::vector<std::string>& omit = {}) {
  nlohmann::ordered_json a = {{"v", 2},
                              {"kind", "duvevodive.announce"},
                              {"cluster", "default"},
                              {"host", "10.0.0.5"},
                              {"mtls_port", 8443},
                              {"spki_pin", kPinA},
                              {"enrollment_mode", "approval"},
                              {"enrollment_expires_at", "2030-01-01T00:00:00Z"}};
  for (const auto& [k, v] : changes.items()) a[k] = v;
  for (const auto& k : omit) a.erase(k);
  return a.dump();
}

std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  const auto parsed = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

DiscoveredController controller(std::string pin, EnrollmentMode mode, std::string host = "h") {
  return DiscoveredController{std::move(host), std::move(pin), std::nullopt, 8443, mode};
}

// A test controller with its discovery announcer on the host's loopback, for
// directed discovery from this process.
std::unique_ptr<test::TestController> loopback_announcer(nlohmann::json discovery) {
  test::TestControllerOptions opts;
  opts.own_netns = false;
  opts.config = {{"discovery", std::move(discovery)}};
  return std::make_unique<test::TestController>(opts);
}

std::string lan_peer() { return gpuz::test::binary_dir() + "/tests/fakes/lan_peer/lan_peer"; }

// Runs the LAN peer inside a namespace and gives its JSON line.
nlohmann::json run_lan_peer(const test::TestNetns& ns, std::vector<std::string> args) {
  std::vector<std::string> full = ns.exec_prefix();
  full.push_back(lan_peer());
  full.insert(full.end(), args.begin(), args.end());
  test::ProcessOptions opts;
  opts.own_netns = false;
  opts.timeout_seconds = 30;
  auto r = test::run_process(full, opts);
  if (r.exit_code != 0) throw std::runtime_error("lan_peer failed: " + r.err);
  return nlohmann::json::parse(r.out);
}

}  // namespace

TEST(DiscoveryDatagrams, QueriesHoldExactlyTheirMembersInOrder) {
  auto broadcast = encode_discovery_query("default", std::nullopt);
  ASSERT_TRUE(broadcast);
  EXPECT_THAT(keys_of(*broadcast), ElementsAre("v", "kind", "cluster", "ts"));
  EXPECT_THAT(*broadcast, ::testing::StartsWith(R"({"v":2,"kind":"duvevodive.query","cluster":"default","ts":)"));
  auto directed = encode_discovery_query("gpu-a", std::string_view("ctl.example"));
  ASSERT_TRUE(directed);
  EXPECT_THAT(keys_of(*directed), ElementsAre("v", "kind", "cluster", "directed_to", "ts"));
  EXPECT_THAT(*directed, ::testing::HasSubstr(R"("cluster":"gpu-a","directed_to":"ctl.example","ts":)"));
  EXPECT_EQ(directed->find(' '), std::string::npos);
  // A cluster name that is not UTF-8 cannot be encoded.
  EXPECT_FALSE(encode_discovery_query("bad\xff", std::nullopt));
}

TEST(DiscoveryDatagrams, AnnouncementsAreValidatedMemberByMember) {
  struct Case {
    const char* what;
    std::string datagram;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"complete", announce({}), true},
      {"without enrollment_expires_at", announce({}, {"enrollment_expires_at"}), true},
      {"enrollment_expires_at null", announce({{"enrollment_expires_at", nullptr}}), true},
      {"extra member", announce({{"managerVersion", "1.2.3"}}), true},
      {"trailing white space", announce({}) + " \n", true},
      {"version 1", announce({{"v", 1}}), false},
      {"version 3", announce({{"v", 3}}), false},
      {"negative version", announce({{"v", -2}}), false},
      {"query kind", announce({{"kind", "duvevodive.query"}}), false},
      {"other cluster case", announce({{"cluster", "Default"}}), false},
      {"without enrollment_mode", announce({}, {"enrollment_mode"}), false},
      {"unknown enrollment_mode", announce({{"enrollment_mode", "Automatic"}}), false},
      {"empty host", announce({{"host", ""}}), false},
      {"empty pin", announce({{"spki_pin", ""}}), false},
      {"port 0", announce({{"mtls_port", 0}}), false},
      {"port above 65535", announce({{"mtls_port", 65536}}), false},
      {"port as text", announce({{"mtls_port", "8443"}}), false},
      {"expiry as number", announce({{"enrollment_expires_at", 5}}), false},
      {"member given twice", announce({}).substr(0, announce({}).size() - 1) + R"(,"host":"x"})", false},
      {"trailing bytes", announce({}) + "x", false},
      {"array form", R"([2,"duvevodive.announce","default","h",8443,"p","approval",null])", false},
      {"not JSON", "hello", false},
      {"truncated", announce({}).substr(0, 40), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_discovery_announce(c.datagram, "default");
    EXPECT_EQ(r.has_value(), c.accepted);
  }
  auto full = parse_discovery_announce(announce({{"enrollment_mode", "automatic"}}), "default");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (DiscoveredController{"10.0.0.5", kPinA, "2030-01-01T00:00:00Z", 8443, EnrollmentMode::Automatic}));
}

TEST(DiscoveryDatagrams, CollectedAnswersKeepOneEntryPerPin) {
  std::vector<DiscoveredController> list;
  merge_discovered(list, controller(kPinA, EnrollmentMode::Disabled, "first"));
  merge_discovered(list, controller(kPinB, EnrollmentMode::Approval, "other"));
  merge_discovered(list, controller(kPinA, EnrollmentMode::Automatic, "second"));
  // The disabled entry is replaced in place, not moved to the end.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].host, "second");
  EXPECT_EQ(list[0].enrollment_mode, EnrollmentMode::Automatic);
  EXPECT_EQ(list[1].host, "other");

  std::vector<DiscoveredController> kept;
  merge_discovered(kept, controller(kPinA, EnrollmentMode::Approval, "first"));
  merge_discovered(kept, controller(kPinA, EnrollmentMode::Automatic, "second"));
  merge_discovered(kept, controller(kPinA, EnrollmentMode::Disabled, "third"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].host, "first");
  EXPECT_EQ(kept[0].enrollment_mode, EnrollmentMode::Approval);
}

TEST(DirectedDiscovery, QueriesTheBareHostOnTheDiscoveryPort) {
  auto ctl = loopback_announcer({{"port", 0}, {"host", "127.0.0.1"}});
  const auto port = ctl->discovery_port();
  ASSERT_NE(port, 0);
  auto found = block_on(discover_controllers(
      5s, "default", {"wss://127.0.0.1:8443/ws/worker"}, port));
  ASSERT_TRUE(found) << ctl->log();
  EXPECT_EQ(found->host, "127.0.0.1");
  EXPECT_EQ(found->mtls_port, ctl->port());
  EXPECT_EQ(found->spki_pin, ctl->ca_pin());
  EXPECT_EQ(found->enrollment_mode, EnrollmentMode::Approval);
  auto queries = ctl->discovery_queries();
  ASSERT_FALSE(queries.empty());
  auto q = nlohmann::json::parse(queries[0]["data"].get<std::string>());
  EXPECT_EQ(q["directed_to"], "127.0.0.1");
  EXPECT_EQ(q["cluster"], "default");
}

TEST(DirectedDiscovery, AnswersFromAnAddressThatWasNotQueriedAreIgnored) {
  // The announcer answers from 127.0.0.2: a datagram the worker did not ask that
  // address for. Without an accepted answer the query goes out once a second, and
  // the ignored answers do not make it go out more often.
  auto ctl = loopback_announcer({{"reply_from", "127.0.0.2"}});
  const auto started = Clock::now();
  auto found = block_on(discover_controllers(3s, "default", {"127.0.0.1"}, ctl->discovery_port()));
  const auto took = Clock::now() - started;
  EXPECT_FALSE(found);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 5s);
  auto n = ctl->discovery_queries().size();
  EXPECT_GE(n, 3u);
  EXPECT_LE(n, 4u);
}

TEST(DirectedDiscovery, EachHostNameGetsItsOwnQueryPerPass) {
  // Both names reach the same announcer; the first answer ends the operation, so
  // the first pass is what the announcer sees first.
  auto ctl = loopback_announcer({{"cluster", "c1"}, {"answers", nlohmann::json::array({{{"cluster", "other"}}})}});
  auto found = block_on(discover_controllers(1500ms, "c1", {"127.0.0.1", "https://127.0.0.1:9/x", "localhost"},
                                             ctl->discovery_port()));
  EXPECT_FALSE(found);  // every answer names another cluster
  std::vector<std::string> directed;
  for (const auto& q : ctl->discovery_queries()) {
    directed.push_back(nlohmann::json::parse(q["data"].get<std::string>())["directed_to"]);
  }
  ASSERT_GE(directed.size(), 2u);
  // One query per distinct (address, name): the same host twice counts once.
  EXPECT_EQ(directed[0], "127.0.0.1");
  EXPECT_EQ(directed[1], "localhost");
  EXPECT_EQ(std::count(directed.begin(), directed.end(), "127.0.0.1"),
            std::count(directed.begin(), directed.end(), "localhost"));
}

// A datagram longer than the limit is ignored as a whole: never read as its first
// 4096 bytes, which here would be a complete announcement followed by blanks.
TEST(DirectedDiscovery, AnAnnouncementPastTheSizeLimitIsIgnored) {
  auto padded = [](const std::string& pin, std::size_t size) {
    std::string a = announce({{"host", "127.0.0.1"}, {"spki_pin", pin}, {"enrollment_expires_at", nullptr}});
    a.resize(size, ' ');
    return a;
  };
  auto ctl = loopback_announcer(
      {{"answers", nlohmann::json::array({{{"_raw", padded(kPinA, kDiscoveryDatagramBuffer + 1)}},
                                          {{"_raw", padded(kPinB, kDiscoveryDatagramBuffer)}}})}});
  auto found = block_on(discover_controllers(5s, "default", {"127.0.0.1"}, ctl->discovery_port()));
  ASSERT_TRUE(found) << ctl->log();
  EXPECT_EQ(found->spki_pin, kPinB);
}

TEST(DirectedDiscovery, WithoutAnyUsableAddressItReturnsAtOnce) {
  const auto started = Clock::now();
  auto found = block_on(discover_controllers(5s, "default", {"wss://:8443", "host:notaport", ""}, 48700));
  EXPECT_FALSE(found);
  EXPECT_LT(Clock::now() - started, 1s);
}

// A directed pass that finds nothing says, for each configured address in order,
// why it gave nothing; the node's log names the address from that.
TEST(DirectedDiscovery, APassThatFindsNothingSaysWhyForEachAddress) {
  // A bound UDP socket that never answers: the query arrives and nothing comes back.
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = silent.local_endpoint().port();
  std::vector<DirectedAddressProblem> problems;
  auto found = block_on(discover_controllers(1500ms, "default", {"wss://:8443", "127.0.0.1", "host:notaport"}, port,
                                             problems));
  EXPECT_FALSE(found);
  using K = DirectedAddressProblem::Kind;
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].kind, K::Unparsable);
  EXPECT_EQ(problems[0].address, "wss://:8443");
  EXPECT_EQ(problems[0].reason, "config: no host in wss://:8443");
  EXPECT_EQ(problems[1].kind, K::Unreachable);
  EXPECT_EQ(problems[1].address, "127.0.0.1");
  EXPECT_EQ(problems[1].reason, fmt::format("no discovery answer on UDP port {} within 1500ms", port));
  EXPECT_EQ(problems[2].kind, K::Unparsable);
  EXPECT_EQ(problems[2].reason, "config: bad port in host:notaport");

  // A pass that finds a controller has nothing to report.
  auto ctl = loopback_announcer({{"host", "127.0.0.1"}});
  std::vector<DirectedAddressProblem> none;
  auto answered = block_on(discover_controllers(5s, "default", {"wss://:8443", "127.0.0.1"}, ctl->discovery_port(),
                                                none));
  ASSERT_TRUE(answered) << ctl->log();
  EXPECT_TRUE(none.empty());
}

TEST(AddressReportLimiter, NamesEachAddressAtMostOncePerInterval) {
  AddressReportLimiter limiter(std::chrono::minutes(1));
  const auto t0 = Clock::now();
  struct Step {
    const char* address;
    Clock::duration at;
    bool reported;
  };
  const Step steps[] = {
      {"a", 0s, true},   {"a", 5s, false},  {"b", 5s, true},   {"a", 59s, false},
      {"a", 60s, true},  {"b", 64s, false}, {"b", 65s, true},  {"a", 119s, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("{} at {}s", s.address, std::chrono::duration_cast<std::chrono::seconds>(s.at).count()));
    EXPECT_EQ(limiter.should_report(s.address, t0 + s.at), s.reported);
  }
}

// Broadcast discovery between two namespaces joined by a veth pair: the worker
// side ("b") has no route but the one for the limited broadcast, so its queries
// reach the controller side ("a") and nothing else. A second announcer listens on
// the worker side's own loopback, which the query also goes to.
TEST(BroadcastDiscovery, FindsControllersOnTheLinkAndOnTheLoopback) {
  test::TestNetns a("disc-a");
  test::TestNetns b("disc-b");
  test::link_veth(a, "10.231.41.1/24", b, "10.231.41.2/24");

  test::TestControllerOptions remote;
  remote.netns = a.name();
  remote.host = "10.231.41.1";
  remote.config = {{"lan", {{"mode", "automatic"}}},
                   {"discovery",
                    {{"port", 48700},
                     {"bind", "0.0.0.0"},
                     // The same pin twice (disabled, then open) and a foreign cluster.
                     {"answers", nlohmann::json::array({{{"enrollment_mode", "disabled"}},
                                                        nlohmann::json::object(),
                                                        {{"cluster", "other"}}})}}}};
  test::TestController remote_ctl(remote);

  test::TestControllerOptions local;
  local.netns = b.name();
  local.config = {{"discovery", {{"port", 48700}}}};
  test::TestController local_ctl(local);

  auto all = run_lan_peer(b, {"discover-all", "default", "48700", "2500"});
  std::map<std::string, nlohmann::json> by_host;
  for (const auto& f : all["found"]) by_host[f["host"]] = f;
  ASSERT_EQ(all["found"].size(), 2u) << all.dump() << remote_ctl.log() << local_ctl.log();
  EXPECT_EQ(by_host["10.231.41.1"]["enrollment_mode"], "automatic");
  EXPECT_EQ(by_host["10.231.41.1"]["spki_pin"], remote_ctl.ca_pin());
  EXPECT_EQ(by_host["10.231.41.1"]["mtls_port"], remote_ctl.port());
  EXPECT_EQ(by_host["127.0.0.1"]["spki_pin"], local_ctl.ca_pin());
  EXPECT_GE(all["elapsed_ms"].get<int>(), 2500);

  // The remote announcer saw the broadcast from the worker side's link address.
  // Four answers per query (three remote, one local) do not multiply the queries:
  // one pass a second, each to the broadcast address and the loopback.
  auto queries = remote_ctl.discovery_queries();
  ASSERT_FALSE(queries.empty());
  EXPECT_LE(queries.size(), 4u);
  EXPECT_LE(local_ctl.discovery_queries().size(), 4u);
  EXPECT_EQ(queries[0]["from"][0], "10.231.41.2");
  auto q = nlohmann::json::parse(queries[0]["data"].get<std::string>());
  EXPECT_FALSE(q.contains("directed_to"));

  auto first = run_lan_peer(b, {"discover-first", "default", "48700", "5000"});
  ASSERT_EQ(first["found"].size(), 1u);
  EXPECT_LT(first["elapsed_ms"].get<int>(), 2000);

  auto none = run_lan_peer(b, {"discover-first", "nobody", "48700", "1200"});
  EXPECT_TRUE(none["found"].empty());
  EXPECT_GE(none["elapsed_ms"].get<int>(), 1200);
}
