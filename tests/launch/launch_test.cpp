// "cmd:launch_recipe" with a runtime double over a real cache tree: the port
// attempts, the reply, the environment and GGUF rules, the outcome of each
// failing check and the served model name asked of a real fake engine.
#include "launch/launch.hpp"

#include "base/task.hpp"
#include "base/text/utf8.hpp"
#include "support/standins/hub_fixture.hpp"
#include "cache/layout.hpp"
#include "workloads/process/spawn.hpp"
#include "workloads/process/supervision.hpp"
#include "support/co_test.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "workloads/engine_routes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include <signal.h>
#include <unistd.h>

using gpuz::test::fake_engine_bin;

namespace gpuz::launch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Forty hex digits, so it passes as a commit id. The trees built here use it twice, as the text of
// refs/main and as the snapshot directory's name, so "main" and the id lead to the same files.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";


// A runtime that answers from a script: conflicts, errors, or success; each
// success may start a real fake engine on the launch's port (for the model query).
class DoubleRuntime final : public EngineRuntime {
 public:
  // The name is more than a label: policy actions are filtered by it, and under "process" the
  // recipe's image must equal GPUZ_ENGINE_IMAGE_DIGEST or the launch fails.
  explicit DoubleRuntime(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  // Records the spec first and decides the outcome afterwards, so refused attempts are counted
  // too: twenty scripted conflicts followed by a success leave 21 entries in specs. All shared
  // state is copied out under the lock, and the rest works on the copies.
  awaitable<EngineLaunchOutcome> launch(EngineLaunchSpec spec, std::shared_ptr<const ModuleContext> ctx) const override {
    std::optional<EngineLaunchError> scripted;
    std::optional<std::string> models;
    Clock::duration pause{};
    {
      // This lock must end with its block, before the first co_await. Held across a suspension, it
      // would block a second launch for the whole pause, and a std::mutex has to be unlocked by
      // the thread that locked it.
      std::lock_guard lk(m);
      specs.push_back(spec);
      // Each call uses up one scripted error; an empty script means success.
      if (!script.empty()) {
        scripted = script.front();
        script.pop_front();
      }
      models = engine_models;
      pause = delay;
    }
    // The pause comes before any outcome, which keeps an attempt open long enough for another
    // launch to choose its port meanwhile.
    if (pause > Clock::duration::zero()) co_await sleep_for(pause);
    if (scripted) co_return Err{*scripted};
    if (models) {
      // The fake engine listens on the port the launch chose, so a model query sent to that port
      // reaches it. engine_models is passed on as the --models mode.
      workloads::ProcessSpawnRequest req{fake_engine_bin(), {"--port", std::to_string(spec.port), "--models", *models, "--model", "org/a"}, {}, ""};
      auto spawned = workloads::spawn_process_engine(req).value();
      // Waits for the engine to print its port, for at most 300 x 10 ms = 3 s of sleeping. Without
      // this wait the model query could arrive before the engine listens and be taken for an
      // engine that names no model.
      for (int i = 0; i < 300 && workloads::read_output_ring(*spawned.output).find("port ") == std::string::npos; ++i)
        co_await sleep_for(10ms);
      std::lock_guard lk(m);
      // Kept so that the destructor can end the process; a spawned engine would otherwise outlive
      // the test and hold its port.
      engines.push_back(spawned.child->pid());
    }
    // Tests rebuild this id from the recorded spec, as "wl-" plus its workload_name, and compare
    // it with the reply and the route table.
    co_return EngineLaunchResult{"wl-" + spec.workload_name, "127.0.0.1"};
  }
  ~DoubleRuntime() override {
    for (int pid : engines) workloads::kill_process_group(pid, SIGKILL);
  }

  // Guards the containers below. They are mutable because launch() is const in the interface yet
  // has to record its calls. Tests read them without the lock, so only when no launch is running.
  mutable std::mutex m;
  mutable std::deque<EngineLaunchError> script;
  mutable std::vector<EngineLaunchSpec> specs;
  mutable std::vector<int> engines;
  // Unset means that no process is started at all, and the reply then carries a null
  // servedModelName.
  std::optional<std::string> engine_models;
  Clock::duration delay{};

 private:
  std::string name_;
};

// A complete worker setup for one test: a temporary cache holding org/a, a manifest pointing at
// it, and launch hooks that answer from this object's fields. The hooks are shared state and
// capture this, so nodes must not overlap and every launch must end before its node is destroyed.
struct LaunchNode {
  test::TempDir dir;
  test::EnvGuard env;
  test::ContextFixture fx{4096};
  std::shared_ptr<const ModuleContext> ctx;
  // Copied by the member initialiser, hence before the constructor body replaces the hooks; the
  // destructor puts this copy back.
  LaunchHooks saved = launch_hooks();
  std::shared_ptr<DoubleRuntime> runtime = std::make_shared<DoubleRuntime>("docker");
  std::set<std::uint16_t> bound;  // ports the probe finds taken
  // While this and image_error are unset, their hooks succeed. The hooks read the fields at call
  // time, so a test may set them, or swap runtime, after construction.
  std::optional<ModuleError> runtime_error;
  std::optional<std::string> image_error;
  fs::path primary;

  LaunchNode() {
    primary = dir.path / "primary";
    fs::create_directories(primary);
    // The only cache disk is the temporary primary directory, so deleting that directory is enough
    // to provoke the failure of the cache check.
    Json m{{"schemaVersion", 2}, {"image", ""}, {"dataRoot", "/data"}, {"cacheDisks", Json::array({Json{{"hostPath", primary.string()}}})}};
    test::write_text(dir.path / "manifest.json", m.dump());
    // The fixture's context is copied, redirected to the temporary paths and then frozen as a
    // shared const object, which leaves the fixture's own context unchanged.
    ModuleContext c = *fx.ctx;
    c.config.paths.manifest_path = dir.path / "manifest.json";
    c.config.paths.runtime_dir = dir.path / "run";
    ctx = std::make_shared<const ModuleContext>(std::move(c));
    // A value set in the shell that runs the tests must not influence the launch.
    env.unset("GPUZ_ENGINE_RUNTIME");
    // The default recipe names this model with downloadable false, so it has to be in the cache
    // before any launch.
    add_model("org/a", {{"config.json", "{}"}});
    // Ignores the requested name and hands out whatever runtime holds at the time of the call.
    launch_hooks().runtime = [this](std::string_view) -> Result<std::shared_ptr<const EngineRuntime>, ModuleError> {
      if (runtime_error) return Err{*runtime_error};
      return std::shared_ptr<const EngineRuntime>(runtime);
    };
    // The prefix makes the staged reference differ from the requested image, so a test can tell
    // which of the two ended up in which field of the spec. The coroutine reads its capture
    // through the stored closure, which therefore has to stay in launch_hooks() until the
    // coroutine ends.
    launch_hooks().stage_image = [this](const ModuleContext&, std::string image,
                                        std::optional<fetch::LanRegistrySource>) -> awaitable<Result<std::string, std::string>> {
      if (image_error) co_return Err{*image_error};
      co_return std::string("sha256:staged-") + image;
    };
    // Only the ports in bound count as taken. Real listeners on the machine go unnoticed, which
    // keeps the expected port numbers fixed.
    launch_hooks().probe_port = [this](std::uint16_t port) -> Result<void, std::string> {
      if (bound.count(port)) return Err{std::string("Address already in use")};
      return {};
    };
  }
  // The hooks must go because they point into this object. The routes must go because a successful
  // launch leaves one under its port, where a later test using the same port would find it.
  ~LaunchNode() {
    launch_hooks() = saved;
    engine_route_table().modify([](EngineRouteTable::Routes& r) { r.clear(); });
  }

  // Lays out a hub repository whose main ref names kRev. The snapshot directory is created
  // explicitly, so it exists even when files is empty.
  void add_model(const std::string& id, const std::map<std::string, std::string>& files) {
    const fs::path repo = primary / "hub" / cache::hub_repo_dir_name(id);
    test::write_text(repo / "refs" / "main", kRev);
    fs::create_directories(repo / "snapshots" / kRev);
    for (const auto& [rel, content] : files) test::add_linked_file(repo, kRev, rel, content);
  }

  awaitable<ModuleResult> launch(Json payload) { co_return co_await handle_launch_recipe(std::move(payload), *ctx); }
};

// Builds the default payload and lays the given members over it. Replacement is by whole key, not
// a deep merge: a test that changes only model.revision must still pass the complete model object.
// argsMap is JSON text inside a JSON string, hence the doubled escaping.
Json recipe(const std::string& members = "{}", const std::string& engine_members = "{}") {
  Json p = Json::parse(R"({"name":"recipe-a","gpuIds":[0,3],
    "engine":{"name":"vllm","dockerImage":"vllm/vllm-openai:v0.8.5",
              "argsMap":"{\"model\":{\"flag\":\"--model\",\"source\":\"model.hfRepo\"},\"port\":{\"flag\":\"--port\",\"source\":\"runtime.port\"}}"},
    "model":{"hfRepo":"org/a","source":"hub","downloadable":false}})");
  const Json more = Json::parse(members);
  for (const auto& [k, v] : more.items()) p[k] = v;
  const Json engine = Json::parse(engine_members);
  // Applied after the top-level members, so these keys also land in an engine object that members
  // has just replaced.
  for (const auto& [k, v] : engine.items()) p["engine"][k] = v;
  return p;
}

// Folds a result into one comparable string: the dumped reply on success, otherwise kind, code and
// message, as in "internal [6] no free host port available".
std::string describe(const ModuleResult& r) {
  if (r) return r->dump();
  // Indexed by the numeric value of the error kind, so the order here must follow the order of
  // that enum.
  const char* kinds[] = {"unavailable", "bad_payload", "failed", "internal"};
  return fmt::format("{} [{}] {}", kinds[static_cast<int>(r.error().kind())], r.error().code(), r.error().display());
}

// The reply when no fake engine was started: servedModelName is null, and the one id appears as
// both workload and container id.
std::string expected_reply(const std::string& id, int port) {
  return Json({{"workloadId", id}, {"dockerContainerId", id}, {"apiPort", port}, {"servedModelName", nullptr},
               {"engineHost", "127.0.0.1"}})
      .dump();
}

// The inputs are deliberately untidy: the family is "VLLM" while the engine is "vllm", and the
// command has doubled and outer spaces. The launch must still match the family and split the
// command into exactly python3, -m, vllm.
Json spec_recipe() {
  return recipe(R"({"engineActions":[{"type":"cuda_device_order","value":"pci_bus_id","engine_families":["VLLM"],"runtimes":["docker"]}]})",
                R"({"processCommand":"  python3  -m vllm ","healthCheck":"{\"path\":\"/ready\",\"port_source\":\"runtime.port\"}"})");
}

// Compared as a whole vector, so order counts: the three cache entries first, then the one from
// the policy action, whose pci_bus_id comes out in upper case.
std::vector<std::string> spec_env() {
  return {"HF_HOME=/root/.cache/huggingface", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1",
          "CUDA_DEVICE_ORDER=PCI_BUS_ID"};
}

CO_TEST(LaunchRecipe, ARevisionThatIsAPathOrNotCachedStartsNoEngine) {
  LaunchNode node;
  // Placed where the traversal really leads. From primary/hub/<repo>/snapshots, four steps up
  // reach dir.path, and evil lies there. The refusal therefore has to come from the check of the
  // revision, not from a file that cannot be found.
  test::write_text(node.dir.path / "evil" / "evil.gguf", "x");
  // Maps --model to a local file, so the launch needs a GGUF path from the snapshot, the case in
  // which a path used as a revision would matter.
  const std::string local_file =
      R"({"argsMap":"{\"model\":{\"flag\":\"--model\",\"source\":\"model.localFile\"}}"})";
  auto path = co_await node.launch(recipe(R"({"model":{"hfRepo":"org/a","source":"hub","downloadable":false,
                                                      "revision":"../../../../evil"}})",
                                          local_file));
  EXPECT_EQ(describe(path), "bad_payload [0] bad payload: model.revision \"../../../../evil\" must be a 40- or 64-hex "
                            "commit id or a ref name");
  // A well-formed revision the cache does not hold is not the snapshot it holds.
  auto other = co_await node.launch(recipe(
      R"({"model":{"hfRepo":"org/a","source":"hub","downloadable":false,
                   "revision":"ffffffffffffffffffffffffffffffffffffffff"}})"));
  EXPECT_FALSE(other.ok()) << describe(other);
  // Covers both launches above: neither got as far as the runtime.
  EXPECT_TRUE(node.runtime->specs.empty());
  // The revision it holds, by id or by ref name, launches.
  auto by_ref = co_await node.launch(recipe(R"({"model":{"hfRepo":"org/a","source":"hub","downloadable":false,
                                                        "revision":"main"}})"));
  EXPECT_TRUE(by_ref.ok()) << describe(by_ref);
}

CO_TEST(LaunchRecipe, PortAttemptsMoveUpPastConflictsAndBoundPorts) {
  LaunchNode node;
  // The probe rejects 8001 without a runtime call. The twenty conflicts then use up 8002 to 8021,
  // and the 21st attempt succeeds on 8022.
  node.bound = {8001};
  for (int i = 0; i < 20; ++i) node.runtime->script.push_back(EngineLaunchError::port_conflict());
  auto r = co_await node.launch(recipe());
  EXPECT_TRUE(r.ok()) << describe(r);
  CO_ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["apiPort"], 8022);
  std::vector<int> ports;
  for (const auto& s : node.runtime->specs) ports.push_back(s.port);
  std::vector<int> expected;
  for (int p = 8002; p <= 8022; ++p) expected.push_back(p);
  EXPECT_EQ(ports, expected);
  // Each attempt maps its own port.
  EXPECT_EQ(node.runtime->specs.back().command, split_unicode_space("--model org/a --port 8022"));
  // The workload name has a suffix after "recipe-a-", so the expected id is taken from the
  // recorded spec instead of being written out.
  const std::string id = "wl-" + node.runtime->specs.back().workload_name;
  EXPECT_TRUE(node.runtime->specs.back().workload_name.starts_with("recipe-a-"));
  EXPECT_EQ(r->dump(), expected_reply(id, 8022));
  std::string routed;
  // The route is keyed by the host port and must name the same workload and host as the reply.
  engine_route_table().modify([&](EngineRouteTable::Routes& t) {
    if (auto it = t.find(8022); it != t.end()) routed = it->second.workload_id + "@" + it->second.host;
  });
  EXPECT_EQ(routed, id + "@127.0.0.1");

  // A 21st conflict ends the launch.
  node.runtime->specs.clear();
  // The limit counts runtime attempts, not ports looked at: 8001 is still bound and skipped, yet
  // exactly 21 specs are recorded.
  for (int i = 0; i < 21; ++i) node.runtime->script.push_back(EngineLaunchError::port_conflict());
  auto lost = co_await node.launch(recipe());
  EXPECT_EQ(describe(lost), "internal [6] host port conflict");
  EXPECT_EQ(node.runtime->specs.size(), 21u);
}

CO_TEST(LaunchRecipe, TheSpecCarriesTheRecipeAndTheStagedModel) {
  LaunchNode node;
  auto r = co_await node.launch(spec_recipe());
  EXPECT_TRUE(r.ok()) << describe(r);
  CO_ASSERT_TRUE(node.runtime->specs.size() == 1);
  const auto& s = node.runtime->specs[0];
  EXPECT_EQ(s.engine_name, "vllm");
  EXPECT_EQ(s.image_label, "vllm/vllm-openai:v0.8.5");
  // The runtime gets the staged reference to run, while image_label keeps the name as the recipe
  // wrote it.
  EXPECT_EQ(s.image, "sha256:staged-vllm/vllm-openai:v0.8.5");
  EXPECT_EQ(s.gpu_ids.size(), 2u);
  EXPECT_EQ(s.gpu_ids.back(), 3);
  EXPECT_EQ(s.entrypoint, split_unicode_space("python3 -m vllm"));
  // Host path, then container path. The container side equals HF_HOME in spec_env(); if the two
  // differed, the engine would look for the model outside the mount.
  EXPECT_EQ(s.model_mount, node.primary.string() + ":/root/.cache/huggingface");
  EXPECT_EQ(s.health_path, "/ready");
  // The recipe's healthCheck gives no timeout, so this is the default.
  EXPECT_EQ(s.health_timeout, std::chrono::seconds(600));
  EXPECT_EQ(s.env, spec_env());
}

// Two launches at once never take one port, however the runtime reports it.
CO_TEST(LaunchRecipe, ConcurrentLaunchesGetTwoPorts) {
  LaunchNode node;
  // Holds each attempt open for 200 ms, so the second launch picks its port while the first is
  // still in progress. The probe reports 8001 free to both, so only a reservation inside the
  // launch code can separate them.
  node.runtime->delay = 200ms;
  // The node is passed as a parameter, not captured: parameters are copied into the coroutine
  // frame, whereas captures live in the temporary lambda object, which is gone once this statement
  // ends.
  auto a = spawn("launch-a", [](LaunchNode* n) -> awaitable<void> {
    auto r = co_await n->launch(recipe());
    EXPECT_TRUE(r.ok()) << describe(r);
  }(&node));
  auto b = spawn("launch-b", [](LaunchNode* n) -> awaitable<void> {
    auto r = co_await n->launch(recipe());
    EXPECT_TRUE(r.ok()) << describe(r);
  }(&node));
  // Both joins come before specs is read without its lock, and before node can be destroyed under
  // a running launch.
  co_await a.join();
  co_await b.join();
  std::set<int> ports;
  for (const auto& s : node.runtime->specs) ports.insert(s.port);
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_EQ(*ports.begin(), 8001);
  EXPECT_EQ(*ports.rbegin(), 8002);
  // Started side by side, still two container names.
  std::set<std::string> names;
  for (const auto& s : node.runtime->specs) names.insert(s.workload_name);
  EXPECT_EQ(names.size(), 2u);
  // Both attempts have ended: the next launch starts from 8001 again.
  node.runtime->delay = {};
  node.runtime->specs.clear();
  auto c = co_await node.launch(recipe());
  EXPECT_EQ((*c)["apiPort"], 8001);
}

// One failing check. prepare, if set, changes the fresh node just before the launch. outcome is in
// the format of describe(), with "{primary}" replaced by the node's cache path.
struct OutcomeCase {
  const char* name;
  Json payload;
  std::function<void(LaunchNode&)> prepare;
  std::string outcome;
};

std::vector<OutcomeCase> outcome_cases() {
  return {
      {"payload", Json{{"name", "x"}}, {}, "bad_payload [0] bad payload: missing field `gpuIds`"},
      {"patterns", recipe("{}", R"({"failurePatterns":[{"id":"p","failure_class":"oom","pattern":"("}]})"), {}, ""},
      {"cache", recipe(), [](LaunchNode& n) { fs::remove_all(n.primary); },
       "internal [10] Models cache \"{primary}\" does not exist. Configure a cache folder on the controller."},
      {"args_map", recipe("{}", R"({"argsMap":"[]"})"), {},
       "failed [0] Engine \"vllm\" is missing args_map configuration."},
      {"staging", recipe(R"({"model":{"hfRepo":"org/absent","source":"hub","downloadable":false}})"), {}, "internal [8] "},
      {"runtime", recipe(),
       [](LaunchNode& n) {
         n.runtime_error = ModuleError::internal("capability unavailable: docker socket unavailable: gone", 6);
       },
       "internal [6] capability unavailable: docker socket unavailable: gone"},
      {"image", recipe(), [](LaunchNode& n) { n.image_error = "All engine image sources failed for x: y"; },
       "internal [5] All engine image sources failed for x: y"},
      {"baked_image", recipe(),
       [](LaunchNode& n) {
         // The image names differ only in the case of "VLLM", so this row shows that the
         // comparison with the baked image is case-sensitive.
         n.runtime = std::make_shared<DoubleRuntime>("process");
         n.env.set("GPUZ_ENGINE_IMAGE_DIGEST", "VLLM/vllm-openai:v0.8.5");
       },
       "internal [6] capability unavailable: engine mismatch: baked=VLLM/vllm-openai:v0.8.5, requested=vllm/vllm-openai:v0.8.5"},
      {"no_port", recipe(),
       [](LaunchNode& n) {
         // Takes 8001 to 9000, a thousand ports. The launch must then give up instead of searching
         // beyond 9000.
         for (int p = 8001; p < 9001; ++p) n.bound.insert(static_cast<std::uint16_t>(p));
       },
       "internal [6] no free host port available"},
      {"runtime_internal", recipe(),
       [](LaunchNode& n) { n.runtime->script.push_back(EngineLaunchError::internal("create_container: nope", 5)); },
       "internal [5] create_container: nope"},
      {"runtime_failed", recipe(),
       [](LaunchNode& n) { n.runtime->script.push_back(EngineLaunchError::failed("engine OOM-killed")); },
       "failed [0] engine OOM-killed"},
  };}

CO_TEST(LaunchRecipe, OneOutcomePerFailingCheck) {
  const std::vector<OutcomeCase> table = outcome_cases();

  for (const auto& c : table) {
    // A new node for each row, because rows delete the cache, swap the runtime or leave ports
    // bound.
    LaunchNode node;
    if (c.prepare) c.prepare(node);
    auto r = co_await node.launch(c.payload);
    std::string expected = c.outcome;
    // The temporary path is known only at run time; 9 is the length of "{primary}".
    if (auto at = expected.find("{primary}"); at != std::string::npos) expected.replace(at, 9, node.primary.string());
    const std::string got = describe(r);
    // For an invalid pattern only the prefix is fixed here, and the row's empty outcome goes
    // unused. The staging row likewise compares just the kind and code.
    if (std::string(c.name) == "patterns") {
      EXPECT_TRUE(got.starts_with("bad_payload [0] bad payload: ")) << got;
    } else if (std::string(c.name) == "staging") {
      EXPECT_TRUE(got.starts_with(expected)) << got;
    } else {
      EXPECT_EQ(got, expected) << c.name;
    }
    // From the cache check on, every ending clears the activity line.
    bool cleared = false;
    // Drains every message the launch sent. The clearing one has an activity key that is present
    // but null, and no operationId; a message lacking the key does not count.
    while (auto m = node.fx.rx().try_receive()) {
      if (m->type == "worker:activity" && m->payload.contains("activity") && m->payload["activity"].is_null() &&
          !m->payload.contains("operationId"))
        cleared = true;
    }
    // These two rows fail before the cache check, so for them a clearing message would itself be
    // an error.
    const bool before_cache = std::string(c.name) == "payload" || std::string(c.name) == "patterns";
    EXPECT_EQ(cleared, !before_cache) << c.name;
  }
}

// A recipe whose argument map has the members of `map` after the usual two, with
// `members` and `engine` set over the recipe's and its engine's. Built outside the
// coroutine bodies, as every payload here.
Json recipe_mapping(const Json& map, const Json& members = Json::object(), const Json& engine = Json::object()) {
  Json p = recipe();
  // argsMap is stored as a string, so it is parsed, extended and dumped back. An argsMap passed in
  // engine would overwrite the result, since those keys are applied last.
  Json args = Json::parse(p["engine"]["argsMap"].get<std::string>());
  for (const auto& [k, v] : map.items()) args[k] = v;
  p["engine"]["argsMap"] = args.dump();
  for (const auto& [k, v] : members.items()) p[k] = v;
  for (const auto& [k, v] : engine.items()) p["engine"][k] = v;
  return p;
}

// refusal is the text that follows "bad payload: " in the message.
struct EngineInputCase {
  const char* name;
  Json payload;
  std::string refusal;  // "" when the engine starts
};

// The s suffix on the literals is essential: built from a plain character pointer, a string would
// end at its first NUL and the rows would test nothing. In the expected messages the NUL appears
// as a backslash and a zero.
std::vector<EngineInputCase> engine_input_cases() {
  using namespace std::string_literals;
  const Json param_map = Json{{"dtype", {{"flag", "--dtype"}, {"source", "recipe.params"}}}};
  const std::string cut = " holds a NUL character in the engine argument ";
  const std::string tail = "; the engine would receive only the part before it";
  // In fixedArgs and processCommand the message quotes just the split word holding the NUL, such
  // as "2\0--evil". An "=" is refused only in a variable's name: name A=B with value v and name A
  // with value B=v both give the entry A=B=v, which is read as the second.
  return {
      {"value with a NUL", recipe_mapping(param_map, {{"recipeParams", {{"dtype", "good\0--evil"s}}}}),
       "recipe parameter \"dtype\"" + cut + "\"good\\0--evil\"" + tail},
      {"default value with a NUL",
       recipe_mapping({{"dtype", {{"flag", "--dtype"}, {"source", "default"}, {"value", "bf16\0--evil"s}}}}),
       "recipe parameter \"dtype\"" + cut + "\"bf16\\0--evil\"" + tail},
      {"flag with a NUL",
       recipe_mapping({{"eager", {{"flag", "--eager\0--evil"s}, {"source", "fixed"}, {"value", true}}}}),
       "recipe parameter \"eager\"" + cut + "\"--eager\\0--evil\"" + tail},
      {"negative flag with a NUL",
       recipe_mapping({{"eager",
                        {{"flag", "--eager"}, {"source", "fixed"}, {"value", false}, {"negative_flag", "--no\0x"s}}}}),
       "recipe parameter \"eager\"" + cut + "\"--no\\0x\"" + tail},
      {"fixed argument with a NUL", recipe_mapping(Json::object(), {{"fixedArgs", "--a 1\n--b 2\0--evil"s}}),
       "fixedArgs" + cut + "\"2\\0--evil\"" + tail},
      {"process command with a NUL", recipe_mapping(Json::object(), {}, {{"processCommand", "python3\0 -m vllm"s}}),
       "engine.processCommand" + cut + "\"python3\\0\"" + tail},
      {"environment value with a NUL",
       recipe_mapping({{"home", {{"flag", "env:HOME_DIR"}, {"source", "fixed"}, {"value", "/m\0x"s}}}}),
       "recipe parameter \"home\" holds a NUL character in the environment variable \"HOME_DIR\"" + tail},
      {"environment name holding =",
       recipe_mapping({{"a", {{"flag", "env:A=B"}, {"source", "recipe.params"}}}}, {{"recipeParams", {{"a", "v"}}}}),
       "recipe parameter \"a\" names the environment variable \"A=B\", which holds \"=\": the engine would "
       "receive another variable than the one named"},
      {"empty environment name", recipe_mapping({{"a", {{"flag", "env:"}, {"source", "fixed"}, {"value", "v"}}}}),
       "recipe parameter \"a\" names an environment variable with an empty name"},
      // The same kinds of value that the engine receives whole launch.
      {"usable values",
       recipe_mapping({{"dtype", {{"flag", "--dtype"}, {"source", "recipe.params"}}},
                       {"a", {{"flag", "env:A"}, {"source", "recipe.params"}}}},
                      {{"recipeParams", {{"dtype", "good --evil"}, {"a", "B=v"}}}, {"fixedArgs", "--b 2#x"}}),
       ""},
  };
}

// Every argument and variable reaches the engine as the recipe names it, or the
// launch is refused as a bad payload naming the parameter before anything starts.
CO_TEST(LaunchRecipe, ArgumentsAndVariablesTheEngineWouldNotReceiveAsNamedAreRefused) {
  const std::vector<EngineInputCase> table = engine_input_cases();
  for (const auto& c : table) {
    for (const char* runtime : {"docker", "process"}) {
      LaunchNode node;
      node.runtime = std::make_shared<DoubleRuntime>(runtime);
      // Equal to the recipe's dockerImage; otherwise the process runtime would stop at the engine
      // mismatch and the usable row could not launch.
      if (std::string(runtime) == "process") node.env.set("GPUZ_ENGINE_IMAGE_DIGEST", "vllm/vllm-openai:v0.8.5");
      auto r = co_await node.launch(c.payload);
      if (c.refusal.empty()) {
        EXPECT_TRUE(r.ok()) << c.name << " " << runtime << ": " << describe(r);
        // Ends the test here if nothing was recorded, since the next line indexes the first spec.
        CO_ASSERT_TRUE(node.runtime->specs.size() == 1);
        const auto& spec = node.runtime->specs[0];
        // A recipe parameter stays one argument even with a space in it, while fixedArgs is split
        // at whitespace and keeps "2#x" whole.
        EXPECT_EQ(spec.command, (std::vector<std::string>{"--model", "org/a", "--port", "8001", "--dtype",
                                                          "good --evil", "--b", "2#x"}));
        EXPECT_NE(std::find(spec.env.begin(), spec.env.end(), "A=B=v"), spec.env.end());
        continue;
      }
      EXPECT_EQ(describe(r), "bad_payload [0] bad payload: " + c.refusal) << c.name << " " << runtime;
      EXPECT_TRUE(node.runtime->specs.empty()) << c.name << " " << runtime;
    }
  }
}

// models is the fake engine's --models mode, served the name expected in the reply.
struct ServedCase {
  std::string models;
  Json served;
};

// Only "id" yields a name. With an empty list, plain text or a 404 the name is null, but the
// launch must still succeed.
std::vector<ServedCase> served_cases() {
  return {{"id", Json("org/a")}, {"empty", Json(nullptr)}, {"text", Json(nullptr)}, {"404", Json(nullptr)}};
}

CO_TEST(LaunchRecipe, ServedModelNameFromTheEngine) {
  const std::vector<ServedCase> table = served_cases();
  int row = 0;
  for (const auto& c : table) {
    LaunchNode node;
    node.runtime->engine_models = c.models;
    // Away from ports other tests' engines may hold, and a port of its own per row.
    for (int p = 8001; p < 8400 + 10 * row; ++p) node.bound.insert(static_cast<std::uint16_t>(p));
    ++row;
    auto r = co_await node.launch(recipe());
    EXPECT_TRUE(r.ok()) << describe(r);
    if (r) {
      EXPECT_EQ((*r)["servedModelName"], c.served) << c.models;
    }
  }
}

// ---- the pure pieces ------------------------------------------------------------

struct EnvCase {
  // The inputs of one launch_environment() call. Without an engine name, the family is recognised
  // from the image reference. reserved is in GB per GPU and comes out in bytes.
  const char* name;
  std::string actions;
  std::vector<std::pair<std::string, std::string>> mapped;
  std::string runtime;
  std::optional<std::string> engine;
  std::string image;
  double reserved;
  std::vector<std::string> tail;  // the entries after the three fixed ones
};

TEST(LaunchEnvironment, Rows) {
  // Both actions apply to vllm on docker, one by name and one through "*", yet a single entry must
  // result. It also replaces the FASTEST_FIRST that the argument map supplied.
  const std::string both =
      R"([{"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"],"runtimes":["docker"]},
          {"type":"cuda_device_order","value":"pci_bus_id","engine_families":["*"],"runtimes":["docker","process"]}])";
  // The overhead is reserved x 1024^3: 2 gives 2147483648 and 0.5 gives 536870912. The first row
  // reserves 2 as well but runs vllm, so it gets no such entry. In "host:5000/x" the colon belongs
  // to the port; cut off as a tag, it would leave "host" and the family would not match.
  const std::vector<EnvCase> table = {
      {"two_actions_one_entry", both, {{"A", "1"}, {"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}}, "docker", "vllm", "x/y:1", 2,
       {"A=1", "CUDA_DEVICE_ORDER=PCI_BUS_ID"}},
      {"ollama_overhead", "[]", {}, "docker", std::nullopt, "registry:5000/OLLAMA/ollama:0.5", 2,
       {"OLLAMA_GPU_OVERHEAD=2147483648"}},
      {"ollama_after_order", both, {}, "process", "Ollama", "o", 0.5,
       {"CUDA_DEVICE_ORDER=PCI_BUS_ID", "OLLAMA_GPU_OVERHEAD=536870912"}},
      {"env_mapping_kept_without_action", "[]", {{"CUDA_DEVICE_ORDER", "X"}}, "docker", "vllm", "i", 0,
       {"CUDA_DEVICE_ORDER=X"}},
      {"wrong_runtime", R"([{"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"],"runtimes":["process"]}])",
       {}, "docker", "vllm", "i", 0, {}},
      {"family_is_an_image_segment",
       R"([{"type":"cuda_device_order","value":"pci_bus_id","engine_families":["sglang"],"runtimes":["docker"]}])", {},
       "docker", std::nullopt, "host:5000/lmsys/sglang:v0.4@sha256:ab", 0, {"CUDA_DEVICE_ORDER=PCI_BUS_ID"}},
      {"registry_port_is_no_tag",
       R"([{"type":"cuda_device_order","value":"pci_bus_id","engine_families":["host:5000/x"],"runtimes":["docker"]}])", {},
       "docker", std::nullopt, "host:5000/x", 0, {"CUDA_DEVICE_ORDER=PCI_BUS_ID"}},
      {"no_families", R"([{"type":"cuda_device_order","value":"pci_bus_id","engine_families":[],"runtimes":["docker"]}])",
       {}, "docker", "vllm", "vllm", 0, {}},
  };
  for (const auto& c : table) {
    std::vector<EnginePolicyAction> actions;
    const auto doc = json::Value::parse(c.actions);
    for (const auto& a : doc) actions.push_back(read_engine_policy_action(json::Node(a)).value());
    LaunchEnvironmentInputs in;
    in.engine_cache_root = "/c";
    in.mapped_env = c.mapped;
    // Only a pointer is stored, so the vector has to outlive the call below.
    in.actions = &actions;
    in.runtime_name = c.runtime;
    in.engine_name = c.engine;
    in.docker_image = c.image;
    in.reserved_per_gpu_gb = c.reserved;
    std::vector<std::string> expected = {"HF_HOME=/c", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(launch_environment(in), expected) << c.name;
  }
  LaunchEnvironmentInputs huge;
  huge.docker_image = "ollama";
  // Far more bytes than 64 bits can hold. The result must stop at 2^64 - 1, because converting an
  // out-of-range double to an integer is undefined in C++.
  huge.reserved_per_gpu_gb = 1e30;
  EXPECT_EQ(launch_environment(huge).back(), "OLLAMA_GPU_OVERHEAD=18446744073709551615");
}

// outcome is either the resolved path or the error text; the check below folds both into one
// string.
struct GgufCase {
  const char* name;
  std::vector<std::string> files;
  std::optional<std::string> pin;
  std::optional<std::string> revision;
  std::string outcome;
};

TEST(LaunchGgufFile, Rows) {
  const std::string snap = "hub/models--org--g/snapshots/" + kRev + "/";
  // The shards of one model count as a single choice, and the first shard is returned even when
  // the pin names the second. A pin is trimmed and may match just the last path component, so
  // "x.gguf" finds q/x.gguf. Two quantisations without a pin are an error, never a silent pick.
  const std::vector<GgufCase> table = {
      {"one_file", {"m-Q4.gguf", "config.json"}, {}, {}, "/e/" + snap + "m-Q4.gguf"},
      {"shards_group", {"m-00002-of-00002.gguf", "m-00001-of-00002.gguf"}, {}, {}, "/e/" + snap + "m-00001-of-00002.gguf"},
      {"pin_second_shard", {"a.gguf", "m-00001-of-00002.gguf", "m-00002-of-00002.gguf"}, " m-00002-of-00002.gguf ", {},
       "/e/" + snap + "m-00001-of-00002.gguf"},
      {"pin_last_component", {"q/x.gguf", "y.gguf"}, "x.gguf", {}, "/e/" + snap + "q/x.gguf"},
      {"revision_absent_falls_back", {"m.gguf"}, {}, "ffffffffffffffffffffffffffffffffffffffff", "/e/" + snap + "m.gguf"},
      {"none", {"config.json"}, {}, {},
       "model org/g has no .gguf file in its staged snapshot — this engine loads a local GGUF file"},
      {"two_quants", {"m-Q4.gguf", "m-Q8.gguf"}, {}, {},
       "model org/g stages 2 GGUF quantisations side by side (m-Q4.gguf, m-Q8.gguf); pin the file to launch on the "
       "recipe (gguf_file) or keep a single quantisation"},
      {"pin_absent", {"m-Q4.gguf"}, "m-Q2.gguf", {},
       "model org/g does not stage the pinned GGUF file \"m-Q2.gguf\"; staged: m-Q4.gguf"},
      {"pin_absent_none", {}, "m-Q2.gguf", {}, "model org/g does not stage the pinned GGUF file \"m-Q2.gguf\"; staged: none"},
  };
  for (const auto& c : table) {
    test::TempDir dir;
    const fs::path repo = dir.path / "hub" / "models--org--g";
    test::write_text(repo / "refs" / "main", kRev);
    fs::create_directories(repo / "snapshots" / kRev);
    for (const auto& f : c.files) test::add_linked_file(repo, kRev, f, "x");
    fetch::ModelRef m;
    m.hf_repo = "org/g";
    m.gguf_file = c.pin;
    // A well-formed revision that is not cached falls back to main in this function, whereas
    // handle_launch_recipe refuses one.
    m.revision = c.revision;
    // The first argument is the root searched on the host, the second the root the engine sees,
    // which the returned path starts with. The extra slashes check that the join leaves just one.
    auto r = resolve_local_gguf_file(dir.path.string(), "/e//", m);
    EXPECT_EQ(r ? *r : r.error(), c.outcome) << c.name;
  }
  // Two states of a half-built repository in turn: first no ref at all, then a ref whose snapshot
  // directory does not exist. Each has its own message.
  test::TempDir empty;
  fetch::ModelRef m;
  m.hf_repo = "org/g";
  EXPECT_EQ(resolve_local_gguf_file(empty.path.string(), "/e", m).error(), "model org/g is not staged (no revision ref)");
  const fs::path repo = empty.path / "hub" / "models--org--g";
  test::write_text(repo / "refs" / "main", kRev);
  EXPECT_EQ(resolve_local_gguf_file(empty.path.string(), "/e", m).error(),
            "model org/g snapshot " + kRev + " is missing from the cache");
}

TEST(LaunchGgufFile, ARevisionNamesACommitOrARefOfTheRepositoryNeverAPath) {
  const std::string other = "fedcba9876543210fedcba9876543210fedcba98";
  const std::string linked = "1111111111111111111111111111111111111111";
  test::TempDir dir;
  const fs::path repo = dir.path / "hub" / "models--org--g";
  test::write_text(repo / "refs" / "main", kRev);
  test::add_linked_file(repo, kRev, "m.gguf", "x");
  // The newline checks that the text of a ref file is trimmed before it is used as a directory
  // name.
  test::write_text(repo / "refs" / "v1", other + "\n");
  test::add_linked_file(repo, other, "n.gguf", "x");
  // Planted outside the cache: a model file, and a snapshot entry leading to it.
  test::write_text(dir.path / "evil" / "evil.gguf", "x");
  // The ref name and its commit id are both well formed, so the syntax check lets them pass. Only
  // resolving the symlink shows that the snapshot lies outside the repository.
  test::write_text(repo / "refs" / "escape", linked);
  fs::create_directory_symlink(dir.path / "evil", repo / "snapshots" / linked);

  const std::string snap = "/e/hub/models--org--g/snapshots/";
  // Both traversals would reach evil/evil.gguf if simply joined: three steps up from snapshots, or
  // four from the kRev directory inside it. Malformed revisions are errors, while the two leading
  // through the symlink fall back to main and give m.gguf.
  const struct {
    std::string revision;
    std::string outcome;
  } cases[] = {
      {"../../../evil", "model org/g: revision \"../../../evil\" is neither a 40- or 64-hex commit id nor a ref name"},
      {"..", "model org/g: revision \"..\" is neither a 40- or 64-hex commit id nor a ref name"},
      {kRev + "/../../../../evil", "model org/g: revision \"" + kRev +
                                       "/../../../../evil\" is neither a 40- or 64-hex commit id nor a ref name"},
      {" v1 ", snap + other + "/n.gguf"},
      {other, snap + other + "/n.gguf"},
      // A snapshot that leads out of the repository is not the asked one.
      {"escape", snap + kRev + "/m.gguf"},
      {linked, snap + kRev + "/m.gguf"},
  };
  for (const auto& c : cases) {
    fetch::ModelRef m;
    m.hf_repo = "org/g";
    m.revision = c.revision;
    auto r = resolve_local_gguf_file(dir.path.string(), "/e", m);
    EXPECT_EQ(r ? *r : r.error(), c.outcome) << c.revision;
  }
}

}  // namespace
}  // namespace gpuz::launch
