// The engines found again at a session's start: their addresses, their routes and
// their metrics targets, through the client double (published ports and labels the
// test engine cannot show with host networking).
#include "workloads/engines.hpp"

#include "workloads/engine_routes.hpp"
#include "workloads/process/supervision.hpp"
#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace gpuz::workloads {
namespace {

using test::FakeDockerClient;
using test::listed;

// Builds the part of a container inspection that address selection reads:
// NetworkSettings.Networks.{name}.IPAddress, plus the top-level IPAddress when top is not empty.
// Pairs go in as given, because the order of the networks matters to the cases below.
Json networks(std::vector<std::pair<std::string, std::string>> nets, std::string top = "") {
  Json ns = Json::object();
  ns["Networks"] = Json::object();
  // A network with an empty ip still gets its entry, so "attached but without an address" differs
  // from "not attached".
  for (auto& [name, ip] : nets) ns["Networks"][name]["IPAddress"] = ip;
  if (!top.empty()) ns["IPAddress"] = top;
  Json j = Json::object();
  j["NetworkSettings"] = ns;
  return j;
}

TEST(EngineAddress, SelectionByNetworkThenOrderThenTopLevel) {
  struct Case {
    const char* name;
    Json inspection;
    std::optional<std::string> network;
    std::optional<std::string> address;
  };
  const std::vector<Case> table = {
      {"named_network", networks({{"zz", "10.0.0.9"}, {"backend", "10.0.1.2"}}), "backend", "10.0.1.2"},
      {"named_without_address_falls_to_order", networks({{"zz", "10.0.0.9"}, {"backend", ""}}), "backend", "10.0.0.9"},
      {"unknown_network_falls_to_order", networks({{"zz", "10.0.0.9"}, {"aa", "10.0.0.1"}}), "nope", "10.0.0.9"},
      {"map_order_is_the_records", networks({{"zz", ""}, {"yy", "10.0.0.7"}, {"aa", "10.0.0.1"}}), std::nullopt,
       "10.0.0.7"},
      {"host_network_has_none", networks({{"host", ""}}), "host", std::nullopt},
      {"top_level", networks({{"x", ""}}, "172.17.0.3"), std::nullopt, "172.17.0.3"},
      {"no_networks_top_level", networks({}, "172.17.0.4"), "backend", "172.17.0.4"},
      {"no_settings", Json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : table) EXPECT_EQ(select_engine_address(c.inspection, c.network), c.address) << c.name;
}

// The preferred network comes from the environment, which the whole process shares, so the
// variable is unset again at the end for the tests that follow.
CO_TEST(EngineAddress, InspectionFailureOrNoAddressGivesLoopback) {
  ::setenv("BACKEND_DOCKER_NETWORK", "backend", 1);
  FakeDockerClient engine;
  engine.inspections["with"] = networks({{"other", "10.0.0.9"}, {"backend", "10.0.1.2"}});
  engine.inspections["none"] = networks({{"host", ""}});
  EXPECT_EQ(co_await inspect_engine_container_host(engine, "with"), "10.0.1.2");
  EXPECT_EQ(co_await inspect_engine_container_host(engine, "none"), "127.0.0.1");
  // No inspection is recorded under "missing", so this is the failing call; "none" above is
  // inspected well but yields no address. Both end at loopback.
  EXPECT_EQ(co_await inspect_engine_container_host(engine, "missing"), "127.0.0.1");
  ::unsetenv("BACKEND_DOCKER_NETWORK");
}

// Empty pieces are skipped, but one bad piece, even a leading space, rejects the whole list. An
// empty string is a valid empty list, not a failure.
TEST(EngineMetricsLabels, GpuIdList) {
  EXPECT_EQ(parse_gpu_id_list("0,2,5"), (std::vector<std::uint32_t>{0, 2, 5}));
  EXPECT_EQ(parse_gpu_id_list(",1,,3,"), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(parse_gpu_id_list(""), std::vector<std::uint32_t>{});
  EXPECT_FALSE(parse_gpu_id_list("1,x").has_value());
  EXPECT_FALSE(parse_gpu_id_list("1, 2").has_value());
  // 4294967296 is 2^32, one more than a uint32 holds; it must be refused and not wrap to GPU 0.
  EXPECT_FALSE(parse_gpu_id_list("4294967296").has_value());
}

DockerContainer::Fields engine_with_ports(std::string id, std::string name, std::vector<DockerPort> ports) {
  auto c = listed(std::move(id), std::move(name));
  c.ports = std::move(ports);
  return c;
}

CO_TEST(EngineRoutes, TheTableHoldsExactlyThePublishedPortsOfRunningEngines) {
  test::LogCapture logs;
  // A route that no container backs. It must be gone afterwards, which shows that the rebuild
  // replaces the table and does not merge into it.
  record_engine_route(9999, "left-over", "127.0.0.1");
  FakeDockerClient engine;
  // Port 9000 has no host port and gives no route; /myapp publishes 18002 but its name is not an
  // engine's. That leaves 18000 and 18001.
  engine.containers = {
      engine_with_ports("aaaaaaaaaaaaaaaa", "/infer-a",
                        {DockerPort{"127.0.0.1", 8000, 18000, "tcp"}, DockerPort{"", 9000, std::nullopt, "tcp"}}),
      engine_with_ports("bbbbbbbbbbbbbbbb", "/recipe-b", {DockerPort{"0.0.0.0", 8000, 18001, "tcp"}}),
      engine_with_ports("cccccccccccccccc", "/myapp", {DockerPort{"127.0.0.1", 80, 18002, "tcp"}}),
  };
  // Just the first engine has an inspection, so its route gets the bridge address while the second
  // falls back to 127.0.0.1.
  engine.inspections["aaaaaaaaaaaaaaaa"] = networks({{"bridge", "172.17.0.2"}});
  co_await rebuild_engine_routes(engine);
  std::map<std::uint16_t, std::pair<std::string, std::string>> seen;
  engine_route_table().modify([&](EngineRouteTable::Routes& r) {
    for (const auto& [port, route] : r) seen[port] = {route.workload_id, route.host};
  });
  EXPECT_EQ(seen, (std::map<std::uint16_t, std::pair<std::string, std::string>>{
                      {18000, {"aaaaaaaaaaaaaaaa", "172.17.0.2"}}, {18001, {"bbbbbbbbbbbbbbbb", "127.0.0.1"}}}));
  EXPECT_EQ(logs.count({"WARN", "engine still bound to 0.0.0.0 — relaunch to secure", "bbbbbbbbbbbb", "18001"}), 1u);
  // Thirteen b's would match an id cut too late; the twelve expected above would not.
  EXPECT_EQ(logs.count({"bbbbbbbbbbbbb"}), 0u) << "container_id is 12 characters";
  EXPECT_EQ(logs.count({"engine still bound"}), 1u);
}

// Engines on the host network publish no port, and process engines are not
// containers at all: both keep serving while the session reconnects, so both keep
// their routes.
CO_TEST(EngineRoutes, HostNetworkEnginesAndRunningProcessEnginesKeepTheirRoutes) {
  // The route table is shared by the process, so routes from earlier tests are dropped first.
  engine_route_table().modify([](EngineRouteTable::Routes& r) { r.clear(); });
  FakeDockerClient engine;
  auto host_net = listed("hhhhhhhhhhhhhhhh", "/recipe-h");
  // With no published port, the label is the one source of the route's port. The engine without
  // the label and the one whose label is not a number get no route.
  host_net.labels = {{"com.gpu-zorvane.engine-metrics.port", "8003"}};
  auto unlabelled = listed("uuuuuuuuuuuuuuuu", "/recipe-u");
  auto bad_label = listed("xxxxxxxxxxxxxxxx", "/recipe-x");
  bad_label.labels = {{"com.gpu-zorvane.engine-metrics.port", "port"}};
  engine.containers = {host_net, unlabelled, bad_label};
  auto& table = workloads::process_workload_table();
  {
    // The guard's block ends before the rebuild, so the lock is not held across the co_await.
    std::lock_guard lk(table.m);
    // Three process entries, of which one earns a route: it has a child and a port. The second is
    // marked stopped although it has a port, the third has a child but no port.
    workloads::ProcessWorkload running;
    running.child = std::make_shared<workloads::EngineChild>(999999);
    running.port = 8005;
    table.entries.insert_or_assign("process-999999", running);
    workloads::ProcessWorkload stopped;
    stopped.port = 8006;
    stopped.stopped = true;
    table.entries.insert_or_assign("process-999998", stopped);
    workloads::ProcessWorkload portless;
    portless.child = std::make_shared<workloads::EngineChild>(999997);
    table.entries.insert_or_assign("process-999997", portless);
  }
  co_await rebuild_engine_routes(engine);
  {
    std::lock_guard lk(table.m);
    // The process table outlives this test, so its entries are taken out again.
    table.entries.erase("process-999999");
    table.entries.erase("process-999998");
    table.entries.erase("process-999997");
  }
  std::map<std::uint16_t, std::pair<std::string, std::string>> seen;
  engine_route_table().modify([&](EngineRouteTable::Routes& r) {
    for (const auto& [port, route] : r) seen[port] = {route.workload_id, route.host};
    r.clear();
  });
  EXPECT_EQ(seen, (std::map<std::uint16_t, std::pair<std::string, std::string>>{
                      {8003, {"hhhhhhhhhhhhhhhh", "127.0.0.1"}}, {8005, {"process-999999", "127.0.0.1"}}}));
}

CO_TEST(EngineRoutes, AFailedListingLeavesTheTable) {
  engine_route_table().modify([](EngineRouteTable::Routes& r) { r.clear(); });
  record_engine_route(9999, "kept", "127.0.0.1");
  FakeDockerClient engine;
  // A listing error must not be read as "no engines": that would drop the routes of engines that
  // still serve.
  engine.list_error = "engine down";
  co_await rebuild_engine_routes(engine);
  EXPECT_EQ(engine_route_table().count(), std::optional<std::size_t>(1));
  engine_route_table().modify([](EngineRouteTable::Routes& r) { r.clear(); });
}

CO_TEST(EngineMetricsDiscovery, LabelledContainersWithAKnownDialectOnly) {
  // Starts from a complete, valid label set and applies the overrides, so each container below
  // differs from "good" in one label. The value "-" removes the label.
  auto labelled = [](std::string id, std::map<std::string, std::string> over) {
    auto c = listed(std::move(id), "/whatever");
    c.labels = {{"com.gpu-zorvane.engine-metrics.engine", "vllm"},
                {"com.gpu-zorvane.engine-metrics.image", "vllm/vllm-openai:v0.8.5"},
                {"com.gpu-zorvane.engine-metrics.port", "8000"},
                {"com.gpu-zorvane.engine-metrics.gpu-ids", "0,,3"}};
    for (auto& [k, v] : over) {
      if (v == "-") c.labels.erase(k);
      else c.labels.set(k, v);
    }
    return c;
  };
  FakeDockerClient engine;
  // 70000 is above the highest port, 65535; "GPU-1" is not a numeric id; "tgi" has no known
  // dialect. A container with such a label is left out, and the others are still reported.
  engine.containers = {
      labelled("good", {}),
      labelled("no-port", {{"com.gpu-zorvane.engine-metrics.port", "-"}}),
      labelled("bad-port", {{"com.gpu-zorvane.engine-metrics.port", "70000"}}),
      labelled("bad-gpus", {{"com.gpu-zorvane.engine-metrics.gpu-ids", "0,GPU-1"}}),
      labelled("unknown-engine", {{"com.gpu-zorvane.engine-metrics.engine", "tgi"}}),
      listed("unlabelled", "/infer-x"),
  };
  // Its labels are as valid as those of "good"; the state alone excludes it.
  engine.containers.push_back(labelled("stopped", {}));
  engine.containers.back().state = "exited";
  auto targets = co_await discover_engine_metrics_targets(engine);
  CO_ASSERT_TRUE(targets.has_value());
  // Must stop the test on failure, since front() on an empty list is undefined.
  CO_ASSERT_TRUE(targets->size() == 1u);
  const auto& t = targets->front();
  EXPECT_EQ(t.workload_id, "good");
  EXPECT_EQ(t.host, "127.0.0.1");
  EXPECT_EQ(t.port, 8000);
  // The label "0,,3" has an empty piece, which is skipped.
  EXPECT_EQ(t.gpu_ids, (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(t.dialect, EngineMetricsDialect::VllmV0_8);
  engine.list_error = "engine down";
  // A failed listing gives no value, which a caller can tell from an empty list of targets.
  EXPECT_FALSE((co_await discover_engine_metrics_targets(engine)).has_value());
}

}  // namespace
}  // namespace gpuz::workloads
