// The census entries and the GPU sweep, driven through the client double.
#include "workloads/managed_containers.hpp"

#include "support/co_test.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "workloads/workload_gpus.hpp"

#include <gtest/gtest.h>

namespace gpuz::workloads {
namespace {

using test::FakeDockerClient;
using test::listed;

// A prefix counts only with its dash and in lower case, and only at the start of the name once the
// slashes are gone: "infer-" is managed, "infer" and "xinfer-a" are not.
TEST(DockerCensusNames, ManagedPrefixesAfterLeadingSlashes) {
  struct Case {
    std::string_view name;
    bool managed;
  };
  for (auto c : {Case{"recipe-x", true}, Case{"/recipe-x", true}, Case{"bench-infer-1", true},
                 Case{"engine-test-a", true}, Case{"infer-", true}, Case{"infer", false}, Case{"Infer-a", false},
                 Case{"myapp", false}, Case{"gpuz-app-web", false}, Case{"//infer-a", false}, Case{"", false},
                 Case{"xinfer-a", false}}) {
    EXPECT_EQ(is_managed_container_name(c.name), c.managed) << c.name;
  }
  EXPECT_EQ(strip_leading_slashes("///infer-a"), "infer-a");
}

// The listing's order is kept. An entry without an id, and a name that is only a slash, are
// dropped, since neither would identify a container.
CO_TEST(DockerCensus, ManagedContainersOnlyStoppedOnesIncluded) {
  FakeDockerClient engine;
  engine.containers = {listed("b2", "/infer-a"),         listed("a1", "/recipe-x", "exited"),
                       listed("c3", "/myapp"),           listed("d4", "/gpuz-app-web"),
                       listed("", "/infer-noid"),        listed("e5", "/"),
                       listed("f6", "//bench-infer-z")};
  // A container with no name at all must be skipped rather than have its first name read.
  engine.containers.push_back(DockerContainer::Fields{.id = "g7", .names = {}, .image = {}, .state = "running", .labels = {}, .ports = {}});
  auto entries = co_await reconcile_managed_containers(engine);
  EXPECT_EQ(entries, (std::vector<CensusEntry>{{"b2", "infer-a"}, {"a1", "recipe-x"}, {"f6", "bench-infer-z"}}));
  // One listing that includes stopped containers is all the census asks for; it inspects nothing.
  EXPECT_EQ(engine.seen(), std::vector<std::string>{"list all"});
}

CO_TEST(DockerCensus, AFailedListingGivesAnEmptyCensus) {
  FakeDockerClient engine;
  // The container is there to show that the error wins over what the double could have listed.
  engine.containers = {listed("b2", "/infer-a")};
  engine.list_error = "engine down";
  auto entries = co_await reconcile_managed_containers(engine);
  EXPECT_TRUE(entries.empty());
  publish_container_census(entries);
  // An empty census has a fixed digest of its own, so publishing it replaces whatever census was
  // published before.
  EXPECT_EQ(snapshot_container_census().digest, "cbf29ce484222325");
}

// Builds the part of an inspection that names the GPUs. It takes Json values instead of strings so
// that a case can mix in a number.
Json with_device_ids(std::vector<Json> ids) {
  Json req = Json::object();
  req["Driver"] = "nvidia";
  req["DeviceIDs"] = Json(ids);
  Json j = Json::object();
  j["HostConfig"]["DeviceRequests"] = Json::array({req});
  return j;
}

TEST(DockerSweepRecords, DeviceIdsThatReadAsIndices) {
  EXPECT_EQ(device_request_gpu_ids(with_device_ids({"0", "2"})), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_TRUE(device_request_gpu_ids(with_device_ids({"GPU-8d0f1c2e-1111-2222-3333-444455556666"})).empty());
  // Only text that fits 32 bits without a sign is an index: 4294967295 is the largest accepted,
  // one more is dropped, and so is the bare number 3, which is not text. A bad entry does not
  // spoil its neighbours.
  EXPECT_EQ(device_request_gpu_ids(with_device_ids({"1", "x", 3, "4294967295", "4294967296", "-1"})),
            (std::vector<std::uint32_t>{1, 4294967295u}));
  EXPECT_TRUE(device_request_gpu_ids(Json::object()).empty());
  Json no_requests = Json::object();
  no_requests["HostConfig"] = Json::object();
  EXPECT_TRUE(device_request_gpu_ids(no_requests).empty());
}

CO_TEST(DockerSweep, RegistersNewRunningContainersAndReleasesGoneOnes) {
  // The registry is shared by the whole process, so it is emptied before the test and again after
  // it.
  clear_workload_gpus();
  FakeDockerClient engine;
  engine.containers = {listed("run-idx", "/infer-idx"), listed("run-uuid", "/infer-uuid"),
                       listed("stopped", "/infer-old", "exited"), listed("app", "/myapp")};
  engine.inspections["run-idx"] = with_device_ids({"0", "2"});
  engine.inspections["run-uuid"] = with_device_ids({"GPU-8d0f1c2e-1111-2222-3333-444455556666"});
  // This GPU would be registered if the name were not checked: /myapp carries no managed prefix.
  engine.inspections["app"] = with_device_ids({"5"});
  // Held before this sweep: a container that no longer runs, and a process.
  register_workload_gpus("gone", WorkloadKind::Container, {7});
  register_workload_gpus("proc", WorkloadKind::Process, {6});

  co_await sweep_running_containers(engine);
  auto reg = workload_gpus_snapshot();
  CO_ASSERT_TRUE(reg.contains("run-idx"));
  EXPECT_EQ(reg["run-idx"].gpu_ids, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(reg["run-idx"].kind, WorkloadKind::Container);
  EXPECT_FALSE(reg["run-idx"].released_at.has_value());
  // A UUID gives no index, so nothing is registered for this container, and the next sweep has to
  // inspect it again.
  EXPECT_FALSE(reg.contains("run-uuid"));
  EXPECT_FALSE(reg.contains("app"));
  CO_ASSERT_TRUE(reg["gone"].released_at.has_value());
  // A sweep releases only entries of the container kind; a process never appears in a docker
  // listing and would otherwise lose its GPUs.
  EXPECT_FALSE(reg["proc"].released_at.has_value());
  const auto first_release = *reg["gone"].released_at;

  // The next sweep inspects only what the registry still lacks and keeps the
  // first release time.
  {
    // The call list is guarded by the double's mutex. Clearing it leaves only the second sweep's
    // calls to compare.
    std::lock_guard lk(engine.m);
    engine.calls.clear();
  }
  co_await sweep_running_containers(engine);
  EXPECT_EQ(engine.seen(), (std::vector<std::string>{"list running", "inspect run-uuid"}));
  EXPECT_EQ(*workload_gpus_snapshot()["gone"].released_at, first_release);
  clear_workload_gpus();
}

// A failed listing must not be taken for one with no containers, or the GPUs of every running
// container would be released.
CO_TEST(DockerSweep, AFailedListingChangesNothing) {
  clear_workload_gpus();
  register_workload_gpus("gone", WorkloadKind::Container, {7});
  FakeDockerClient engine;
  engine.list_error = "engine down";
  co_await sweep_running_containers(engine);
  EXPECT_FALSE(workload_gpus_snapshot()["gone"].released_at.has_value());
  clear_workload_gpus();
}

}  // namespace
}  // namespace gpuz::workloads
