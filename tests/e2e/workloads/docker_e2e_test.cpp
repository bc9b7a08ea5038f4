// The docker module of a connected daemon, seen from the test controller: the
// three opening messages, the heartbeat's census digest, the status line with and
// without an engine, and the reconnect once an absent engine answers.
#include "support/docker/docker_engine.hpp"
#include "support/process/process.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <tuple>

#include <unistd.h>

using namespace gpuz;
using JsonV = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Frame = test::ControllerFrame;

// 64-bit FNV-1a, printed as exactly 16 lowercase hex digits with leading zeros, because the result
// is compared as text with the heartbeat's digest. Empty text skips the loop and gives the
// starting value, "cbf29ce484222325".
std::string fnv1a_hex(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The bytes are read as unsigned: a signed char of 0x80 or more would be sign-extended and flip
  // the upper bits of the hash as well.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // Sixteen digits and the terminating zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// One "send" step of a session script. The id comes back as requestId in the answer, and both the
// script's await_response steps and the lookups in the tests find the answer by it.
JsonV cmd(const std::string& type, const std::string& id, JsonV payload) {
  return {{"send", {{"type", type}, {"requestId", id}, {"payload", std::move(payload)}}}};
}

class DockerDaemon : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  // The daemon is let go before its directory is deleted, so the tree is not removed while the
  // daemon object still exists.
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(root_);
  }

  // Enrolls and runs the daemon in the controller's namespace.
  void start(const test::TestController& ctl, const std::map<std::string, std::string>& extra_env) {
    test::enroll_and_run_daemon(ctl, root_, "docker-e2e", extra_env, {"DOCKER_HOST", "GPUZ_ENGINE_RUNTIME"}, daemon_);
  }

  static std::vector<Frame> frames(const test::TestController& ctl) { return test::received_frames(ctl); }
  static std::vector<Frame> of_type(const std::vector<Frame>& fs, const std::string& type, int session = -1) {
    return test::frames_of_type(fs, type, session);
  }

  // Polls a fresh snapshot of the received frames until the predicate holds. It returns false when
  // the limit passes or when the daemon has ended, so a daemon that dies early fails the test at
  // once instead of after minutes.
  bool wait_frames(const test::TestController& ctl, const std::function<bool(const std::vector<Frame>&)>& pred,
                   std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Tested before the check for an ended daemon, so frames that arrived before it ended still
      // count.
      if (pred(frames(ctl))) return true;
      if (daemon_ && daemon_->wait(0)) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The docker entry of the host status answered as "hs" in `session`.
  std::optional<nlohmann::ordered_json> docker_status(const std::vector<Frame>& fs, int session) {
    // Gives nullopt both when "hs" is not answered yet and when the answer has no docker entry,
    // which lets the tests use it as a wait predicate. The entry is returned as a copy and does
    // not depend on the frame list.
    for (const auto& f : of_type(fs, "worker:command_response", session)) {
      if (f.msg["payload"]["requestId"] != "hs") continue;
      for (const auto& m : f.msg["payload"]["data"]["modules"])
        if (m["name"] == "docker") return m;
    }
    return std::nullopt;
  }

  std::string root_;
  std::unique_ptr<test::Daemon> daemon_;
};

// The opening messages (three with an engine, two without), then the host status.
JsonV host_status_session(int opening = 3) {
  // The status request goes out only after the expected opening frames, so an answer to "hs" also
  // shows that they arrived. The final hold keeps the connection open for later heartbeats. In
  // ws_sessions the first script serves session 0, the next one session 1.
  return JsonV::array({{{"expect_frames", opening}}, cmd("cmd:host_status", "hs", nullptr), {{"await_response", "hs"}},
                      {{"hold", true}}});
}

TEST_F(DockerDaemon, OpensWithRegisterInventoryAndImagesAndReportsTheCensusDigest) {
  GPUZ_REQUIRE_ENGINE(engine);
  test::TestControllerOptions o;
  o.netns = engine.netns;
  o.config["ws_sessions"] = JsonV::array({host_status_session()});
  test::TestController ctl(o);
  start(ctl, {{"DOCKER_HOST", engine.docker_host}, {"BACKEND_DOCKER_NETWORK", "host"}});

  // The heartbeat is awaited first because the frames checked by position below are the opening
  // ones, sent ahead of it.
  ASSERT_TRUE(wait_frames(ctl, [](const auto& fs) { return !of_type(fs, "worker:heartbeat").empty(); }, 180s))
      << daemon_->err() << ctl.log();
  auto fs = frames(ctl);
  ASSERT_GE(fs.size(), 3u);
  EXPECT_EQ(fs[0].msg["type"], "worker:register");
  EXPECT_EQ(fs[1].msg["type"], "worker:gpu_inventory");
  EXPECT_EQ(fs[2].msg["type"], "worker:images_event");
  EXPECT_EQ(fs[0].msg["payload"]["capabilities"]["docker"], true);
  const auto& images = fs[2].msg["payload"];
  EXPECT_EQ(images["nodeId"], fs[0].msg["payload"]["nodeId"]);
  EXPECT_EQ(images["truncated"], false);
  bool found = false;
  for (const auto& i : images["images"]) {
    if (i["ref"] != engine.image) continue;
    found = true;
    EXPECT_TRUE(i["manifestDigest"].is_null()) << "an imported image has no repository digest";
    EXPECT_TRUE(i["imageId"].get<std::string>().starts_with("sha256:"));
  }
  EXPECT_TRUE(found) << images.dump();

  // A heartbeat says nothing about the status request, so its answer needs a wait of its own.
  ASSERT_TRUE(wait_frames(ctl, [&](const auto& f) { return docker_status(f, 0).has_value(); }, 180s)) << daemon_->err();
  auto st = *docker_status(frames(ctl), 0);
  EXPECT_EQ(st["available"], true);
  EXPECT_EQ(st["detail"], "docker socket reachable");

  // The heartbeat's digest is the FNV-1a of the census text of what the engine
  // lists. Other tests share the engine, so a few heartbeats may pass before one
  // matches a listing taken beside it.
  bool matched = false;
  // Kept outside the loop so that a failure can show the digest that was compared last.
  std::string last;
  // Up to twelve rounds with a pause of 5 s after each mismatch, about a minute in all.
  for (int i = 0; i < 12 && !matched; ++i) {
    // Stopped containers count too, hence -a, and the ids must be complete because they are part
    // of the hashed text.
    auto listing = engine.docker_ok({"ps", "-a", "--no-trunc", "--format", "{{.ID}} {{.Names}}"});
    std::vector<std::pair<std::string, std::string>> managed;
    std::istringstream in(listing);
    std::string id, name;
    while (in >> id >> name) {
      // Only names that begin with one of these prefixes enter the census: "infer-7" is kept,
      // "my-infer-7" is not.
      for (const char* p : {"recipe-", "bench-infer-", "engine-test-", "infer-"})
        if (name.rfind(p, 0) == 0) {
          managed.emplace_back(id, name);
          break;
        }
    }
    // Sorting by id, then name, makes the text independent of the order in which the engine lists
    // containers.
    std::sort(managed.begin(), managed.end());
    std::string text;
    // One "id/name" per line with no newline at the end: ids a1 and b2 give
    // "a1/infer-1\nb2/recipe-x". With no managed container the text is empty and the digest is
    // that of empty text.
    for (const auto& [cid, cname] : managed) text += (text.empty() ? "" : "\n") + cid + "/" + cname;
    // Never empty here, since the test has already waited for a heartbeat; back() is the newest
    // one.
    auto hb = of_type(frames(ctl), "worker:heartbeat");
    last = hb.back().msg["payload"]["digests"]["containers"];
    matched = last == fnv1a_hex(text);
    if (!matched) std::this_thread::sleep_for(5s);
  }
  EXPECT_TRUE(matched) << "last heartbeat digest " << last;
}

// One row of the table: the extra environment for the daemon and the docker status it must then
// report, with the detail compared word for word.
struct StatusCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool available;
  std::string detail;
};

TEST_F(DockerDaemon, StatusWithoutAnEngine) {
  const std::string missing = root_ + "/no-engine.sock";
  // Both rows point at a socket that does not exist. They differ only in the runtime setting,
  // which turns the same absent socket from unavailable into available.
  const std::vector<StatusCase> table = {
      {"missing_socket", {{"DOCKER_HOST", "unix://" + missing}}, false,
       "docker socket unavailable: Socket not found: " + missing},
      {"process_runtime", {{"DOCKER_HOST", "unix://" + missing}, {"GPUZ_ENGINE_RUNTIME", "process"}}, true,
       "process runtime compatibility commands available"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    test::TestControllerOptions o;
    // Two opening frames, since no image message comes without an engine; waiting for three would
    // hold back the status request.
    o.config["ws_sessions"] = JsonV::array({host_status_session(2)});
    test::TestController ctl(o);
    start(ctl, c.env);
    ASSERT_TRUE(wait_frames(ctl, [&](const auto& f) { return docker_status(f, 0).has_value(); }, 180s))
        << daemon_->err() << ctl.log();
    auto fs = frames(ctl);
    auto st = *docker_status(fs, 0);
    EXPECT_EQ(st["available"], c.available);
    EXPECT_EQ(st["detail"], c.detail);
    // False in both rows: the process runtime makes the module available but does not make the
    // worker announce docker.
    EXPECT_EQ(fs[0].msg["payload"]["capabilities"]["docker"], false);
    EXPECT_TRUE(of_type(fs, "worker:images_event").empty()) << "no engine, no image message";
    // The next round starts a new controller, so this daemon must be gone first, and its identity
    // is deleted so that the next one does not start with it.
    daemon_.reset();
    // The local variable fs does not get in the way: a name before "::" is looked up only among
    // namespaces, types and templates.
    fs::remove_all(root_ + "/identity");
  }
}

TEST_F(DockerDaemon, AnEngineThatComesUpLaterBringsAReconnect) {
  GPUZ_REQUIRE_ENGINE(engine);
  // The daemon's socket path does not exist at first; a link to the engine's
  // socket makes the engine appear there.
  const std::string late = root_ + "/late.sock";
  test::TestControllerOptions o;
  o.netns = engine.netns;
  // Session 0 runs without the engine and opens with two frames; session 1, after the reconnect,
  // must open with three.
  o.config["ws_sessions"] = JsonV::array({host_status_session(2), host_status_session(3)});
  test::TestController ctl(o);
  start(ctl, {{"DOCKER_HOST", "unix://" + late}});
  ASSERT_TRUE(wait_frames(ctl, [&](const auto& f) { return docker_status(f, 0).has_value(); }, 180s))
      << daemon_->err() << ctl.log();
  EXPECT_EQ((*docker_status(frames(ctl), 0))["available"], false);

  // The daemon's DOCKER_HOST stays the same throughout; only what lies at that path changes.
  fs::create_symlink(engine.socket, late);
  // The liveness loop probes once a minute.
  ASSERT_TRUE(wait_frames(ctl, [&](const auto& f) { return docker_status(f, 1).has_value(); }, 240s))
      << daemon_->err() << ctl.log();
  // The answer in session 1 proves a second connection; this log line proves that the engine's
  // return caused it and not some other loss of the connection.
  EXPECT_TRUE(daemon_->wait_for_err("docker recovered — reconnecting to refresh worker capabilities", 30000))
      << daemon_->err();
  auto fs = frames(ctl);
  auto st = *docker_status(fs, 1);
  EXPECT_EQ(st["available"], true);
  EXPECT_EQ(st["detail"], "docker socket reachable");
  // The capability is read from session 1's own register message, as the one in session 0 was sent
  // without an engine. front() relies on that message being there, which the session's three
  // expected frames ensure.
  EXPECT_EQ(of_type(fs, "worker:register", 1).front().msg["payload"]["capabilities"]["docker"], true);
}

std::map<std::string, nlohmann::ordered_json> responses(const std::vector<Frame>& fs) {
  return test::command_responses(fs);
}

TEST_F(DockerDaemon, TheControllerDrivesAWorkloadAndIsRefusedWhatThePolicyForbids) {
  GPUZ_REQUIRE_ENGINE(engine);
  // The process id keeps simultaneous runs apart. The prefix is none of those the census counts,
  // so this container does not alter the digest checked in the other test.
  const std::string name = "wl-e2e-" + std::to_string(::getpid());
  // Removes the container on every way out of the test, including an early return from a failed
  // ASSERT. After a full run it is already gone, so the result of the command is ignored.
  struct Gone {
    const test::TestEngine& e;
    std::string n;
    ~Gone() { e.docker({"rm", "-f", n}); }
  } gone{engine, name};
  // The commands address the container by its name, not by the long id that the launch returns.
  const JsonV ref = {{"containerId", name}};
  // Each step waits for its answer; a graceful stop of "sleep" (which ignores
  // SIGTERM as the container's first process) takes the whole 30 s grace period.
  std::vector<std::tuple<std::string, std::string, JsonV, int>> steps = {
      {"launch", "cmd:docker_launch",
       {{"image", engine.image}, {"name", name}, {"command", "sleep 600"}, {"networkMode", "host"}}, 60},
      {"inspect-running", "cmd:docker_inspect", ref, 20},
      {"stop", "cmd:docker_stop", ref, 70},
      {"inspect-stopped", "cmd:docker_inspect", ref, 20},
      {"start", "cmd:docker_start", ref, 60},
      {"restart", "cmd:docker_restart", ref, 70},
      {"inspect-restarted", "cmd:docker_inspect", ref, 20},
      {"remove-1", "cmd:docker_remove", {{"containerId", name}, {"force", true}}, 40},
      {"remove-2", "cmd:docker_remove", {{"containerId", name}, {"force", true}}, 40},
      {"fwd-ftp", "cmd:http_forward", {{"url", "ftp://127.0.0.1/x"}, {"method", "GET"}}, 20},
      {"fwd-link-local", "cmd:http_forward", {{"url", "http://169.254.169.254/latest"}, {"method", "GET"}}, 20},
      {"fwd-unlisted", "cmd:http_forward", {{"url", "http://10.1.2.3:8080/"}, {"method", "GET"}}, 20},
      {"hc-other-host", "cmd:health_check", {{"port", 1}, {"path", "@other-host/"}, {"timeoutMs", 0}}, 20},
      {"hc-nothing", "cmd:health_check", {{"port", 1}, {"path", "/health"}, {"timeoutMs", 0}}, 20},
  };
  JsonV script = JsonV::array({{{"expect_frames", 3}}});
  // Strictly one after another, because the steps share one container and each inspect must see
  // the state left by the step before it. The limit is in seconds; the 70 for stop and restart
  // leaves 40 beyond the grace period.
  for (const auto& [id, type, payload, limit] : steps) {
    script.push_back(cmd(type, id, payload));
    script.push_back({{"await_response", id}, {"timeout_s", limit}});
  }
  script.push_back({{"hold", true}});
  test::TestControllerOptions o;
  o.netns = engine.netns;
  o.config["ws_sessions"] = JsonV::array({script});
  test::TestController ctl(o);
  start(ctl, {{"DOCKER_HOST", engine.docker_host}, {"BACKEND_DOCKER_NETWORK", "host"}});

  // "hc-nothing" is the last step, so its answer means the script has gone through all the others.
  // A step added after it must take its place here.
  ASSERT_TRUE(wait_frames(ctl, [](const auto& fs) { return responses(fs).contains("hc-nothing"); }, 420s))
      << daemon_->err() << ctl.log();
  auto got = responses(frames(ctl));
  // An id without an answer is inserted as null by got[id], so it shows up as a failed expectation
  // and not as a crash.
  auto data = [&](const std::string& id) {
    EXPECT_EQ(got[id]["success"], true) << id << ": " << got[id].dump();
    return got[id]["data"];
  };
  // Anything but a string becomes empty text, which then fails the comparison with the expected
  // message.
  auto error = [&](const std::string& id) {
    EXPECT_EQ(got[id]["success"], false) << id << ": " << got[id].dump();
    return got[id]["error"].is_string() ? got[id]["error"].get<std::string>() : std::string();
  };
  const auto id = data("launch");
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(id.get<std::string>().size(), 64u) << id;
  // Compared as text, so the set of fields, their order and their values are all fixed.
  EXPECT_EQ(data("inspect-running").dump(),
            R"({"state":{"running":true,"exitCode":0,"oomKilled":false,"status":"running"}})");
  EXPECT_TRUE(data("stop").is_null());
  EXPECT_EQ(data("inspect-stopped")["state"]["status"], "exited");
  EXPECT_EQ(data("inspect-stopped")["state"]["running"], false);
  EXPECT_TRUE(data("start").is_null());
  EXPECT_TRUE(data("restart").is_null());
  EXPECT_EQ(data("inspect-restarted")["state"]["running"], true);
  EXPECT_TRUE(data("remove-1").is_null());
  // Removing a container that is already gone counts as success, so a controller can repeat the
  // command.
  EXPECT_TRUE(data("remove-2").is_null());
  // Asks the engine directly, so the removal does not rest on the daemon's answers alone.
  EXPECT_NE(engine.docker({"inspect", "--type", "container", name}).exit_code, 0);

  EXPECT_EQ(error("fwd-ftp"), "bad payload: http_forward: scheme ftp is not allowed (http/https only)");
  EXPECT_EQ(error("fwd-link-local"),
            "bad payload: http_forward: link-local address 169.254.169.254 is never an allowed target");
  EXPECT_EQ(error("fwd-unlisted"),
            "bad payload: http_forward: host 10.1.2.3 is not allowed — add it to GPUZ_HTTP_FORWARD_ALLOWED_HOSTS "
            "(host or host:port)");
  // Placed directly after a host and port, "@other-host/" would turn them into user information
  // and make other-host the target of the URL. The leading slash rules that out.
  EXPECT_EQ(error("hc-other-host"),
            "bad payload: path must begin with \"/\" and contain no blank or control character");
  // A check that runs out of time is answered as a failure, and the message joins port and path: 1
  // and "/health" give "1/health".
  EXPECT_EQ(error("hc-nothing"), "health check on port 1/health timed out after 0ms");
}

}  // namespace
