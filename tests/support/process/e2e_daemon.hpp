// A node enrolled with the test controller and its daemon running beside it, as
// most end-to-end tests of the controller link need one.
#pragma once

#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gpuz::test {

// One text frame the test controller received from the worker.
struct ControllerFrame {
  int session = 0;
  double t = 0;  // when it arrived, seconds since the epoch
  nlohmann::ordered_json msg;
};

// Every text frame of `session` (all sessions when negative), in arrival order.
// Polls `done` every 100 ms until it holds or `limit` has passed; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit);

std::vector<ControllerFrame> received_frames(const TestController& ctl, int session = -1);
// Those of one message type.
std::vector<ControllerFrame> frames_of_type(const std::vector<ControllerFrame>& frames, const std::string& type,
                                            int session = -1);

// The "worker:command_response" payloads among `frames`, by request id (the last
// one of an id wins).
std::map<std::string, nlohmann::ordered_json> command_responses(const std::vector<ControllerFrame>& frames);

// The controller-script step that sends one command frame under its request id.
nlohmann::ordered_json command_step(const std::string& type, const std::string& id, nlohmann::ordered_json payload);

// A folder of the daemon's private mount namespace covered by an empty tmpfs, then
// filled with a copy of the test's folder `from` (nothing when empty): the daemon
// sees only what the test put there, and the machine's own folder stays untouched.
struct TmpfsCover {
  std::string dir;
  std::string from;
};

// The environment of a node whose identity, installation id, manifest and runtime
// folder lie under `root`, for processes run in the caller's network namespace.
ProcessOptions node_options(const std::string& root, const std::string& node_id);

// The manifest of a test node: schema 2, no image, its data below `root`, one
// cache disk at `cache`; a test adds what else it needs before writing it.
nlohmann::ordered_json node_manifest(const std::string& root, const std::string& cache);
// Writes `manifest` as the node's "{root}/manifest.json".
void write_node_manifest(const std::string& root, const nlohmann::ordered_json& manifest);

// Enrolls such a node with the controller's token, in the controller's network
// namespace; fails the test when the enrollment fails.
void enroll_node(const TestController& ctl, const std::string& root, const std::string& node_id);

// Enrolls a node whose identity, installation id, manifest and runtime folder lie
// under `root`, with the controller's token, then starts `run` in the
// controller's network namespace with a private /run/lock (so the node lock is
// the test's own). The daemon sees none of the controller, health and discovery
// settings of the test's environment, nor those named in `unset`; `env` comes on
// top; each of `covers` is mounted before it starts. In a named namespace shared
// with others (the engine's) the health endpoint takes a port the kernel picks
// unless `env` names one: its default, 8001, is the first port engine launches
// take there. Fails the test when the enrollment fails.
void enroll_and_run_daemon(const TestController& ctl, const std::string& root, const std::string& node_id,
                           const std::map<std::string, std::string>& env, const std::vector<std::string>& unset,
                           std::unique_ptr<Daemon>& daemon, const std::vector<TmpfsCover>& covers = {});
// Starts the daemon of a node enrolled as above, again (after the first was
// stopped or killed), the same way.
void run_enrolled_daemon(const TestController& ctl, const std::string& root, const std::string& node_id,
                         const std::map<std::string, std::string>& env, const std::vector<std::string>& unset,
                         std::unique_ptr<Daemon>& daemon, const std::vector<TmpfsCover>& covers = {});

// The command responses of one session by request id, once `n` have arrived, after
// `limit`, or as soon as `daemon` (when given) has ended: what arrived by then.
std::map<std::string, nlohmann::ordered_json> wait_for_responses(const TestController& ctl, int session,
                                                                 std::size_t n, std::chrono::seconds limit,
                                                                 Daemon* daemon = nullptr);

// Sends SIGTERM; the daemon must end within `timeout_ms`, with status 0.
void stop_daemon(Daemon& daemon, int timeout_ms = 60'000);

}  // namespace gpuz::test
