// A worker hands its node over to a signed newer release while inference traffic
// flows, seen from outside. Everything lives in the test dockerd's network
// namespace: the test controller (serving the release over HTTPS), the node's
// daemon A (a copy of the built executable, its state directory, runtime directory
// and node lock private to it), the fake engine A launches as a host-network
// container, an nginx in front of A's data gateway and wrk posting streamed
// completions through it. No systemd: NOTIFY_SOCKET names the stand-in of
// tests/fakes/notify, which plays the service manager's side of the main-process
// hand-off.
//
// The sequence an operator's proxy follows: the update command starts the
// replacement B, B registers on a session of its own and marks itself ready; the
// test opens one long stream on A's gateway, ends A's session, moves nginx over to
// B's gateway, waits until every nginx worker is a new one, and lets B authorize
// the drain. A drains (the long stream ends whole), hands the main process over
// and exits 0; B takes the node and reports the handover complete. Not one request
// of wrk may fail on the way.
#include "support/docker/docker_engine.hpp"
#include "support/e2e_daemon.hpp"
#include "support/netns.hpp"
#include "support/notify_listener.hpp"
#include "support/process.hpp"
#include "support/release_fixtures.hpp"
#include "support/test_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <signal.h>
#include <unistd.h>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kDataToken = "data-token-handover-load";
const std::string kNewStamp = "20991231235959";

void put_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The nginx master's workers, by their parent.
std::set<int> children_of(int pid) {
  std::set<int> out;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream f(task.path() / "children");
    for (int child; f >> child;) out.insert(child);
  }
  return out;
}

// One world of the handover under load; `barrier` is how the stand-in answers
// the main-process hand-off ("close", or "hold-first" for one held 8 s).
class HandoverUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::make_temp_dir();
    for (const char* d : {"bin", "state", "releases", "nginx", "run"}) fs::create_directories(fs::path(root_) / d);
    exe_ = fs::path(root_) / "bin" / "gpu-zorvane-worker";
    auto stripped = test::install_stripped_worker(exe_);
    ASSERT_EQ(stripped.exit_code, 0) << "objcopy --strip-all: " << stripped.err;
    fs::permissions(exe_, fs::perms(0755));
    new_id_ = kNewStamp + std::string(build::kBuildId).substr(14);
    const fs::path release = fs::path(root_) / "releases" / "gpu-zorvane-worker";
    ASSERT_TRUE(write_file_atomic(release, test::restamped_build(test::slurp(exe_), kNewStamp), 0644));
    test::MinisignKey::of_build_tree().sign(release, "gpu-zorvane-worker", new_id_);
  }

  void TearDown() override {
    // The replacement outlives A (it is the node's worker now): end it by its pid.
    if (replacement_pid_ > 0 && ::kill(replacement_pid_, SIGTERM) == 0) {
      for (int i = 0; i < 300 && ::kill(replacement_pid_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (::kill(replacement_pid_, 0) == 0) ::kill(replacement_pid_, SIGKILL);
    }
    for (auto* d : {&wrk_, &stream_, &daemon_}) d->reset();
    if (nginx_) {
      nginx_->signal(SIGQUIT);
      nginx_->wait(10'000);
      nginx_.reset();
    }
    fs::remove_all(root_);
  }

  fs::path file(const std::string& name) const { return fs::path(root_) / name; }
  fs::path record_path() const { return fs::path(root_) / "run" / "worker-handover.json"; }

  std::optional<nlohmann::json> record() const {
    try {
      const std::string text = test::slurp(record_path());
      if (text.empty()) return std::nullopt;
      return nlohmann::json::parse(text);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // The node's daemon as the service manager would start it, inside a private
  // mount namespace: the state directory at "/var/lib/gpu-zorvane", the node lock
  // on a tmpfs.
  void start_daemon(const test::TestEngine& engine, const test::TestController& ctl, const std::string& notify) {
    static const char* const kScript =
        "set -e\n"
        "mount -t tmpfs -o mode=0755 tmpfs /var/lib\n"
        "mkdir -p /var/lib/gpu-zorvane\n"
        "mount --bind \"$1\" /var/lib/gpu-zorvane\n"
        "mount -t tmpfs tmpfs /run/lock\n"
        "shift\n"
        "exec \"$@\"\n";
    std::vector<std::string> args = ctl.netns_prefix();
    for (const std::string a : {"unshare", "-m", "sh", "-c", kScript, "sh"}) args.push_back(a);
    for (const std::string a : {(fs::path(root_) / "state").string(), exe_.string(), std::string("run")})
      args.push_back(a);
    test::ProcessOptions opts = test::node_options(root_, "handover-load-node");
    opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_HEALTH_BIND", "DISCOVERY_ENABLED", "INVOCATION_ID",
                  "GPUZ_CONTROLLER_RELEASE_URL", "GPUZ_ENGINE_RUNTIME", "GPUZ_DATA_GATEWAY", "GPUZ_CACHE_HOST_PATH",
                  "HF_HOME", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_BIND_IP"};
    opts.env["NOTIFY_SOCKET"] = notify;
    opts.env["DOCKER_HOST"] = engine.docker_host;
    opts.env["BACKEND_DOCKER_NETWORK"] = "host";
    opts.env["GPUZ_WORKER_HEALTH_PORT"] = std::to_string(health_port_);
    opts.env["GPUZ_DATA_PORT"] = std::to_string(gateway_port_);
    opts.env["GPUZ_HANDOVER_DATA_PORT"] = std::to_string(handover_port_);
    daemon_ = std::make_unique<test::Daemon>(args, opts);
  }

  // nginx in the namespace, relaying every request to the data gateway at `port`
  // with the data token; clients get no keep-alive, so a reload cuts no connection.
  void write_nginx_conf(std::uint16_t gateway) const {
    const std::string dir = file("nginx").string();
    put_text(file("nginx") / "nginx.conf",
             fmt::format(R"(worker_processes 2;
daemon off;
master_process on;
user root;
pid {0}/nginx.pid;
error_log {0}/error.log info;
events {{ worker_connections 512; }}
http {{
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  proxy_buffering off;
  server {{
    listen 127.0.0.1:{1};
    location / {{
      proxy_pass https://127.0.0.1:{2};
      proxy_http_version 1.1;
      proxy_set_header Authorization "Bearer {3}";
      proxy_read_timeout 60s;
    }}
  }}
}}
)",
                         dir, nginx_port_, gateway, kDataToken));
  }

  std::string root_;
  fs::path exe_;
  std::string new_id_;
  std::uint16_t health_port_ = 0, gateway_port_ = 0, handover_port_ = 0, nginx_port_ = 0;
  int replacement_pid_ = 0;
  std::unique_ptr<test::Daemon> daemon_, nginx_, wrk_, stream_;

  void run_handover(const std::string& barrier);
};

void HandoverUnderLoad::run_handover(const std::string& barrier) {
  GPUZ_REQUIRE_ENGINE(engine);
  const bool held = barrier == "hold-first";
  const fs::path cache = fs::path(root_) / "cache";
  test::write_node_manifest(root_, test::node_manifest(root_, cache.string()));
  const fs::path repo = cache / "hub" / "models--org--a";
  put_text(repo / "refs" / "main", kRevision);
  put_text(repo / "blobs" / "b1", "{}");
  fs::create_directories(repo / "snapshots" / kRevision);
  fs::create_symlink("../../blobs/b1", repo / "snapshots" / kRevision / "config.json");
  const std::string image = "gpuz-test/vllm-handover" + std::to_string(::getpid()) + ":v0.8.5";
  // A name of the controller's recipe kind, so the replacement finds the engine among its own.
  const std::string name = "recipe-handover-" + test::unique_suffix();
  engine.docker_ok({"tag", engine.image, image});
  struct Leftovers {
    const test::TestEngine& engine;
    std::string name, image;
    ~Leftovers() {
      engine.remove_containers(name);
      engine.docker({"rmi", image});
    }
  } leftovers{engine, name, image};

  // Four distinct ports, none of them the engine's first (8001).
  std::set<std::uint16_t> taken{8001};
  for (auto* p : {&health_port_, &gateway_port_, &handover_port_, &nginx_port_}) {
    do {
      *p = test::free_port_in_netns(engine.netns);
    } while (taken.contains(*p));
    taken.insert(*p);
  }

  const Json launch{{"name", name},
                    {"gpuIds", Json::array()},
                    {"engine",
                     {{"name", "vllm"},
                      {"dockerImage", image},
                      {"processCommand", engine.fake_engine},
                      {"argsMap",
                       R"({"model":{"flag":"--model","source":"model.hfRepo"},"port":{"flag":"--port","source":"runtime.port"}})"}}},
                    {"model", {{"hfRepo", "org/a"}, {"source", "hub"}, {"downloadable", false}}},
                    {"fixedArgs", "--token-delay-ms 5"}};
  const std::string url = "https://127.0.0.1:{port}/api/releases/gpu-zorvane-worker";
  Json old_session = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}}});
  old_session.push_back(test::command_step("cmd:launch_recipe", "launch", launch));
  old_session.push_back({{"await_response", "launch"}, {"timeout_s", 300}});
  old_session.push_back({{"await_file", file("update-now").string()}, {"timeout_s", 300}});
  old_session.push_back(test::command_step("cmd:worker_self_update", "update", {{"url", url}, {"version", new_id_}}));
  old_session.push_back({{"await_response", "update"}, {"timeout_s", 180}});
  old_session.push_back({{"await_file", file("close-old").string()}, {"timeout_s", 300}});
  old_session.push_back({{"close", 1000}});
  Json new_session = Json::array({{{"expect_frames", 1}, {"timeout_s", 60}}});
  new_session.push_back({{"await_file", file("drain-now").string()}, {"timeout_s", 300}});
  new_session.push_back(
      test::command_step("cmd:handover_drain", "drain", {{"generation", "{file:" + file("generation").string() + "}"}}));
  new_session.push_back({{"await_response", "drain"}, {"timeout_s", 60}});
  new_session.push_back({{"await_type", "worker:handover_complete"}, {"timeout_s", 120}});
  new_session.push_back({{"hold", true}});

  test::TestControllerOptions o;
  o.netns = engine.netns;
  o.config["releases"] = file("releases").string();
  o.config["ws_sessions"] = Json::array({old_session, new_session, Json::array({{{"hold", true}}})});
  o.config["register_acks"] = Json::array({Json{{"dataToken", kDataToken}}});
  test::TestController ctl(o);
  const std::string ca = file("controller-ca.pem").string();
  put_text(ca, ctl.ca_pem());
  test::NotifyListener notify(file("notify.sock").string(), barrier, 8);

  test::enroll_node(ctl, root_, "handover-load-node");
  test::EnginePortLock launching(engine);
  start_daemon(engine, ctl, notify.address());
  const int old_pid = daemon_->pid();
  auto responses = [&](int session) { return test::command_responses(test::received_frames(ctl, session)); };
  ASSERT_TRUE(test::wait_until([&] { return responses(0).contains("launch") || daemon_->wait(0); }, 300s))
      << daemon_->err() << ctl.log();
  launching.release();
  const auto launched = responses(0)["launch"];
  ASSERT_EQ(launched["success"], true) << launched.dump() << daemon_->err();
  const int engine_port = launched["data"]["apiPort"].get<int>();
  const std::string path = fmt::format("/engine/{}/v1/completions", engine_port);

  // The load: wrk through nginx, 20 streamed tokens per request.
  put_text(file("post.lua"),
           "wrk.method = \"POST\"\n"
           "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
           "wrk.body = '{\"model\":\"org/a\",\"prompt\":\"hi\",\"max_tokens\":20,\"stream\":true}'\n");
  write_nginx_conf(gateway_port_);
  test::ProcessOptions here;
  here.own_netns = false;
  auto in_netns = [&](std::vector<std::string> args) {
    auto cmd = engine.netns_prefix();
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  };
  nginx_ = std::make_unique<test::Daemon>(
      in_netns({"nginx", "-e", (file("nginx") / "error.log").string(), "-p", file("nginx").string(), "-c", (file("nginx") / "nginx.conf").string()}), here);
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(file("nginx") / "nginx.pid") || nginx_->wait(0); }, 30s))
      << nginx_->err();
  const int nginx_master = std::stoi(test::slurp(file("nginx") / "nginx.pid"));
  // The relay answers (A's gateway is up) before the load starts.
  test::ProcessResult probe;
  ASSERT_TRUE(test::wait_until(
      [&] {
        probe = test::run_process(in_netns({"curl", "-s", "-N", "--max-time", "20", "-d",
                                            R"({"max_tokens":2,"stream":true})",
                                            fmt::format("http://127.0.0.1:{}{}", nginx_port_, path)}),
                                  here);
        return probe.out.find("data: [DONE]") != std::string::npos;
      },
      60s))
      << probe.out << probe.err << test::slurp(file("nginx") / "error.log") << daemon_->err();

  wrk_ = std::make_unique<test::Daemon>(in_netns({"wrk", "-t2", "-c16", "-d60s", "--timeout", "30s", "-s", file("post.lua").string(),
                                                  fmt::format("http://127.0.0.1:{}{}", nginx_port_, path)}),
                                        here);
  std::this_thread::sleep_for(10s);
  put_text(file("update-now"), "");

  ASSERT_TRUE(test::wait_until([&] { return responses(0).contains("update") || daemon_->wait(0); }, 180s))
      << daemon_->err() << ctl.log();
  const auto update = responses(0)["update"];
  ASSERT_EQ(update["success"], true) << update.dump() << daemon_->err();
  const auto& data = update["data"];
  EXPECT_EQ(data["handover"], true) << data.dump();
  EXPECT_EQ(data["version"], new_id_);
  EXPECT_EQ(data["gatewayPort"], handover_port_);
  const std::string generation = data["generation"].get<std::string>();
  put_text(file("generation"), generation);

  // B registers on a second session, naming the handover, and marks itself ready.
  ASSERT_TRUE(test::wait_until(
      [&] { return !test::frames_of_type(test::received_frames(ctl, 1), "worker:register").empty(); }, 120s))
      << daemon_->err() << ctl.log();
  const auto reg = test::frames_of_type(test::received_frames(ctl, 1), "worker:register").at(0).msg["payload"];
  EXPECT_EQ(reg["handoverGeneration"], generation) << reg.dump();
  EXPECT_EQ(reg["version"], new_id_);
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto r = record();
        return r && (*r)["state"] == "replacement_ready";
      },
      60s))
      << test::slurp(record_path()) << daemon_->err();
  replacement_pid_ = (*record())["replacementPid"].get<int>();

  // What the record goes through from here on, read as often as the test can.
  std::atomic<bool> watching{true};
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  std::thread watcher([&] {
    while (watching) {
      if (auto r = record(); r && r->contains("state")) {
        std::pair<std::string, std::uint64_t> s{(*r)["state"].get<std::string>(),
                                                (*r)["activeStreams"].get<std::uint64_t>()};
        std::lock_guard lock(seen_mutex);
        if (seen.empty() || seen.back() != s) seen.push_back(s);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Join() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } join{watching, watcher};

  // A long stream straight on A's gateway, 4000 tokens: about 20 s, so that it is
  // still open when the drain begins, however long the proxy's move takes.
  stream_ = std::make_unique<test::Daemon>(
      in_netns({"curl", "-s", "-N", "--max-time", "60", "--cacert", ca, "-H", "Authorization: Bearer " + kDataToken,
                "-d", R"({"model":"org/a","prompt":"long","max_tokens":4000,"stream":true})",
                fmt::format("https://127.0.0.1:{}{}", gateway_port_, path)}),
      here);
  ASSERT_TRUE(test::wait_until([&] { return stream_->out().find("data:") != std::string::npos || stream_->wait(0); },
                               30s))
      << stream_->err();

  // A's session ends; the proxy moves to B; every nginx worker is a new one.
  put_text(file("close-old"), "");
  const std::set<int> old_workers = children_of(nginx_master);
  write_nginx_conf(handover_port_);
  ASSERT_EQ(::kill(nginx_master, SIGHUP), 0);
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto now = children_of(nginx_master);
        return !now.empty() && std::none_of(now.begin(), now.end(), [&](int p) { return old_workers.contains(p); });
      },
      60s))
      << test::slurp(file("nginx") / "error.log");
  put_text(file("drain-now"), "");
  // The load must span the switch, or its count proves nothing.
  EXPECT_FALSE(wrk_->wait(0).has_value()) << "the load ended before the proxy moved to the replacement";

  // A drains, ends once the long stream ended, and exits 0.
  double stream_end = 0, old_exit = 0;
  std::optional<int> old_status;
  const auto deadline = SteadyClock::now() + 120s;
  while ((stream_end == 0 || old_exit == 0) && SteadyClock::now() < deadline) {
    if (stream_end == 0 && stream_->wait(0)) stream_end = epoch_seconds();
    if (old_exit == 0 && (old_status = daemon_->wait(0))) old_exit = epoch_seconds();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(old_status.has_value()) << "A did not end\n" << daemon_->err() << test::slurp(record_path());
  EXPECT_EQ(*old_status, 0) << daemon_->err();
  const std::string streamed = stream_->out();
  EXPECT_TRUE(streamed.ends_with("data: [DONE]\n\n") || streamed.ends_with("data: [DONE]\n"))
      << streamed.substr(streamed.size() > 200 ? streamed.size() - 200 : 0);
  EXPECT_LE(stream_end, old_exit + 0.001) << "A ended before its last stream";

  // B takes the node: the completion on its session, the record complete, the lock
  // and the health port B's.
  ASSERT_TRUE(test::wait_until(
      [&] { return !test::frames_of_type(test::received_frames(ctl, 1), "worker:handover_complete").empty(); }, 60s))
      << daemon_->err() << ctl.log();
  const auto new_frames = test::received_frames(ctl, 1);
  const auto complete = test::frames_of_type(new_frames, "worker:handover_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].msg["payload"]["generation"], generation);
  EXPECT_TRUE(complete[0].msg["payload"]["nodeId"].is_string() && !complete[0].msg["payload"]["nodeId"].empty())
      << complete[0].msg.dump();
  EXPECT_EQ(complete[0].msg["payload"]["systemdBarrierFailures"], held ? 1 : 0) << complete[0].msg.dump();
  const auto metrics = test::frames_of_type(new_frames, "worker:handover_metric");
  if (held) {
    ASSERT_EQ(metrics.size(), 1u) << ctl.log();
    EXPECT_EQ(metrics[0].msg["payload"]["systemdBarrierFailures"], 1);
    EXPECT_EQ(metrics[0].msg["payload"]["generation"], generation);
    EXPECT_LT(metrics[0].t, complete[0].t);
  } else {
    EXPECT_TRUE(metrics.empty()) << metrics[0].msg.dump();
  }
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto r = record();
        return r && (*r)["state"] == "complete";
      },
      30s))
      << test::slurp(record_path());
  {
    std::lock_guard lock(seen_mutex);
    auto draining = std::find_if(seen.begin(), seen.end(),
                                 [](const auto& s) { return s.first == "draining" && s.second >= 1; });
    std::string trail;
    for (const auto& [state, streams] : seen) trail += fmt::format("{}({}) ", state, streams);
    EXPECT_NE(draining, seen.end()) << "the record never went draining with open streams: " << trail;
  }
  std::string lock_text;
  EXPECT_TRUE(test::wait_until(
      [&] {
        lock_text = test::slurp(fmt::format("/proc/{}/root/run/lock/gpu-zorvane-worker.lock", replacement_pid_));
        return lock_text.find(std::to_string(replacement_pid_)) != std::string::npos;
      },
      30s))
      << lock_text;
  std::string listener;
  EXPECT_TRUE(test::wait_until(
      [&] {
        listener =
            test::run_process(in_netns({"ss", "-Hltnp", "sport", "=", fmt::format(":{}", health_port_)}), here).out;
        return listener.find(fmt::format("pid={},", replacement_pid_)) != std::string::npos;
      },
      30s))
      << listener;

  // The stand-in saw the hand-off from A, then from B, each with one barrier.
  const std::string mainpid = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", replacement_pid_);
  std::vector<int> senders;
  const auto grams = notify.datagrams();
  for (std::size_t i = 0; i < grams.size(); ++i) {
    if (grams[i]["data"] != mainpid) continue;
    const int from = grams[i]["pid"].get<int>();
    if (senders.empty() || senders.back() != from) senders.push_back(from);
    ASSERT_LT(i + 1, grams.size());
    EXPECT_EQ(grams[i + 1]["data"], "BARRIER=1");
    EXPECT_EQ(grams[i + 1]["fds"], 1);
    EXPECT_EQ(grams[i + 1]["pid"], from);
  }
  EXPECT_EQ(senders, (std::vector<int>{old_pid, replacement_pid_})) << nlohmann::json(grams).dump();

  // The proxy's requests reach the engine through B.
  const auto through_b = test::run_process(
      in_netns({"curl", "-s", "-N", "--max-time", "20", "-w", "\n%{http_code}", "-d", R"({"max_tokens":2,"stream":true})",
                fmt::format("http://127.0.0.1:{}{}", nginx_port_, path)}),
      here);
  EXPECT_NE(through_b.out.find("data: [DONE]"), std::string::npos)
      << through_b.out << through_b.err << test::slurp(file("nginx") / "error.log") << daemon_->err();

  // Not one request of the load failed.
  ASSERT_TRUE(wrk_->wait(120'000).has_value());
  const std::string report = wrk_->out();
  EXPECT_NE(report.find("Requests/sec"), std::string::npos) << report << wrk_->err();
  EXPECT_EQ(report.find("Socket errors"), std::string::npos) << report;
  EXPECT_EQ(report.find("Non-2xx or 3xx responses"), std::string::npos) << report;
  std::cout << "[ figure ] wrk through the handover (" << barrier << "):\n"
            << report << "[ figure ] A exited " << static_cast<int>((old_exit - stream_end) * 1000)
            << " ms after its last stream ended; the completion came "
            << static_cast<int>((complete[0].t - old_exit) * 1000) << " ms after A exited\n";
}

}  // namespace

TEST_F(HandoverUnderLoad, NoRequestIsDroppedWhileTheNodeIsHandedOver) { run_handover("close"); }

TEST_F(HandoverUnderLoad, AHeldFirstBarrierIsCountedThenTheHandOffSucceeds) { run_handover("hold-first"); }
