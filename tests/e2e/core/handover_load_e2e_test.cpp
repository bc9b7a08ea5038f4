// A worker hands its node over to a signed newer release while inference traffic
// flows, seen from outside. Everything lives in the test dockerd's network
// namespace: the test controller (serving the release over HTTPS), the node's
// daemon A (a copy of the built executable, its state directory, runtime directory
// and node lock private to it), the fake engine A launches as a host-network
// container, an nginx in front of A's data gateway and wrk posting streamed
// completions through it. No systemd: A runs in a cgroup named as a service unit
// with INVOCATION_ID set, the systemctl stand-in of tests/fakes/systemd answers for
// the unit, and NOTIFY_SOCKET names the stand-in of tests/fakes/notify, which plays
// the service manager's side of the main-process hand-off.
//
// The sequence an operator's proxy follows: the update command starts the
// replacement B, B registers on a session of its own and marks itself ready; the
// test opens one long stream on A's gateway, ends A's session, moves nginx over to
// B's gateway, waits until every nginx worker is a new one, and lets B authorize
// the drain. A drains (the long stream ends whole), hands the main process over
// and exits 0; B takes the node and reports the handover complete. Or, while A
// drains, the operator aborts through B: A serves again as the node's worker, the
// proxy moves back to A, and once A finalized the abort B lets its last stream end
// and exits. Not one request of wrk may fail on the way.
#include "support/docker/docker_engine.hpp"
#include "support/process/daemon_end.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/netns.hpp"
#include "support/process/notify_listener.hpp"
#include "support/process/process.hpp"
#include "support/process/process_exits.hpp"
#include "support/controller/release_fixtures.hpp"
#include "support/process/service_cgroup.hpp"
#include "support/controller/test_controller.hpp"

#include "handover/env.hpp"
#include "handover/record.hpp"
#include "selfupdate/marker.hpp"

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
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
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
const std::string kAbortReason = "worker handover was aborted by the operator";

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

std::string tail_of(const std::string& text, std::size_t n = 200) {
  return text.substr(text.size() > n ? text.size() - n : 0);
}

bool ends_whole(const std::string& streamed) {
  return streamed.ends_with("data: [DONE]\n\n") || streamed.ends_with("data: [DONE]\n");
}

// The record as the test saw it change.
struct SeenRecord {
  std::string state;
  std::uint64_t streams = 0;
  double t = 0;  // when the test first read it so, seconds since the epoch
};

// One world of the handover under load: the node, its engine, nginx, wrk and the
// test controller, driven up to the replacement ready with a long stream open on
// A's gateway; the tests go on from there.
class HandoverUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::make_temp_dir();
    for (const char* d : {"bin", "state", "releases", "nginx", "run"}) fs::create_directories(fs::path(root_) / d);
    exe_ = fs::path(root_) / "bin" / "gpu-zorvane-worker";
    auto stripped = test::install_stripped_worker(exe_);
    ASSERT_EQ(stripped.exit_code, 0) << "objcopy --strip-all: " << stripped.err;
    fs::permissions(exe_, fs::perms(0755));
    original_exe_ = test::slurp(exe_);
    new_id_ = kNewStamp + std::string(build::kBuildId).substr(14);
    const fs::path release = fs::path(root_) / "releases" / "gpu-zorvane-worker";
    ASSERT_TRUE(write_file_atomic(release, test::restamped_build(original_exe_, kNewStamp), 0644));
    test::MinisignKey::of_build_tree().sign(release, "gpu-zorvane-worker", new_id_);
  }

  void TearDown() override {
    stop_watching();
    // The replacement outlives A (it is the node's worker now): end it by its pid.
    if (replacement_pid_ > 0 && ::kill(replacement_pid_, SIGTERM) == 0) {
      for (int i = 0; i < 300 && ::kill(replacement_pid_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (::kill(replacement_pid_, 0) == 0) ::kill(replacement_pid_, SIGKILL);
    }
    for (auto* d : {&wrk_, &stream_, &replacement_stream_, &daemon_}) d->reset();
    if (nginx_) {
      nginx_->signal(SIGQUIT);
      nginx_->wait(10'000);
      nginx_.reset();
    }
    ctl_.reset();
    notify_.reset();
    service_.reset();
    if (engine_) {
      engine_->remove_containers(engine_name_);
      if (!image_.empty()) engine_->docker({"rmi", image_});
    }
    fs::remove_all(root_);
  }

  fs::path file(const std::string& name) const { return fs::path(root_) / name; }
  // Compared whole, never with EXPECT_EQ: gtest would print a mismatch as a line
  // diff of two executables, which takes memory by the gigabyte.
  bool is_original_exe() const { return test::slurp(exe_) == original_exe_; }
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

  std::vector<std::string> in_netns(std::vector<std::string> args) const {
    auto cmd = engine_->netns_prefix();
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  }

  std::map<std::string, Json> responses(int session) const {
    return test::command_responses(test::received_frames(*ctl_, session));
  }

  // What the record went through so far, with the first moment of each state.
  std::vector<SeenRecord> seen() const {
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }
  std::string trail() const {
    std::string out;
    for (const auto& s : seen()) out += fmt::format("{}({}) ", s.state, s.streams);
    return out;
  }
  std::optional<SeenRecord> first_seen(const std::string& state, std::uint64_t min_streams = 0) const {
    for (const auto& s : seen()) {
      if (s.state == state && s.streams >= min_streams) return s;
    }
    return std::nullopt;
  }
  void stop_watching() {
    watching_ = false;
    if (watcher_.joinable()) watcher_.join();
  }

  // The node's daemon as the service manager would start it, inside a private
  // mount namespace: in a cgroup of a service unit, the state directory at
  // "/var/lib/gpu-zorvane", the node lock on a tmpfs.
  void start_daemon(const test::TestEngine& engine, const test::TestController& ctl, const std::string& notify) {
    service_ = std::make_unique<test::ServiceCgroup>("handover-load");
    ASSERT_TRUE(service_->ok());
    static const char* const kScript =
        "set -e\n"
        "mount -t tmpfs -o mode=0755 tmpfs /var/lib\n"
        "mkdir -p /var/lib/gpu-zorvane\n"
        "mount --bind \"$1\" /var/lib/gpu-zorvane\n"
        "mount -t tmpfs tmpfs /run/lock\n"
        "shift\n"
        "exec \"$@\"\n";
    std::vector<std::string> args = ctl.netns_prefix();
    args.insert(args.end(), {"unshare", "-m", "sh", "-c", kScript, "sh", (fs::path(root_) / "state").string(),
                             exe_.string(), "run"});
    test::ProcessOptions opts = test::node_options(root_, "handover-load-node");
    opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_HEALTH_BIND", "DISCOVERY_ENABLED", "GPUZ_CONTROLLER_RELEASE_URL", "GPUZ_ENGINE_RUNTIME", "GPUZ_DATA_GATEWAY", "GPUZ_CACHE_HOST_PATH",
                  "HF_HOME", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_BIND_IP"};
    for (const auto& [k, v] : service_->env()) opts.env[k] = v;
    opts.env["NOTIFY_SOCKET"] = notify;
    opts.env["DOCKER_HOST"] = engine.docker_host;
    opts.env["BACKEND_DOCKER_NETWORK"] = "host";
    opts.env["GPUZ_WORKER_HEALTH_PORT"] = std::to_string(health_port_);
    opts.env["GPUZ_DATA_PORT"] = std::to_string(gateway_port_);
    opts.env["GPUZ_HANDOVER_DATA_PORT"] = std::to_string(handover_port_);
    daemon_ = std::make_unique<test::Daemon>(args, opts);
    // Joined from here: "ip netns exec" mounts a sysfs of its own, without the
    // cgroup hierarchies. Every command of the chain execs the next, so the pid is
    // the daemon's, and the update this world waits for comes long after.
    std::ofstream(service_->procs_file()) << daemon_->pid() << "\n";
    const std::string joined = test::slurp(fmt::format("/proc/{}/cgroup", daemon_->pid()));
    ASSERT_NE(joined.find(service_->unit()), std::string::npos) << joined;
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

  // B's session up to the drain it authorizes; a test adds what follows.
  Json replacement_session() const {
    Json s = Json::array({{{"expect_frames", 1}, {"timeout_s", 60}}});
    s.push_back({{"await_file", file("drain-now").string()}, {"timeout_s", 300}});
    s.push_back(test::command_step("cmd:handover_drain", "drain", {{"generation", generation_ref()}}));
    s.push_back({{"await_response", "drain"}, {"timeout_s", 60}});
    return s;
  }
  // The generation as a sent frame names it, once the test learned it.
  std::string generation_ref() const { return "{file:" + file("generation").string() + "}"; }

  // A long stream straight on a gateway: `tokens` of 5 ms each.
  std::unique_ptr<test::Daemon> open_stream(std::uint16_t gateway, int tokens) const {
    return std::make_unique<test::Daemon>(
        in_netns({"curl", "-s", "-N", "--max-time", "120", "--cacert", file("controller-ca.pem").string(), "-H",
                  "Authorization: Bearer " + kDataToken, "-d",
                  fmt::format(R"({{"model":"org/a","prompt":"long","max_tokens":{},"stream":true}})", tokens),
                  fmt::format("https://127.0.0.1:{}{}", gateway, path_)}),
        here_);
  }

  // The HTTP status one short completion gets straight from a gateway.
  int gateway_status(std::uint16_t gateway) const {
    const auto r = test::run_process(
        in_netns({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "--cacert",
                  file("controller-ca.pem").string(), "-H", "Authorization: Bearer " + kDataToken, "-d",
                  R"({"model":"org/a","prompt":"hi","max_tokens":1,"stream":true})",
                  fmt::format("https://127.0.0.1:{}{}", gateway, path_)}),
        here_);
    try {
      return std::stoi(r.out);
    } catch (const std::exception&) {
      return 0;
    }
  }

  void open_handover(const test::TestEngine& engine, const std::string& barrier, Json replacement_script,
                     Json later_script);
  void move_proxy_to(std::uint16_t gateway);
  void authorize_drain();
  void expect_load_whole(const std::string& label);

  std::string root_;
  fs::path exe_;
  std::string original_exe_;
  std::string new_id_;
  std::optional<test::TestEngine> engine_;
  std::string engine_name_, image_, path_, generation_;
  std::uint16_t health_port_ = 0, gateway_port_ = 0, handover_port_ = 0, nginx_port_ = 0;
  int old_pid_ = 0, replacement_pid_ = 0, nginx_master_ = 0;
  test::ProcessOptions here_ = [] {
    test::ProcessOptions o;
    o.own_netns = false;
    return o;
  }();
  std::unique_ptr<test::TestController> ctl_;
  std::unique_ptr<test::NotifyListener> notify_;
  std::unique_ptr<test::Daemon> daemon_, nginx_, wrk_, stream_, replacement_stream_;
  std::unique_ptr<test::ServiceCgroup> service_;
  std::atomic<bool> watching_{false};
  std::thread watcher_;
  mutable std::mutex seen_mutex_;
  std::vector<SeenRecord> seen_;

  void run_handover(const std::string& barrier);
  void run_aborted_handover();
  void run_handover_whose_replacement_dies_under_the_barrier();
};

// The node launches its engine, nginx relays to A, wrk runs until the test stops it,
// the update starts B, B registers (session 1, `replacement_script`) and is ready,
// and one long stream is open on A's gateway. A's first session is session 0;
// `later_script` serves every session after B's.
void HandoverUnderLoad::open_handover(const test::TestEngine& engine, const std::string& barrier,
                                      Json replacement_script, Json later_script) {
  engine_ = engine;
  const fs::path cache = fs::path(root_) / "cache";
  test::write_node_manifest(root_, test::node_manifest(root_, cache.string()));
  const fs::path repo = cache / "hub" / "models--org--a";
  put_text(repo / "refs" / "main", kRevision);
  put_text(repo / "blobs" / "b1", "{}");
  fs::create_directories(repo / "snapshots" / kRevision);
  fs::create_symlink("../../blobs/b1", repo / "snapshots" / kRevision / "config.json");
  image_ = "gpuz-test/vllm-handover" + std::to_string(::getpid()) + ":v0.8.5";
  // A name of the controller's recipe kind, so the replacement finds the engine among its own.
  engine_name_ = "recipe-handover-" + test::unique_suffix();
  engine.docker_ok({"tag", engine.image, image_});

  // Four distinct ports, none of them the engine's first (8001).
  std::set<std::uint16_t> taken{8001};
  for (auto* p : {&health_port_, &gateway_port_, &handover_port_, &nginx_port_}) {
    do {
      *p = test::free_port_in_netns(engine.netns);
    } while (taken.contains(*p));
    taken.insert(*p);
  }

  const Json launch{{"name", engine_name_},
                    {"gpuIds", Json::array()},
                    {"engine",
                     {{"name", "vllm"},
                      {"dockerImage", image_},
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

  test::TestControllerOptions o;
  o.netns = engine.netns;
  o.config["releases"] = file("releases").string();
  o.config["ws_sessions"] = Json::array({old_session, replacement_script, later_script});
  o.config["register_acks"] = Json::array({Json{{"dataToken", kDataToken}}});
  ctl_ = std::make_unique<test::TestController>(o);
  const test::TestController& ctl = *ctl_;
  put_text(file("controller-ca.pem"), ctl.ca_pem());
  notify_ = std::make_unique<test::NotifyListener>(file("notify.sock").string(), barrier, 8);

  test::enroll_node(ctl, root_, "handover-load-node");
  test::EnginePortLock launching(engine);
  ASSERT_NO_FATAL_FAILURE(start_daemon(engine, ctl, notify_->address()));
  old_pid_ = daemon_->pid();
  ASSERT_TRUE(test::wait_until([&] { return responses(0).contains("launch") || daemon_->wait(0); }, 300s))
      << daemon_->err() << ctl.log();
  launching.release();
  const auto launched = responses(0)["launch"];
  ASSERT_EQ(launched["success"], true) << launched.dump() << daemon_->err();
  const int engine_port = launched["data"]["apiPort"].get<int>();
  path_ = fmt::format("/engine/{}/v1/completions", engine_port);

  // The load: wrk through nginx, four connections each always inside a stream of 60
  // tokens (some 300 ms). Four streams are in flight at every moment of the switch;
  // more connections only made the sanitized node spend the machine's cores on new
  // connections, so that a loaded machine reached the handover's steps late.
  put_text(file("post.lua"),
           "wrk.method = \"POST\"\n"
           "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
           "wrk.body = '{\"model\":\"org/a\",\"prompt\":\"hi\",\"max_tokens\":60,\"stream\":true}'\n");
  write_nginx_conf(gateway_port_);
  nginx_ = std::make_unique<test::Daemon>(
      in_netns({"nginx", "-e", (file("nginx") / "error.log").string(), "-p", file("nginx").string(), "-c", (file("nginx") / "nginx.conf").string()}), here_);
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(file("nginx") / "nginx.pid") || nginx_->wait(0); }, 30s))
      << nginx_->err();
  nginx_master_ = std::stoi(test::slurp(file("nginx") / "nginx.pid"));
  // The relay answers (A's gateway is up) before the load starts.
  test::ProcessResult probe;
  ASSERT_TRUE(test::wait_until(
      [&] {
        probe = test::run_process(in_netns({"curl", "-s", "-N", "--max-time", "20", "-d",
                                            R"({"max_tokens":2,"stream":true})",
                                            fmt::format("http://127.0.0.1:{}{}", nginx_port_, path_)}),
                                  here_);
        return probe.out.find("data: [DONE]") != std::string::npos;
      },
      60s))
      << probe.out << probe.err << test::slurp(file("nginx") / "error.log") << daemon_->err();

  // The load lasts until the test has seen the handover through and stops wrk
  // (which then reports as at its end): a fixed duration could end before a slow
  // run reaches the switch it must span.
  wrk_ = std::make_unique<test::Daemon>(
      in_netns({"wrk", "-t1", "-c4", "-d900s", "--timeout", "30s", "-s",
                file("post.lua").string(), fmt::format("http://127.0.0.1:{}{}", nginx_port_, path_)}),
      here_);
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
  generation_ = data["generation"].get<std::string>();
  put_text(file("generation"), generation_);

  // B registers on a second session, naming the handover, and marks itself ready.
  ASSERT_TRUE(test::wait_until(
      [&] { return !test::frames_of_type(test::received_frames(ctl, 1), "worker:register").empty(); }, 120s))
      << daemon_->err() << ctl.log();
  const auto reg = test::frames_of_type(test::received_frames(ctl, 1), "worker:register").at(0).msg["payload"];
  EXPECT_EQ(reg["handoverGeneration"], generation_) << reg.dump();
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
  watching_ = true;
  watcher_ = std::thread([this] {
    while (watching_) {
      if (auto r = record(); r && r->contains("state")) {
        SeenRecord s{(*r)["state"].get<std::string>(), (*r)["activeStreams"].get<std::uint64_t>(), epoch_seconds()};
        std::lock_guard lock(seen_mutex_);
        if (seen_.empty() || seen_.back().state != s.state || seen_.back().streams != s.streams) seen_.push_back(s);
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  // A long stream straight on A's gateway, 4000 tokens: about 20 s, so that it is
  // still open when the drain begins, however long the proxy's move takes.
  stream_ = open_stream(gateway_port_, 4000);
  ASSERT_TRUE(test::wait_until([&] { return stream_->out().find("data:") != std::string::npos || stream_->wait(0); },
                               30s))
      << stream_->err();
}

// nginx relays to `gateway` once every one of its workers is a new one.
void HandoverUnderLoad::move_proxy_to(std::uint16_t gateway) {
  const std::set<int> old_workers = children_of(nginx_master_);
  write_nginx_conf(gateway);
  ASSERT_EQ(::kill(nginx_master_, SIGHUP), 0);
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto now = children_of(nginx_master_);
        return !now.empty() && std::none_of(now.begin(), now.end(), [&](int p) { return old_workers.contains(p); });
      },
      60s))
      << test::slurp(file("nginx") / "error.log");
}

// A's session ends, the proxy moves to B and B authorizes the drain.
void HandoverUnderLoad::authorize_drain() {
  put_text(file("close-old"), "");
  ASSERT_NO_FATAL_FAILURE(move_proxy_to(handover_port_));
  put_text(file("drain-now"), "");
  // The load must span the switch, or its count proves nothing.
  EXPECT_FALSE(wrk_->wait(0).has_value()) << "the load ended before the proxy moved to the replacement";
}

// Not one request of the load failed.
void HandoverUnderLoad::expect_load_whole(const std::string& label) {
  ASSERT_FALSE(wrk_->wait(0).has_value()) << "the load ended before the test was done with it" << wrk_->out();
  wrk_->signal(SIGINT);
  ASSERT_TRUE(wrk_->wait(60'000).has_value());
  const std::string report = wrk_->out();
  EXPECT_NE(report.find("Requests/sec"), std::string::npos) << report << wrk_->err();
  EXPECT_EQ(report.find("Socket errors"), std::string::npos) << report;
  EXPECT_EQ(report.find("Non-2xx or 3xx responses"), std::string::npos) << report;
  std::cout << "[ figure ] wrk through the handover (" << label << "):\n" << report;
}

void HandoverUnderLoad::run_handover(const std::string& barrier) {
  GPUZ_REQUIRE_ENGINE(engine);
  const bool held = barrier == "hold-first";
  Json new_session = replacement_session();
  new_session.push_back({{"await_type", "worker:handover_complete"}, {"timeout_s", 120}});
  new_session.push_back({{"hold", true}});
  ASSERT_NO_FATAL_FAILURE(open_handover(engine, barrier, new_session, Json::array({{{"hold", true}}})));
  const test::TestController& ctl = *ctl_;
  ASSERT_NO_FATAL_FAILURE(authorize_drain());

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
  // B writes on A's standard error, and goes on writing: what A said last cannot be
  // told apart, but neither may have had a sanitizer report.
  EXPECT_EQ(test::sanitizer_report(daemon_->err()), "") << daemon_->err();
  EXPECT_TRUE(ends_whole(stream_->out())) << tail_of(stream_->out());
  EXPECT_LE(stream_end, old_exit + 0.001) << "A ended before its last stream";

  // B takes the node: the completion on its session, the record complete, the lock
  // and the health port B's.
  ASSERT_TRUE(test::wait_until(
      [&] { return !test::frames_of_type(test::received_frames(ctl, 1), "worker:handover_complete").empty(); }, 60s))
      << daemon_->err() << ctl.log();
  const auto new_frames = test::received_frames(ctl, 1);
  const auto complete = test::frames_of_type(new_frames, "worker:handover_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].msg["payload"]["generation"], generation_);
  EXPECT_TRUE(complete[0].msg["payload"]["nodeId"].is_string() && !complete[0].msg["payload"]["nodeId"].empty())
      << complete[0].msg.dump();
  EXPECT_EQ(complete[0].msg["payload"]["systemdBarrierFailures"], held ? 1 : 0) << complete[0].msg.dump();
  const auto metrics = test::frames_of_type(new_frames, "worker:handover_metric");
  if (held) {
    ASSERT_EQ(metrics.size(), 1u) << ctl.log();
    EXPECT_EQ(metrics[0].msg["payload"]["systemdBarrierFailures"], 1);
    EXPECT_EQ(metrics[0].msg["payload"]["generation"], generation_);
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
  EXPECT_TRUE(first_seen("draining", 1).has_value()) << "the record never went draining with open streams: " << trail();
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
            test::run_process(in_netns({"ss", "-Hltnp", "sport", "=", fmt::format(":{}", health_port_)}), here_).out;
        return listener.find(fmt::format("pid={},", replacement_pid_)) != std::string::npos;
      },
      30s))
      << listener;

  // The stand-in saw the hand-off from A, then from B, each with one barrier.
  const std::string mainpid = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", replacement_pid_);
  std::vector<int> senders;
  const auto grams = notify_->datagrams();
  for (std::size_t i = 0; i < grams.size(); ++i) {
    if (grams[i]["data"] != mainpid) continue;
    const int from = grams[i]["pid"].get<int>();
    if (senders.empty() || senders.back() != from) senders.push_back(from);
    ASSERT_LT(i + 1, grams.size());
    EXPECT_EQ(grams[i + 1]["data"], "BARRIER=1");
    EXPECT_EQ(grams[i + 1]["fds"], 1);
    EXPECT_EQ(grams[i + 1]["pid"], from);
  }
  EXPECT_EQ(senders, (std::vector<int>{old_pid_, replacement_pid_})) << nlohmann::json(grams).dump();

  // The proxy's requests reach the engine through B.
  const auto through_b = test::run_process(
      in_netns({"curl", "-s", "-N", "--max-time", "20", "-w", "\n%{http_code}", "-d", R"({"max_tokens":2,"stream":true})",
                fmt::format("http://127.0.0.1:{}{}", nginx_port_, path_)}),
      here_);
  EXPECT_NE(through_b.out.find("data: [DONE]"), std::string::npos)
      << through_b.out << through_b.err << test::slurp(file("nginx") / "error.log") << daemon_->err();

  ASSERT_NO_FATAL_FAILURE(expect_load_whole(barrier));
  std::cout << "[ figure ] A exited " << static_cast<int>((old_exit - stream_end) * 1000)
            << " ms after its last stream ended; the completion came "
            << static_cast<int>((complete[0].t - old_exit) * 1000) << " ms after A exited\n";
}


// The operator aborts the handover through B while A drains with the long stream
// open: A serves again, the proxy moves back, A finalizes the abort and B, its last
// stream ended, exits 0.
void HandoverUnderLoad::run_aborted_handover() {
  GPUZ_REQUIRE_ENGINE(engine);
  // B is A's child: only the kernel's report tells the test how it ended.
  std::unique_ptr<test::ProcessExits> exits;
  try {
    exits = std::make_unique<test::ProcessExits>();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  Json b_session = replacement_session();
  b_session.push_back({{"await_file", file("abort-now").string()}, {"timeout_s", 300}});
  b_session.push_back(test::command_step("cmd:handover_abort", "abort", {{"generation", generation_ref()}}));
  b_session.push_back({{"await_response", "abort"}, {"timeout_s", 60}});
  b_session.push_back({{"await_file", file("close-new").string()}, {"timeout_s", 300}});
  b_session.push_back({{"close", 1000}});
  // A's session once it serves again.
  const Json finalize{{"generation", generation_ref()}};
  Json a_session = Json::array({{{"expect_frames", 1}, {"timeout_s", 60}}});
  a_session.push_back(test::command_step("cmd:host_status", "status", nullptr));
  a_session.push_back({{"await_response", "status"}, {"timeout_s", 60}});
  a_session.push_back({{"await_file", file("finalize-now").string()}, {"timeout_s", 300}});
  a_session.push_back(test::command_step("cmd:handover_abort_finalize", "finalize", finalize));
  a_session.push_back({{"await_response", "finalize"}, {"timeout_s", 60}});
  a_session.push_back({{"await_type", "worker:handover_complete"}, {"timeout_s", 360}});
  a_session.push_back({{"await_file", file("finalize-again").string()}, {"timeout_s", 300}});
  a_session.push_back(test::command_step("cmd:handover_abort_finalize", "finalize-again", finalize));
  a_session.push_back({{"await_response", "finalize-again"}, {"timeout_s", 60}});
  a_session.push_back({{"await_type", "worker:handover_complete"}, {"count", 2}, {"timeout_s", 60}});
  a_session.push_back(test::command_step("cmd:handover_abort", "abort-old", finalize));
  a_session.push_back({{"await_response", "abort-old"}, {"timeout_s", 60}});
  // A version the release is not: the update stops at the signature's build.
  const std::string url = "https://127.0.0.1:{port}/api/releases/gpu-zorvane-worker";
  a_session.push_back(test::command_step("cmd:worker_self_update", "update-again",
                                         {{"url", url}, {"version", "another-" + new_id_}}));
  a_session.push_back({{"await_response", "update-again"}, {"timeout_s", 180}});
  a_session.push_back({{"hold", true}});
  ASSERT_NO_FATAL_FAILURE(open_handover(engine, "close", b_session, a_session));
  const test::TestController& ctl = *ctl_;
  exits->watch(replacement_pid_);
  const auto b_ticks = (*record())["replacementStartTicks"].get<std::uint64_t>();
  struct stat installed {};
  ASSERT_EQ(::stat(exe_.c_str(), &installed), 0);

  // A drains with the long stream open: the record says so and A's gateway takes
  // no new stream.
  ASSERT_NO_FATAL_FAILURE(authorize_drain());
  ASSERT_TRUE(test::wait_until([&] { return first_seen("draining", 1).has_value() || stream_->wait(0); }, 60s))
      << trail() << daemon_->err();
  ASSERT_FALSE(stream_->wait(0).has_value()) << "the long stream ended before the drain; nothing is left to abort";
  EXPECT_EQ(gateway_status(gateway_port_), 503);

  // The abort through B; A reopens its intake, its own executable comes back, the
  // marker says why and the record waits in old_resumed.
  put_text(file("abort-now"), "");
  // Watched from the moment the abort may go out; its answer is read afterwards.
  double reopened = 0, exe_back = 0, marked = 0;
  std::string marker_text;
  const auto deadline = SteadyClock::now() + 60s;
  while ((reopened == 0 || exe_back == 0 || marked == 0) && SteadyClock::now() < deadline) {
    struct stat now {};
    if (exe_back == 0 && ::stat(exe_.c_str(), &now) == 0 && now.st_ino != installed.st_ino) exe_back = epoch_seconds();
    if (marked == 0) {
      auto m = gpuz::selfupdate::load_update_marker(gpuz::selfupdate::update_marker_path(file("state")));
      if (m && m->state == "rolled_back" && m->rollback_reason == kAbortReason) marked = epoch_seconds();
      marker_text = test::slurp(gpuz::selfupdate::update_marker_path(file("state")));
    }
    // Last: a probe takes a while, and the two above are read on every round.
    if (reopened == 0 && gateway_status(gateway_port_) == 200) reopened = epoch_seconds();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(test::wait_until([&] { return responses(1).contains("abort"); }, 60s)) << ctl.log() << daemon_->err();
  const auto abort = responses(1)["abort"];
  ASSERT_EQ(abort["success"], true) << abort.dump();
  EXPECT_EQ(abort["data"], (Json{{"ok", true}, {"generation", generation_}, {"oldResuming", true}}));
  double abort_sent = 0;
  for (const auto& e : ctl.ws_events()) {
    if (e["event"] == "sent" && e["session"] == 1 && e["data"]["type"] == "cmd:handover_abort") abort_sent = e["t"];
  }
  ASSERT_GT(abort_sent, 0) << ctl.log();
  ASSERT_GT(reopened, 0) << "A never took a new stream again\n" << daemon_->err();
  ASSERT_GT(exe_back, 0) << "A's executable never came back";
  EXPECT_TRUE(is_original_exe()) << "the executable is not A's own";
  ASSERT_GT(marked, 0) << marker_text;
  ASSERT_TRUE(test::wait_until([&] { return first_seen("old_resumed").has_value(); }, 60s)) << trail();
  const double resumed = first_seen("old_resumed")->t;
  // A promises two seconds; a loaded machine gets five times that.
  for (const auto& [what, t] : {std::pair{"intake reopened", reopened}, {"executable back", exe_back},
                                {"marker rolled back", marked}, {"record old_resumed", resumed}}) {
    EXPECT_LE(t - abort_sent, 10.0) << what << " " << t - abort_sent << " s after the abort";
  }

  // The proxy goes back to A and B's session ends; A, reconnected, names the abort.
  ASSERT_NO_FATAL_FAILURE(move_proxy_to(gateway_port_));
  EXPECT_FALSE(wrk_->wait(0).has_value()) << "the load ended before the proxy moved back to the old generation";
  put_text(file("close-new"), "");
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto events = ctl.ws_events();
        return std::any_of(events.begin(), events.end(),
                           [](const auto& e) { return e["session"] == 1 && e["event"] == "end"; });
      },
      60s))
      << ctl.log();
  ASSERT_TRUE(test::wait_until([&] { return responses(2).contains("status"); }, 120s)) << ctl.log() << daemon_->err();
  const auto reg = test::frames_of_type(test::received_frames(ctl, 2), "worker:register").at(0).msg["payload"];
  EXPECT_EQ(reg["version"], build::kBuildId) << reg.dump();
  EXPECT_EQ(reg["handoverAbortGeneration"], generation_) << reg.dump();
  EXPECT_EQ(reg["handoverReplacementGatewayPort"], handover_port_) << reg.dump();
  const Json status = responses(2)["status"];
  std::string selfupdate_detail;
  for (const auto& m : status["data"]["modules"]) {
    if (m["name"] == "selfupdate") selfupdate_detail = m["detail"].get<std::string>();
  }
  EXPECT_EQ(selfupdate_detail, "rolled back after crash loop: " + kAbortReason) << status.dump();

  // B still serves while it waits: a stream of its own is open when A finalizes.
  // About 20 s of tokens, so that it is still open however long a loaded machine
  // takes to carry the finalization to A and its answer back.
  replacement_stream_ = open_stream(handover_port_, 4000);
  ASSERT_TRUE(test::wait_until(
      [&] { return replacement_stream_->out().find("data:") != std::string::npos || replacement_stream_->wait(0); },
      30s))
      << replacement_stream_->err() << daemon_->err();
  put_text(file("finalize-now"), "");
  ASSERT_TRUE(test::wait_until([&] { return responses(2).contains("finalize"); }, 60s)) << ctl.log();
  const auto finalized = responses(2)["finalize"];
  EXPECT_EQ(finalized["data"], (Json{{"ok", true}, {"generation", generation_}})) << finalized.dump();
  double finalize_answered = 0;
  for (const auto& f : test::frames_of_type(test::received_frames(ctl, 2), "worker:command_response")) {
    if (f.msg["payload"]["requestId"] == "finalize") finalize_answered = f.t;
  }
  // B exits 0 only once its stream ended, and A reaps it.
  double b_stream_end = 0;
  std::optional<test::ProcessExits::Exit> b_exit;
  const auto b_deadline = SteadyClock::now() + 120s;
  while ((b_stream_end == 0 || !b_exit) && SteadyClock::now() < b_deadline) {
    if (b_stream_end == 0 && replacement_stream_->wait(0)) b_stream_end = epoch_seconds();
    if (!b_exit) b_exit = exits->wait_for(replacement_pid_, 5);
  }
  ASSERT_TRUE(b_exit.has_value()) << "B did not end; " << exits->trouble() << "\n" << daemon_->err();
  EXPECT_EQ(test::exit_code_of(b_exit->status), 0) << daemon_->err();
  EXPECT_EQ(test::sanitizer_report(daemon_->err()), "") << daemon_->err();
  ASSERT_GT(b_stream_end, 0);
  // A stream cut by B's exit would lack its end: whole, it ended before B did.
  EXPECT_TRUE(ends_whole(replacement_stream_->out())) << tail_of(replacement_stream_->out());
  EXPECT_GT(b_stream_end, finalize_answered) << "B's stream ended before the finalization; B had nothing to wait for";
  const auto b_pid = static_cast<std::uint32_t>(replacement_pid_);
  EXPECT_TRUE(test::wait_until([&] { return handover::process_start_ticks(b_pid) != b_ticks; }, 30s))
      << "B is left a zombie: " << test::slurp(fmt::format("/proc/{}/stat", replacement_pid_));

  // A reports the aborted handover complete, with the record and the claim gone.
  ASSERT_TRUE(test::wait_until(
      [&] { return !test::frames_of_type(test::received_frames(ctl, 2), "worker:handover_complete").empty(); }, 60s))
      << daemon_->err() << ctl.log();
  const auto first = test::frames_of_type(test::received_frames(ctl, 2), "worker:handover_complete").at(0);
  const Json node_id = first.msg["payload"]["nodeId"];
  EXPECT_TRUE(node_id.is_string() && !node_id.empty()) << first.msg.dump();
  EXPECT_EQ(first.msg["payload"],
            (Json{{"nodeId", node_id}, {"generation", generation_}, {"aborted", true}, {"systemdBarrierFailures", 0}}));
  // A promises a second; a loaded machine gets five.
  EXPECT_LE(first.t - b_exit->t, 5.0) << "the completion came " << first.t - b_exit->t << " s after B ended";
  EXPECT_FALSE(fs::exists(record_path())) << test::slurp(record_path());
  EXPECT_FALSE(fs::exists(handover::handover_claim_path(file("run"))));

  // A repeated finalization answers and reports again.
  put_text(file("finalize-again"), "");
  ASSERT_TRUE(test::wait_until(
      [&] { return test::frames_of_type(test::received_frames(ctl, 2), "worker:handover_complete").size() >= 2; }, 60s))
      << ctl.log() << daemon_->err();
  EXPECT_EQ(responses(2)["finalize-again"]["data"], (Json{{"ok", true}, {"generation", generation_}}));
  const auto complete = test::frames_of_type(test::received_frames(ctl, 2), "worker:handover_complete");
  EXPECT_EQ(complete.at(1).msg["payload"], first.msg["payload"]);

  // A is no replacement, and a new update is not refused for the handover that ended.
  ASSERT_TRUE(test::wait_until([&] { return responses(2).contains("update-again"); }, 180s)) << ctl.log();
  const auto abort_old = responses(2)["abort-old"];
  EXPECT_EQ(abort_old["success"], false) << abort_old.dump();
  EXPECT_EQ(abort_old["error"], "this worker is not a handover replacement") << abort_old.dump();
  const auto update_again = responses(2)["update-again"];
  EXPECT_NE(update_again["error"], "a worker self-update handover is already active") << update_again.dump();
  std::cout << "[ figure ] the update after the aborted handover answered: " << update_again.dump() << "\n";

  // A served on throughout: its long stream ended whole.
  ASSERT_TRUE(stream_->wait(60'000).has_value());
  EXPECT_TRUE(ends_whole(stream_->out())) << tail_of(stream_->out());
  EXPECT_FALSE(daemon_->wait(0).has_value()) << daemon_->err();
  ASSERT_NO_FATAL_FAILURE(expect_load_whole("aborted"));
  std::cout << "[ figure ] after the abort was sent: intake reopened within " << static_cast<int>((reopened - abort_sent) * 1000)
            << " ms, executable back " << static_cast<int>((exe_back - abort_sent) * 1000) << " ms, marker "
            << static_cast<int>((marked - abort_sent) * 1000) << " ms, record old_resumed "
            << static_cast<int>((resumed - abort_sent) * 1000) << " ms; the aborted completion came "
            << static_cast<int>((first.t - b_exit->t) * 1000) << " ms after B exited; B exited "
            << static_cast<int>((b_exit->t - finalize_answered) * 1000) << " ms after the finalization answered\n";
}

// A hands the main process to B, and B dies (a kill, an OOM) while systemd holds
// the barrier, which it then acknowledges: A must not exit and leave the node with
// no worker. It takes the main process back, reopens its intake, puts its own
// executable back and serves on, as after any replacement that died.
void HandoverUnderLoad::run_handover_whose_replacement_dies_under_the_barrier() {
  GPUZ_REQUIRE_ENGINE(engine);
  Json b_session = replacement_session();
  b_session.push_back({{"hold", true}});
  // A's session once it serves again.
  Json a_session = Json::array({{{"expect_frames", 1}, {"timeout_s", 60}}});
  a_session.push_back({{"hold", true}});
  const fs::path acknowledge = file("acknowledge-barrier");
  ASSERT_NO_FATAL_FAILURE(open_handover(engine, "until:" + acknowledge.string(), b_session, a_session));
  const test::TestController& ctl = *ctl_;
  ASSERT_NO_FATAL_FAILURE(authorize_drain());

  // A drains (the long stream ends) and hands the main process to B; the barrier waits.
  const std::string to_b = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", replacement_pid_);
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto grams = notify_->datagrams();
        return std::any_of(grams.begin(), grams.end(), [&](const auto& g) {
                 return g["pid"] == old_pid_ && g["data"] == "BARRIER=1";
               }) ||
               daemon_->wait(0).has_value();
      },
      180s))
      << trail() << daemon_->err();
  ASSERT_FALSE(daemon_->wait(0).has_value()) << daemon_->err();
  ASSERT_EQ(::kill(replacement_pid_, SIGKILL), 0);
  // Dead before systemd answers; A, its parent, has not looked yet. Its stat file
  // shows it ended as soon as its first thread did: its others may still be torn
  // down, and A cannot reap it before they are, but it must count it as ended.
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string stat = test::slurp(fmt::format("/proc/{}/stat", replacement_pid_));
        const auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
      },
      30s));
  put_text(acknowledge, "");

  // A keeps the node: the record goes, its executable comes back, the marker says why.
  ASSERT_TRUE(test::wait_until([&] { return !fs::exists(record_path()) || daemon_->wait(0).has_value(); }, 60s))
      << test::slurp(record_path()) << daemon_->err();
  EXPECT_FALSE(daemon_->wait(0).has_value()) << "A ended and left the node with no worker\n" << daemon_->err();
  EXPECT_TRUE(is_original_exe()) << "the executable is not A's own";
  auto marker = gpuz::selfupdate::load_update_marker(gpuz::selfupdate::update_marker_path(file("state")));
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_EQ(marker->state, "rolled_back");
  EXPECT_EQ(marker->rollback_reason.value_or("").rfind("replacement worker exited before systemd handoff: ", 0), 0u)
      << marker->rollback_reason.value_or("");
  EXPECT_FALSE(fs::exists(handover::handover_claim_path(file("run"))));
  // The hand-off was acknowledged: no attempt failed before A noticed.
  EXPECT_EQ(daemon_->err().find("could not transfer systemd MainPID"), std::string::npos) << daemon_->err();

  // The main process is A's again, acknowledged, after the hand-off to B.
  const std::string to_a = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", old_pid_);
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto grams = notify_->datagrams();
        return std::any_of(grams.begin(), grams.end(), [&](const auto& g) { return g["data"] == to_a; });
      },
      30s))
      << nlohmann::json(notify_->datagrams()).dump();
  std::vector<std::string> main_pids;
  for (const auto& g : notify_->datagrams()) {
    if (g["pid"] == old_pid_ && g["data"].get<std::string>().rfind("MAINPID=", 0) == 0) main_pids.push_back(g["data"]);
  }
  EXPECT_EQ(main_pids, (std::vector<std::string>{to_b, to_a}));

  // A serves: its gateway takes new streams, and it comes back to the controller
  // as the old build.
  ASSERT_TRUE(test::wait_until([&] { return gateway_status(gateway_port_) == 200; }, 60s)) << daemon_->err();
  ASSERT_TRUE(test::wait_until(
      [&] { return !test::frames_of_type(test::received_frames(ctl, 2), "worker:register").empty(); }, 120s))
      << ctl.log() << daemon_->err();
  const auto reg = test::frames_of_type(test::received_frames(ctl, 2), "worker:register").at(0).msg["payload"];
  EXPECT_EQ(reg["version"], build::kBuildId) << reg.dump();
  EXPECT_FALSE(daemon_->wait(0).has_value()) << daemon_->err();
}

}  // namespace

TEST_F(HandoverUnderLoad, NoRequestIsDroppedWhileTheNodeIsHandedOver) { run_handover("close"); }

TEST_F(HandoverUnderLoad, AHeldFirstBarrierIsCountedThenTheHandOffSucceeds) { run_handover("hold-first"); }

TEST_F(HandoverUnderLoad, AnAbortWhileTheOldGenerationDrainsLeavesItTheNodeAndIsFinalized) { run_aborted_handover(); }

TEST_F(HandoverUnderLoad, AReplacementKilledUnderTheBarrierLeavesTheOldGenerationServing) {
  run_handover_whose_replacement_dies_under_the_barrier();
}
