#include "registry/image_store.hpp"

#include "support/co_test.hpp"
#include "support/standins/containerd_stand_in.hpp"
#include "support/docker/fake_docker_client.hpp"
#include "support/process/services.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace gpuz {
namespace {

using ::testing::StartsWith;

TEST(ImageStoreCheck, OnlyAContainerdSnapshotterInTheDriverStatusCounts) {
  struct Row {
    const char* info;
    bool containerd;
  };
  // A match needs a string that begins with io.containerd.snapshotter.v1, in exact case, inside an
  // inner array of the DriverStatus array. Its position in the inner array is free, and a
  // non-string neighbour such as the 1 is passed over. A longer name like the one ending in
  // .overlayfs matches, but a leading space, a bare string, an object or the Driver field does
  // not.
  const Row rows[] = {
      {R"({"Driver":"vfs","DriverStatus":null})", false},
      {R"({"Driver":"overlay2","DriverStatus":[["Backing Filesystem","extfs"],["Supports d_type","true"]]})", false},
      {R"({"DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})", true},
      {R"({"DriverStatus":[["x"],["io.containerd.snapshotter.v1.overlayfs","y"]]})", true},
      {R"({"DriverStatus":[["driver-type","io.containerd.snapshotter"]]})", false},
      {R"({"DriverStatus":[["driver-type","IO.containerd.snapshotter.v1"]]})", false},
      {R"({"DriverStatus":[["driver-type"," io.containerd.snapshotter.v1"]]})", false},
      {R"({"DriverStatus":["io.containerd.snapshotter.v1"]})", false},
      {R"({"DriverStatus":[[1,"io.containerd.snapshotter.v1"]]})", true},
      {R"({"DriverStatus":{"a":["io.containerd.snapshotter.v1"]}})", false},
      {R"({"Driver":"io.containerd.snapshotter.v1"})", false},
      {R"(["io.containerd.snapshotter.v1"])", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.info);
    EXPECT_EQ(driver_status_names_containerd_snapshotter(Json::parse(r.info)), r.containerd);
  }
}

// A null argument leaves the fake's own info record untouched, which the table below expects to be
// reported as not using containerd.
std::shared_ptr<test::FakeDockerClient> engine_with_info(const char* info) {
  auto engine = std::make_shared<test::FakeDockerClient>();
  if (info) engine->system_info_record = Json::parse(info);
  return engine;
}

// This record passes the engine check, so a probe that gets it goes on to the socket.
constexpr const char* kContainerdStore = R"({"Driver":"overlayfs","DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})";

CO_TEST(ImageStoreCheck, GivesTheFirstReasonFoundInOrder) {
  const std::string dir = test::make_temp_dir();
  const std::string refused = dir + "/refused.sock";
  {
    // Binding creates the socket file and closing leaves it behind, so a connect finds the path
    // and is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", refused.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  test::StalledContainerd without_list;
  struct Row {
    std::shared_ptr<const DockerClient> engine;
    std::vector<std::string> sockets;
    std::string reason;
  };
  // Each group of rows passes the checks of the one before it. The first three have a socket that
  // answers, so their reason can only come from the engine; a null engine is a valid input and
  // counts as not using containerd. The next two fail at the socket and the last at the namespace.
  const std::vector<Row> rows = {
      {nullptr, {without_list.path()}, "Docker is not using the containerd image store"},
      {engine_with_info(nullptr), {without_list.path()}, "Docker is not using the containerd image store"},
      {engine_with_info(R"({"Driver":"vfs","DriverStatus":null})"), {without_list.path()},
       "Docker is not using the containerd image store"},
      {engine_with_info(kContainerdStore), {dir + "/none.sock"}, "containerd socket not found"},
      {engine_with_info(kContainerdStore), {refused}, "containerd socket unavailable (" + refused + ": Connection refused)"},
      {engine_with_info(kContainerdStore), {without_list.path()}, "containerd namespace moby: UNIMPLEMENTED: "},
  };
  for (const auto& r : rows) {
    // (No SCOPED_TRACE here: its trace is per thread, and the coroutine moves between threads.)
    ImageStoreCheck check = co_await probe_containerd_image_store_with(r.engine, r.sockets);
    EXPECT_FALSE(check.ready) << r.reason;
    // Only the beginning is compared, because the wording after "UNIMPLEMENTED: " is left open.
    EXPECT_THAT(check.text, StartsWith(r.reason));
  }
  std::filesystem::remove_all(dir);
}

CO_TEST(ImageStoreCheck, ReadyWhenTheEngineUsesContainerdAndItListsTheEngineNamespace) {
  auto containerd = test::test_service("containerd");
  CO_ASSERT_TRUE(containerd.ok());
  const std::vector<std::string> sockets = {containerd.get("CONTAINERD_SOCKET")};
  // The temporary engine lives until the whole co_await expression ends, so it outlasts the
  // probe's suspensions.
  ImageStoreCheck check = co_await probe_containerd_image_store_with(engine_with_info(kContainerdStore), sockets);
  EXPECT_TRUE(check.ready);
  EXPECT_EQ(check.text, "containerd namespace moby is readable");
}

CO_TEST(ImageStoreCheck, TheTestRunsEngineKeepsItsOwnImageStore) {
  auto dockerd = test::test_service("dockerd");
  CO_ASSERT_TRUE(dockerd.ok());
  auto containerd = test::test_service("containerd");
  CO_ASSERT_TRUE(containerd.ok());
  auto engine = open_docker_client(dockerd.get("DOCKERD_SOCKET"));
  CO_ASSERT_TRUE(engine.ok());
  // This socket belongs to a working containerd, so the refusal below has to come from the
  // engine's own info record.
  const std::vector<std::string> sockets = {containerd.get("CONTAINERD_SOCKET")};
  ImageStoreCheck check = co_await probe_containerd_image_store_with(*engine, sockets);
  EXPECT_FALSE(check.ready);
  EXPECT_EQ(check.text, "Docker is not using the containerd image store");
}

}  // namespace
}  // namespace gpuz
