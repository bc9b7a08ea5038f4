// The shared Docker engine of a test run (scripts/services/dockerd), seen from
// a test: its socket, its network namespace, the test image, and its own
// command-line client for setting up containers.
#pragma once

#include "support/process/process.hpp"
#include "support/process/services.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gpuz {
class DockerClient;
}

namespace gpuz::test {

struct TestEngine {
  std::string socket;        // the engine's Unix socket
  std::string docker_host;   // "unix://" + socket, for "DOCKER_HOST"
  std::string netns;         // the engine's network namespace (host-network containers live there)
  std::string image;         // busybox-static and the fake engine
  std::string fake_engine;   // the fake engine's path inside the image
  std::string app_image;     // the same files with the test application (tests/fakes/app) as command

  // Runs the engine's own client with `args` against this engine.
  ProcessResult docker(const std::vector<std::string>& args, int timeout_seconds = 120) const;
  // Like docker(), but throws with the client's error text when it fails, and
  // gives its standard output without the trailing newline.
  std::string docker_ok(const std::vector<std::string>& args, int timeout_seconds = 120) const;
  // Removes (forcibly) every container whose name contains `name_part`.
  void remove_containers(const std::string& name_part) const;
  // Loads a one-file image (no tag) created at `created` (Unix seconds) and
  // whose config carries the label "gpuz-test-dated" = `label`, building its
  // archive under `work_dir`; gives its ID ("sha256:..."). An engine-made image is
  // always new; this one can be as old as a test needs.
  std::string load_dated_image(const std::string& label, std::int64_t created, const std::string& work_dir) const;
  // Put in front of a command line to run it in the engine's network namespace.
  std::vector<std::string> netns_prefix() const { return {"ip", "netns", "exec", netns}; }
};

// Removes the named containers (forced) when it goes, however the test ends.
struct ContainerCleanup {
  const TestEngine& engine;
  std::vector<std::string> names;
  ~ContainerCleanup();
};

// An exclusive lock on a file beside the engine's socket, shared by every test
// of the run; waited for 300 s at most (the holder is a test of a few minutes).
class EngineFileLock {
 public:
  EngineFileLock(const TestEngine& engine, const std::string& suffix);
  ~EngineFileLock();
  EngineFileLock(const EngineFileLock&) = delete;
  EngineFileLock& operator=(const EngineFileLock&) = delete;
  // Lets go before the holder goes.
  void release();

 private:
  int fd_ = -1;
};

// Held by a test that lets the worker sweep the engine's images, which judges
// every image of the engine: two such tests at once would remove each other's.
class EngineSweepLock : public EngineFileLock {
 public:
  explicit EngineSweepLock(const TestEngine& engine) : EngineFileLock(engine, ".sweep-lock") {}
};

// Held by a test from its engine launch until the engine listens: a worker in the
// engine's shared namespace takes the first host port it finds free, and two
// launches at once would both find the same one and one engine could not listen.
class EnginePortLock : public EngineFileLock {
 public:
  explicit EnginePortLock(const TestEngine& engine) : EngineFileLock(engine, ".port-lock") {}
};

// The worker's own client of this engine; throws with the reason when it cannot be opened.
std::shared_ptr<const DockerClient> engine_client(const TestEngine& engine);

// The engine's settings from the service record; `failure` of the service when
// any is missing.
TestEngine test_engine(const TestService& svc);

// A GET over the engine's Unix socket with nothing but POSIX calls, independent
// of the worker's own client: the status line, the head and the body.
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};
RawAnswer raw_engine_get(const std::string& socket, const std::string& target);

// Binds `var` to the shared engine, or ends the test as failed with the reason.
#define GPUZ_REQUIRE_ENGINE(var)                             \
  GPUZ_REQUIRE_SERVICE(var##_service, "dockerd");            \
  const ::gpuz::test::TestEngine var = ::gpuz::test::test_engine(var##_service); \
  ASSERT_FALSE(var.socket.empty()) << "service dockerd wrote no DOCKERD_SOCKET";                \
  ASSERT_FALSE(var.app_image.empty()) << "service dockerd wrote no DOCKERD_APP_IMAGE"

// A suffix that makes a container, network or image name this run's own:
// "{pid}-{time}-{n}".
std::string unique_suffix();

}  // namespace gpuz::test
