// "cmd:launch_recipe" seen from the test controller. On a Docker node: the fake
// engine image tagged as the recipe names it, two launches of a cached model on
// successive ports with the created container read back, and two launches at once
// of a model the cache lacks, fetched from the stand-in hub. On a process node:
// the engine started as a host process and stopped with "cmd:docker_stop".
#include "support/docker/docker_engine.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/gpu/fake_nvml.hpp"
#include "support/standins/file_peer.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <signal.h>
#include <unistd.h>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Two tests script a controller session that sends launch recipes to a newly enrolled daemon, then
// compare the answers with what can be observed outside it. The helpers build the recipe JSON and
// a model cache on disk, while the script fixes the order of commands and the test thread polls
// the received frames. The Docker test reads back the container, the engine's port and the hub's
// request log. The process test looks at the engine's pid, the worker's state file and the GPU
// samples. In both, the daemon is stopped before its folder is removed.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";
// The Docker test puts this name as a tag on the engine's test image and takes it off again; the
// process test uses it as the front of a digest string.
const std::string kImage = "gpuz-test/vllm:v0.8.5";
// The recipe carries this map as a JSON string, not as a nested object. Each entry pairs a flag
// with the place its value comes from: for model org/a on port 8001 the engine gets "--model
// org/a" and "--port 8001".
const char* kArgsMap =
    R"({"model":{"flag":"--model","source":"model.hfRepo"},"port":{"flag":"--port","source":"runtime.port"}})";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The stream is a temporary, closed at the end of its statement, so the text is in the file when
// this returns.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A model already in the cache: its ref, a blob and the snapshot link to it.
void cache_model(const fs::path& cache, const std::string& repo_dir, const std::string& file, const std::string& text) {
  const fs::path repo = cache / "hub" / repo_dir;
  // The ref's text is the name of the folder under "snapshots", so both have to use the same
  // revision.
  write_file(repo / "refs" / "main", kRev);
  write_file(repo / "blobs" / "b1", text);
  fs::create_directories(repo / "snapshots" / kRev);
  // The target is relative to the folder that holds the link: from snapshots/<revision> two steps
  // up reach the repo folder, then blobs/b1. It therefore still resolves where the cache is
  // mounted under another path, as in the engine container.
  fs::create_symlink("../../blobs/b1", repo / "snapshots" / kRev / file);
}

// An empty process command leaves the key out instead of sending an empty string; the process test
// depends on that and names its command in the daemon's environment. gpuIds starts empty and is
// filled by the caller that wants a GPU.
Json recipe(const std::string& name, const std::string& image, const std::string& process_command, Json model) {
  Json engine{{"name", "vllm"}, {"dockerImage", image}, {"argsMap", kArgsMap}};
  if (!process_command.empty()) engine["processCommand"] = process_command;
  return Json{{"name", name}, {"gpuIds", Json::array()}, {"engine", engine}, {"model", std::move(model)}};
}

// Not downloadable and without a source plan, so the launch has to work from the files cache_model
// wrote; "org/a" corresponds to the folder models--org--a.
Json cached_model() { return Json{{"hfRepo", "org/a"}, {"source", "hub"}, {"downloadable", false}}; }

using test::fake_engine_bin;

// Removes, however the test ends, every container of the recipe and the image tag.
struct EngineLeftovers {
  const test::TestEngine& engine;
  std::string name_part;
  ~EngineLeftovers() {
    // Containers go first, since Docker can refuse to remove an image reference that a container
    // still uses.
    engine.remove_containers(name_part);
    engine.docker({"rmi", kImage});
  }
};

TEST(LaunchRecipeDaemon, DockerNodeLaunchesEngineContainersOnSuccessivePorts) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string root = test::make_temp_dir();
  const fs::path cache = fs::path(root) / "cache";
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  cache_model(cache, "models--org--a", "config.json", "{}");
  // The pid keeps test processes running side by side apart, so the cleanup by name does not reach
  // another run's containers.
  const std::string name = "recipe-e2e" + std::to_string(::getpid());
  // Declared before the daemon and therefore destroyed after it: no launch can add a container
  // once the cleanup has run.
  EngineLeftovers leftovers{engine, name};
  engine.docker_ok({"tag", engine.image, kImage});

  // The stand-in hub of the absent model, in the namespace the daemon and the engine share.
  const fs::path www = fs::path(root) / "www";
  write_file(www / "config.json", "{\"absent\":true}");
  test::write_pattern_file((www / "weights.bin").string(), 1 << 20, 7);
  test::FilePeerOptions hub_opts;
  hub_opts.prefix = engine.netns_prefix();
  test::FilePeer hub(www.string(), hub_opts);
  Json files = Json::array();
  for (const std::string f : {"config.json", "weights.bin"}) {
    const std::string path = (www / f).string();
    // Size and digest are taken from the file just written, so the plan matches what the hub
    // serves.
    files.push_back(Json{{"relPath", f},
                         {"sizeBytes", fs::file_size(path)},
                         {"integrity", {{"algorithm", "sha256"}, {"digest", test::sha256sum_of(path)}}},
                         {"sources", Json::array({{{"kind", "upstream"}, {"url", hub.url("/" + f)}}})}});
  }
  Json absent = recipe(name, kImage, engine.fake_engine,
                       Json{{"hfRepo", "org/absent"}, {"source", "hf"}, {"downloadable", true}, {"revision", kRev}});
  absent["sourcePlan"] = Json{{"files", files}};

  // The process command given here has to come back as the container's entrypoint, which is
  // checked further down.
  const Json cached = recipe(name, kImage, engine.fake_engine, cached_model());
  // A node with a Docker engine opens its session with three frames; the process node below, which
  // has none, opens with two.
  Json script = Json::array({{{"expect_frames", 3}, {"timeout_s", 60}}});
  auto send = [&](const std::string& id, const Json& payload) {
    script.push_back(test::command_step("cmd:launch_recipe", id, payload));
  };
  auto await = [&](const std::string& id) { script.push_back(Json{{"await_response", id}, {"timeout_s", 180}}); };
  // Awaiting the first launch before sending the second means the first engine already holds its
  // port when the second one is chosen.
  send("first", cached);
  await("first");
  send("second", cached);
  await("second");
  // Both are sent before either is awaited, so the two launches overlap while the model is still
  // absent.
  send("absent-1", absent);
  send("absent-2", absent);
  await("absent-1");
  await("absent-2");
  script.push_back(Json{{"hold", true}});

  test::TestControllerOptions o;
  o.netns = engine.netns;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  // The node's health endpoint would otherwise sit on 8001, the first engine port.
  const std::string health_port = std::to_string(test::free_port_in_netns(engine.netns));
  // Other tests launch engines in the engine's namespace too: until every launch
  // here has answered, none of theirs takes a port this one found free.
  test::EnginePortLock launching(engine);
  test::enroll_and_run_daemon(ctl, root, "launch-e2e",
                              {{"DOCKER_HOST", engine.docker_host},
                               {"BACKEND_DOCKER_NETWORK", "host"},
                               {"GPUZ_WORKER_HEALTH_PORT", health_port}},
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME",
                               "GPUZ_ENGINE_BIND_IP"},
                              daemon);
  // The daemon comes back through the last argument, and the polling below would dereference an
  // empty pointer.
  ASSERT_TRUE(daemon);
  auto responses = [&] { return test::command_responses(test::received_frames(ctl, 0)); };
  // The two launches at once may answer in either order.
  const std::vector<std::string> ids = {"first", "second", "absent-1", "absent-2"};
  // Reads the frames anew on each call and holds only once the four ids have an answer.
  auto answered = [&] {
    auto r = responses();
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return r.contains(id); });
  };
  // Also ends when the daemon exits, which on its own would pass here; the loop below then fails
  // on the id without an answer, because its "success" is null.
  ASSERT_TRUE(test::wait_until([&] { return answered() || daemon->wait(0); }, 600s)) << daemon->err() << ctl.log();
  launching.release();
  auto got = responses();
  for (const auto& id : ids) ASSERT_EQ(got[id]["success"], true) << id << ": " << got[id].dump() << ctl.log();

  // Ports are taken from 8001 up; tests running at the same time may hold the lowest
  // ones of the engine's shared namespace, so the first launch names the port it got.
  const Json first = got["first"]["data"];
  const std::string c = first["workloadId"].get<std::string>();
  ASSERT_TRUE(first["apiPort"].is_number_integer()) << first.dump();
  const int port = first["apiPort"].get<int>();
  const std::string p = std::to_string(port);
  EXPECT_GE(port, 8001);
  // Compared as text, so the key order counts too. The container id serves as the workload id, and
  // the served name is the model's repo.
  EXPECT_EQ(first.dump(), Json({{"workloadId", c},
                                {"dockerContainerId", c},
                                {"apiPort", port},
                                {"servedModelName", "org/a"},
                                {"engineHost", "127.0.0.1"}})
                              .dump());
  // Greater, not port + 1: another test may hold the port in between. With 8001 taken by the first
  // launch, 8003 is as good as 8002.
  EXPECT_GT(got["second"]["data"]["apiPort"].get<int>(), port);
  EXPECT_NE(got["second"]["data"]["workloadId"], c);

  // The container as the engine holds it.
  const auto inspected = nlohmann::json::parse(engine.docker_ok({"inspect", c}))[0];
  const auto& config = inspected["Config"];
  const auto& host = inspected["HostConfig"];
  // Docker reports container names with a leading slash; the launch adds its own suffix after the
  // dash.
  EXPECT_TRUE(inspected["Name"].get<std::string>().starts_with("/" + name + "-")) << inspected["Name"];
  EXPECT_EQ(config["Image"], kImage);
  EXPECT_EQ(config["Labels"]["com.gpu-zorvane.engine-metrics.engine"], "vllm");
  EXPECT_EQ(config["Labels"]["com.gpu-zorvane.engine-metrics.image"], kImage);
  // The recipe names no GPUs, and the label is still there with an empty value.
  EXPECT_EQ(config["Labels"]["com.gpu-zorvane.engine-metrics.gpu-ids"], "");
  EXPECT_EQ(config["Labels"]["com.gpu-zorvane.engine-metrics.port"], p);
  EXPECT_EQ(config["Entrypoint"], nlohmann::json::array({engine.fake_engine}));
  const auto cmd = config["Cmd"].get<std::vector<std::string>>();
  std::set<std::string> args(cmd.begin(), cmd.end());
  // A set leaves the order of the flags open: "--port" before "--model" passes as well. The pairs
  // follow from kArgsMap.
  EXPECT_EQ(args, (std::set<std::string>{"--model", "org/a", "--port", p})) << config["Cmd"];
  const auto env = config["Env"].get<std::vector<std::string>>();
  // Guards the three indexes below. The image's own variables can lengthen the list, so only the
  // first three are fixed.
  ASSERT_GE(env.size(), 3u);
  // This is the path the cache is bound to below, so the engine finds the model there; the two
  // offline switches keep the Hugging Face libraries from going to the network for it.
  EXPECT_EQ(env[0], "HF_HOME=/root/.cache/huggingface") << config["Env"];
  EXPECT_EQ(env[1], "HF_HUB_OFFLINE=1");
  EXPECT_EQ(env[2], "TRANSFORMERS_OFFLINE=1");
  EXPECT_EQ(config["ExposedPorts"], (nlohmann::json{{p + "/tcp", nlohmann::json::object()}}));
  // "NONE" turns off a health check the image may define.
  EXPECT_EQ(config["Healthcheck"]["Test"], nlohmann::json::array({"NONE"}));
  EXPECT_EQ(host["Binds"], nlohmann::json::array({cache.string() + ":/root/.cache/huggingface"}));
  EXPECT_EQ(host["NetworkMode"], "host");
  // With host networking Docker does not apply port bindings, and the engine listens on the host's
  // port directly. The binding is still recorded in the container's configuration, which is what
  // is read here.
  EXPECT_EQ(host["PortBindings"][p + "/tcp"][0]["HostIp"], "127.0.0.1");
  EXPECT_EQ(host["PortBindings"][p + "/tcp"][0]["HostPort"], p);
  EXPECT_EQ(host["LogConfig"]["Type"], "json-file");
  // Docker rotates the log at 10 MB and keeps three files, so one engine's output stays near 30
  // MB.
  EXPECT_EQ(host["LogConfig"]["Config"], (nlohmann::json{{"max-size", "10m"}, {"max-file", "3"}}));
  EXPECT_EQ(host["IpcMode"], "host");
  // No GPUs were asked for; an engine may report that as null or as an empty list.
  EXPECT_TRUE(host["DeviceRequests"].is_null() || host["DeviceRequests"].empty()) << host["DeviceRequests"];
  EXPECT_EQ(inspected["State"]["Running"], true);

  // The engine itself answers on the port the reply names.
  std::vector<std::string> curl = engine.netns_prefix();
  for (const std::string a : {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"}) curl.push_back(a);
  curl.push_back("http://127.0.0.1:" + p + "/health");
  test::ProcessOptions po;
  // The prefix already enters the right namespace; one of its own would cut curl off from the
  // engine.
  po.own_netns = false;
  po.timeout_seconds = 20;
  // The body goes to /dev/null and only the status code is written, so the whole output is "200".
  EXPECT_EQ(test::run_process(curl, po).out, "200");

  // Launches of one absent model at once: one fetch of each planned file, two ports.
  std::map<std::string, int> fetched;
  // Only answers that delivered content count. Had each launch fetched for itself, "/weights.bin"
  // would stand at 2.
  for (const auto& r : hub.requests())
    if (r.status == 200 || r.status == 206) ++fetched[r.path];
  EXPECT_EQ(fetched, (std::map<std::string, int>{{"/config.json", 1}, {"/weights.bin", 1}}));
  const std::set<int> ports = {got["absent-1"]["data"]["apiPort"].get<int>(), got["absent-2"]["data"]["apiPort"].get<int>()};
  EXPECT_EQ(ports.size(), 2u);
  // Neither port may be one of the cached launches' ports. As the second was above the first, four
  // engines hold four different ports.
  EXPECT_EQ(ports.count(port) + ports.count(got["second"]["data"]["apiPort"].get<int>()), 0u);
  // The download leaves the same kind of ref that cache_model writes, naming the revision the
  // recipe pinned.
  EXPECT_EQ(slurp(cache / "hub" / "models--org--absent" / "refs" / "main"), kRev);

  // Every launch clears the activity line: null activities without an operation id.
  int cleared = 0;
  for (const auto& f : test::frames_of_type(test::received_frames(ctl, 0), "worker:activity")) {
    const auto& p = f.msg["payload"];
    // The key is looked up first because the frame is const, and reading a missing key of a const
    // JSON object is undefined. An activity that is absent is not the same as one that is null.
    if (p.contains("activity") && p["activity"].is_null() && !p.contains("operationId")) ++cleared;
  }
  // One for each of the four launches at least; further clearing messages do no harm.
  EXPECT_GE(cleared, 4) << ctl.log();

  daemon.reset();
  fs::remove_all(root);
}

TEST(LaunchRecipeDaemon, ProcessNodeStartsTheEngineAsAHostProcessAndStopsItOnCommand) {
  const std::string root = test::make_temp_dir();
  const fs::path cache = fs::path(root) / "cache";
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  cache_model(cache, "models--org--a", "config.json", "{}");
  // The engine's own figures, read back by the GPU sampler from its "/metrics".
  const fs::path metrics = fs::path(root) / "metrics.txt";
  write_file(metrics, "vllm:gpu_cache_usage_perc 0.25\nvllm:num_requests_running 2\nvllm:num_requests_waiting 1\n");
  // The same string goes into the recipe as its image and into the daemon's environment as the
  // digest of the engine it has.
  const std::string digest = kImage + "@sha256:launch";
  test::FakeNvml nvml;
  nvml.write_gpus({test::fake_gpu_json(0)});

  // Without a process command in the recipe, the engine is started from
  // GPUZ_PROCESS_ENGINE_COMMAND set below.
  Json launch = recipe("recipe-proc", digest, "", cached_model());
  // The index of the one fake GPU; the engine's sample has to name it again.
  launch["gpuIds"] = Json::array({0});
  Json script = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}}});
  script.push_back(test::command_step("cmd:launch_recipe", "launch", launch));
  script.push_back(Json{{"await_response", "launch"}, {"timeout_s", 120}});
  // Live statistics long enough for a sampler pass to scrape the engine.
  script.push_back(test::command_step("cmd:gpu_live_start", "live", nullptr));
  script.push_back(Json{{"await_response", "live"}, {"timeout_s", 30}});
  script.push_back(Json{{"sleep_s", 12}});
  script.push_back(test::command_step("cmd:gpu_live_stop", "live-stop", nullptr));
  script.push_back(Json{{"await_response", "live-stop"}, {"timeout_s", 30}});
  // The id contains the engine's pid, unknown while the script is written, so the controller fills
  // it in from the "workloadId" of the launch answer.
  script.push_back(test::command_step("cmd:docker_stop", "stop", Json{{"containerId", "{data:launch#workloadId}"}}));
  script.push_back(Json{{"await_response", "stop"}, {"timeout_s", 60}});
  script.push_back(Json{{"hold", true}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  std::map<std::string, std::string> env = nvml.env();
  env["LD_LIBRARY_PATH"] = test::fake_nvml_dir();
  // Nothing creates this socket, so the node has no Docker engine to turn to.
  env["DOCKER_HOST"] = "unix://" + root + "/no-engine.sock";
  env["GPUZ_ENGINE_RUNTIME"] = "process";
  env["GPUZ_ENGINE_IMAGE_DIGEST"] = digest;
  env["GPUZ_PROCESS_ENGINE_COMMAND"] = fake_engine_bin() + " --metrics " + metrics.string();
  // Keeps the health endpoint away from 8001, the exact port this launch is expected to get.
  env["GPUZ_WORKER_HEALTH_PORT"] = "9101";
  test::enroll_and_run_daemon(ctl, root, "launch-proc-e2e", env,
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH"}, daemon);
  ASSERT_TRUE(daemon);
  auto responses = [&] { return test::command_responses(test::received_frames(ctl, 0)); };
  // Waits for the launch alone, so that the checks of the living engine run while the script is
  // still in its live statistics; the stop comes only after the twelve-second sleep.
  ASSERT_TRUE(test::wait_until([&] { return responses().contains("launch") || daemon->wait(0); }, 180s))
      << daemon->err() << ctl.log();
  const auto launched = responses()["launch"];
  ASSERT_EQ(launched["success"], true) << launched.dump() << daemon->err();
  const Json data = launched["data"];
  const std::string id = data["workloadId"].get<std::string>();
  ASSERT_TRUE(id.starts_with("process-")) << id;
  // "process-" is eight characters long, so "process-4242" gives 4242. The number is both the
  // engine's pid and its process group.
  const int pid = std::stoi(id.substr(8));
  EXPECT_EQ(data.dump(), Json({{"workloadId", id},
                               {"dockerContainerId", id},
                               {"apiPort", 8001},
                               {"servedModelName", "org/a"},
                               {"engineHost", "127.0.0.1"}})
                             .dump());
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the engine process is not running";
  const auto state = nlohmann::json::parse(slurp(fs::path(root) / "run" / "process-workloads.json"));
  bool listed = false;
  for (const auto& w : state["workloads"]) listed = listed || w["pgid"] == pid;
  EXPECT_TRUE(listed) << state.dump();

  ASSERT_TRUE(test::wait_until([&] { return responses().contains("stop") || daemon->wait(0); }, 90s))
      << daemon->err() << ctl.log();
  Json sample;
  for (const auto& f : test::frames_of_type(test::received_frames(ctl, 0), "worker:gpu_stats")) {
    // Later samples replace earlier ones, so the checks look at the last one taken of this engine.
    for (const auto& e : f.msg["payload"]["engineSamples"])
      if (e["workloadId"] == id) sample = e;
  }
  ASSERT_FALSE(sample.is_null()) << "no gpu_stats with a sample of " << id << "\n" << ctl.log();
  EXPECT_EQ(sample["gpuIds"], Json::array({0}));
  // The engine reports a fraction and the sample a percentage: 0.25 becomes 25.0.
  EXPECT_EQ(sample["kvCachePct"], 25.0) << sample.dump();
  EXPECT_EQ(sample["numRunning"], 2);
  EXPECT_EQ(sample["numWaiting"], 1);
  EXPECT_EQ(responses()["stop"]["success"], true) << responses()["stop"].dump();
  // Stopped and reaped by the worker: the process is gone.
  EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }, 120s)) << "engine " << pid << " still runs";

  // The worker ends first, then the signal to the whole group catches what the engine may have
  // left, and only then does the folder go.
  daemon.reset();
  ::kill(-pid, SIGKILL);
  fs::remove_all(root);
}

}  // namespace
