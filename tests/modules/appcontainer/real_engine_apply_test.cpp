// The apply against the test run's own Docker engine, its registry and the docker
// tool on the search path: the test application image (tests/fakes/app) is steered
// by files in its data folder, so each health verdict, rollback outcome and proxy
// path happens in a real container. Host-network containers listen in the
// engine's network namespace, so every apply runs on a thread that joined it.
#include "workloads/hostapp/apply.hpp"

#include "modules/appcontainer.hpp"
#include "support/modules/module_fixture.hpp"

#include "support/docker/docker_engine.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace gpuz::appcontainer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ApplyResult = Result<workloads::appcontainer::ApplyOutcome, std::string>;

// Limits of the waits that end on an event (a container that serves or exits, a
// proxy that writes its ready file, a generation that goes): only a hang reaches
// them, however loaded the machine.
constexpr auto kHangLimit = 180s;
// The gate's deadline where the deadline is the verdict ("accepted as up", "timed
// out"): what must have happened before it (the container answers, or restarted)
// takes a second or two.
constexpr auto kGateDeadline = 30s;

// Polls `done` until it holds or `kHangLimit` passes; whether it held.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(250ms);
  }
  return true;
}

std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RealApply : public ::testing::Test {
 protected:
  void SetUp() override {
    GPUZ_REQUIRE_ENGINE(e);
    engine = e;
    static int seq = 0;
    tag = fmt::format("gpuz-apply-{}-{}", ::getpid(), ++seq);
    port = test::free_port_in_netns(engine.netns);
    run_dir = tmp.path / "run";
    fresh_manifest(tag);
    options.cli.env["DOCKER_HOST"] = engine.docker_host;
    options.health = workloads::appcontainer::HealthGateTiming{kHangLimit, 200ms, 10'000ms, 30'000ms};
    options.proxy = workloads::proxycontainer::ProxyTiming{kHangLimit, 200ms};
  }

  void TearDown() override {
    if (engine.socket.empty()) return;
    engine.remove_containers(tag);
    for (const auto& image : images) engine.docker({"rmi", "-f", image});
  }

  // A worker-mode manifest with host networking whose container is `name`.
  void fresh_manifest(const std::string& name) {
    m = Manifest{};
    m.image = engine.app_image;
    m.containerName = name;
    m.mode = "worker";
    m.networkMode = "host";
    m.gpus = std::string("none");
    m.restartPolicy = "no";
    m.dataRoot = (tmp.path / name).string();
    m.env = {{"GPUZ_WORKER_HEALTH_PORT", std::to_string(port)}, {"GPUZ_DATA_ROOT", m.dataRoot}};
    fs::create_directories(m.dataRoot);
  }

  // Another reference to the application image, removed after the test.
  std::string image_tag(const std::string& suffix) {
    const std::string ref = tag + "-" + suffix;
    engine.docker_ok({"tag", engine.app_image, ref});
    images.push_back(ref);
    return ref;
  }

  void file(const std::string& name, const std::string& content) {
    std::ofstream(fs::path(m.dataRoot) / name) << content;
  }

  ApplyResult apply(workloads::appcontainer::ApplyMode mode = workloads::appcontainer::ApplyMode::Apply) {
    std::optional<ApplyResult> r;
    test::run_in_netns(engine.netns, [&] {
      if (mode == workloads::appcontainer::ApplyMode::Apply) {
        r = workloads::appcontainer::apply_app_container_for_command(m, run_dir, options);
        return;
      }
      const workloads::appcontainer::DockerCli cli = options.cli;
      const workloads::appcontainer::HealthGateTiming timing = options.health;
      workloads::appcontainer::HealthProbe probe = [cli, timing](const Manifest& manifest, const std::string& container) {
        return workloads::appcontainer::probe_worker_container_health(cli, manifest, container, timing);
      };
      r = workloads::appcontainer::apply_app_container(m, run_dir, mode, probe, options);
    });
    return std::move(*r);
  }

  // "{{.State.Status}} {{.Config.Image}}" of a container, or "absent".
  std::string state(const std::string& name) const {
    auto r = engine.docker({"inspect", "-f", "{{.State.Status}} {{.Config.Image}}", name});
    if (r.exit_code != 0) return "absent";
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  std::string id(const std::string& name) const { return engine.docker_ok({"inspect", "-f", "{{.Id}}", name}); }
  std::string health_note() const { return fmt::format("HTTP 200 on 127.0.0.1:{}/health", port); }

  test::TempDir tmp;
  test::TestEngine engine;
  std::string tag;
  std::uint16_t port = 0;
  fs::path run_dir;
  Manifest m;
  workloads::appcontainer::ApplyOptions options;
  std::vector<std::string> images;
};

TEST_F(RealApply, HostNetworkWorkerAppliesRecreatesAndKeepsThePreviousOnRefusal) {
  const bool socket_on_machine = fs::exists("/var/run/docker.sock");
  // A wrapper "docker" records every argv before handing over to the real tool.
  const fs::path wrapper = tmp.path / "docker-wrapper";
  const fs::path record = tmp.path / "argv-record";
  std::ofstream(wrapper) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\037' \"$a\"; done >> '" << record.string()
                         << "'\necho >> '" << record.string() << "'\nexec docker \"$@\"\n";
  fs::permissions(wrapper, fs::perms(0755));
  options.cli.program = wrapper.string();
  std::ofstream(tmp.path / "secret") << "  s3cret-value-77\n";
  m.secretsRef = {{"APP_SECRET", (tmp.path / "secret").string()},
                  {"GPUZ_CLAIM_CODE", (tmp.path / "no-claim-code").string()}};

  auto first = apply();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->result.dump(), R"({"ok":true,"note":")" + health_note() +
                                      R"(","container":{"exists":true,"running":true,"status":"running",)"
                                      R"("health":null,"image":")" +
                                      engine.app_image + R"("},"database":null,"proxy":null})");
  EXPECT_FALSE(first->draining);
  // The secret reached the container through the tool's environment, never an argv.
  const std::string env = engine.docker_ok({"inspect", "-f", "{{json .Config.Env}}", tag});
  EXPECT_NE(env.find("\"APP_SECRET=s3cret-value-77\""), std::string::npos) << env;
  EXPECT_EQ(env.find("GPUZ_CLAIM_CODE"), std::string::npos) << env;
  const std::string argvs = test::slurp(record);
  EXPECT_NE(argvs.find("create"), std::string::npos);
  EXPECT_EQ(argvs.find("s3cret-value-77"), std::string::npos);
  // The engine made the missing "/var/run/docker.sock" bind source in its own mount namespace only.
  EXPECT_EQ(fs::exists("/var/run/docker.sock"), socket_on_machine);

  // The same image again: recreated, no database question.
  const std::string first_id = id(tag);
  auto second = apply();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->result["note"], health_note());
  EXPECT_TRUE(second->result["database"].is_null());
  const std::string second_id = id(tag);
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(state(tag), "running " + engine.app_image);
  EXPECT_EQ(state(tag + "-old"), "absent");

  // An unreadable secret: the previous container is back under its name, untouched.
  const std::string missing = (tmp.path / "gone").string();
  m.secretsRef["OTHER_SECRET"] = missing;
  auto refused = apply();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot read secret files: " + missing + ": No such file or directory");
  EXPECT_EQ(id(tag), second_id);
  EXPECT_EQ(state(tag), "running " + engine.app_image);
  m.secretsRef.erase("OTHER_SECRET");

  // A cache disk that is not mounted stops the apply before anything moves.
  m.cacheDisks = {CacheDisk{missing}};
  auto unmounted = apply();
  ASSERT_FALSE(unmounted);
  EXPECT_EQ(unmounted.error(), "cache disk path does not exist: " + missing + " (is the disk mounted?)");
  EXPECT_EQ(id(tag), second_id);
}

TEST_F(RealApply, ImageAbsentIsPulledFromTheRegistry) {
  GPUZ_REQUIRE_SERVICE(registry, "registry");
  const std::string addr = registry.get("REGISTRY_ADDR");
  ASSERT_FALSE(addr.empty()) << "service registry wrote no REGISTRY_ADDR";
  const std::string ref = addr + "/" + tag + ":1";
  engine.docker_ok({"tag", engine.app_image, ref});
  engine.docker_ok({"push", ref});
  engine.docker_ok({"rmi", ref});
  images.push_back(ref);
  ASSERT_NE(engine.docker({"image", "inspect", ref}).exit_code, 0);

  m.image = ref;
  auto r = apply();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->result["container"]["image"], ref);
  EXPECT_EQ(engine.docker({"image", "inspect", ref}).exit_code, 0);

  m.image = addr + "/" + tag + ":never-pushed";
  auto absent = apply();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().rfind("docker pull failed: ", 0), 0u) << absent.error();
  EXPECT_GT(absent.error().size(), std::string("docker pull failed: ").size());
  // Nothing was moved aside: the running release stays.
  EXPECT_EQ(state(tag), "running " + ref);
}

TEST_F(RealApply, HealthGateVerdictsOfRealContainers) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string restart;
    bool by_deadline;  // the verdict is the deadline's, not an event's
    bool ok;
    std::string text;  // the note, or the beginning of the failure
  };
  const std::string p = std::to_string(port);
  const std::string deadline = std::to_string(kGateDeadline.count());
  const Case cases[] = {
      {"serves", {}, "no", false, true, health_note()},
      {"answers 503 throughout",
       {{"health-1", "503"}},
       "no",
       true,
       true,
       "running but health probe inconclusive (HTTP 503 on 127.0.0.1:" + p + "/health); accepted as up"},
      {"restarting, then silent",
       {{"restarts-1", "6"}, {"silent-1", ""}},
       "always",
       true,
       false,
       "new container failed health check: timed out after " + deadline + "s (connect 127.0.0.1:" + p +
           ": Connection refused)"},
      {"exits", {{"exit-1", "cannot open the database"}}, "no", false, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_manifest(fmt::format("{}-{}", tag, ++n));
    m.restartPolicy = c.restart;
    for (const auto& [name, content] : c.files) file(name, content);
    options.health.deadline = c.by_deadline ? kGateDeadline : kHangLimit;
    auto r = apply();
    const std::string name = m.containerName;
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->result["note"], c.text);
    } else if (!c.text.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << r.error();
      EXPECT_EQ(state(name), "absent");
      EXPECT_EQ(state(name + "-failed"), "exited " + engine.app_image);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(),
                "new container failed health check: container exited (status: exited)\n"
                "[controller] FATAL: cannot open the database\n"
                "the failed container is kept, stopped, as " +
                    name + "-failed \u2014 full log: docker logs " + name +
                    "-failed (replaced by the next apply, removed by gpuz uninstall --purge)\n"
                    "--- last lines of the container ---\napp 1 starting\n[controller] FATAL: cannot open the database");
      EXPECT_EQ(state(name), "absent");
      EXPECT_EQ(state(name + "-failed"), "exited " + engine.app_image);
    }
    // The next case listens on the same port.
    engine.docker({"rm", "-f", name});
  }
}

// An image whose configuration carries a health check, made by hand as a "docker
// load" archive from the saved application image.
TEST_F(RealApply, DockerHealthCheckOfALoadedImageDecides) {
  const fs::path dir = tmp.path / "archive";
  fs::create_directories(dir);
  engine.docker_ok({"save", "-o", (tmp.path / "saved.tar").string(), engine.app_image});
  test::ProcessOptions local;
  local.own_netns = false;
  ASSERT_EQ(test::run_process({"tar", "-xf", (tmp.path / "saved.tar").string(), "-C", dir.string()}, local).exit_code, 0);
  auto manifest = nlohmann::json::parse(test::slurp(dir / "manifest.json"));
  auto config = nlohmann::json::parse(test::slurp(dir / manifest[0]["Config"].get<std::string>()));
  config["config"]["Healthcheck"] = {{"Test", {"CMD-SHELL", "test ! -f \"$GPUZ_DATA_ROOT/unhealthy\""}},
                                     {"Interval", 300'000'000},
                                     {"Timeout", 2'000'000'000},
                                     {"Retries", 1}};
  const std::string config_text = config.dump();
  std::ofstream(tmp.path / "config.json") << config_text;
  auto sum = test::run_process({"sha256sum", (tmp.path / "config.json").string()}, local);
  ASSERT_EQ(sum.exit_code, 0) << sum.err;
  const std::string config_name = sum.out.substr(0, 64) + ".json";
  std::ofstream(dir / config_name) << config_text;
  const std::string ref = tag + "-checked:1";
  images.push_back(ref);
  manifest[0]["Config"] = config_name;
  manifest[0]["RepoTags"] = {ref};
  std::ofstream(dir / "manifest.json") << manifest.dump();
  fs::remove(dir / "repositories");
  ASSERT_EQ(test::run_process({"tar", "-cf", (tmp.path / "checked.tar").string(), "-C", dir.string(), "."}, local)
                .exit_code,
            0);
  engine.docker_ok({"load", "-i", (tmp.path / "checked.tar").string()});

  // "/health" answers 503 throughout, so only the engine's own check can pass it.
  m.image = ref;
  file("health-1", "503");
  auto healthy = apply();
  ASSERT_TRUE(healthy) << healthy.error();
  EXPECT_EQ(healthy->result["note"], "docker healthcheck: healthy");
  EXPECT_EQ(healthy->result["container"]["health"], "healthy");

  file("unhealthy", "");
  auto unhealthy = apply();
  ASSERT_FALSE(unhealthy);
  EXPECT_EQ(unhealthy.error().rfind("new container failed health check: docker healthcheck reports unhealthy\n", 0),
            0u)
      << unhealthy.error();
  // The previous release serves again.
  EXPECT_EQ(state(tag), "running " + ref);
}

TEST_F(RealApply, UpdateRollbackOutcomes) {
  const std::string v1 = image_tag("app:1");
  const std::string v2 = image_tag("app:2");
  struct Case {
    const char* outcome;
    std::function<void()> before_update;
    std::string after_state;  // of the previous container under its name
    std::string pg_version;   // of the live database afterwards
  };
  const Case cases[] = {
      {"previous_container_stopped", [this] { engine.docker_ok({"stop", m.containerName}); }, "exited", "2"},
      {"previous_image_on_migrated_database", [] {}, "running", "2"},
      {"snapshot_restored", [this] { file("strict-1", ""); }, "running", "1"},
      {"rollback_failed", [this] { file("exit-1", "release 1 is broken now"); }, "exited", "1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    fresh_manifest(fmt::format("{}-{}", tag, ++n));
    const std::string name = m.containerName;
    const fs::path pg = fs::path(m.dataRoot) / "pgdata";
    fs::create_directories(pg);
    std::ofstream(pg / "PG_VERSION") << "1\n";
    m.image = v1;
    m.env["APP_VERSION"] = "1";
    auto up = apply();
    ASSERT_TRUE(up) << up.error();

    c.before_update();
    m.image = v2;
    m.env["APP_VERSION"] = "2";
    file("exit-2", "migration 2 left the release unable to serve");
    auto r = apply(workloads::appcontainer::ApplyMode::UpdateWithSnapshot);
    ASSERT_FALSE(r);
    const std::string snapshot = pg.string() + ".pre-update";
    const std::string set_aside = pg.string() + ".after-failed-update";
    const std::string exited = "container exited (status: exited)";
    std::string text;
    if (c.outcome == std::string("previous_container_stopped")) {
      text = "the previous container is back, stopped as it was; the snapshot stays at " + snapshot;
    } else if (c.outcome == std::string("previous_image_on_migrated_database")) {
      text = "the previous image serves the migrated database (" + health_note() + "); the snapshot stays at " +
             snapshot + ", unused";
    } else if (c.outcome == std::string("snapshot_restored")) {
      text = "the previous image failed on the migrated database (" + exited +
             "); the snapshot was restored and it serves (" + health_note() +
             ") \u2014 writes since the snapshot are lost, the migrated database is kept at " + set_aside;
    } else {
      text = "the previous image fails on the migrated database (" + exited + ") and on the restored snapshot (" +
             exited + "); the migrated database is kept at " + set_aside;
    }
    EXPECT_EQ(r.error().rfind("new container failed health check: " + exited + "\n[controller] FATAL: migration 2", 0),
              0u)
        << r.error();
    EXPECT_NE(r.error().find("\ndatabase recovery: " + std::string(c.outcome) + " \u2014 " + text + "\n"),
              std::string::npos)
        << r.error();
    EXPECT_EQ(state(name), c.after_state + " " + v1);
    EXPECT_EQ(state(name + "-failed"), "exited " + v2);
    EXPECT_EQ(test::slurp(pg / "PG_VERSION"), c.pg_version + "\n");
    if (c.pg_version == "1") {
      EXPECT_EQ(test::slurp(fs::path(set_aside) / "PG_VERSION"), "2\n") << "the migrated database is kept";
    } else {
      EXPECT_EQ(test::slurp(fs::path(snapshot) / "PG_VERSION"), "1\n");
    }
    engine.docker({"rm", "-f", name});
  }
}

TEST_F(RealApply, ProxyGenerations) {
  m.mode = "controller";
  m.env.erase("GPUZ_WORKER_HEALTH_PORT");
  m.env["GPUZ_PORT"] = std::to_string(port);
  const std::string p = tag + "-proxy";
  // The first generation ignores SIGTERM, so that it is seen draining later. Its
  // drain window is one no apply of this test outlasts.
  m.proxy = ProxyContainer{p, 18999, 3600, {{"PROXY_READY_DELAY", "1"}, {"PROXY_IGNORE_TERM", "1"}}};

  auto first = apply();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->result["proxy"].dump(), R"({"container":")" + p + R"(","handover":false,"draining":null})");
  EXPECT_EQ(state(p), "running " + engine.app_image);
  const std::string env = engine.docker_ok({"inspect", "-f", "{{json .Config.Env}}", p});
  EXPECT_NE(env.find("\"GPUZ_CONTROLLER_URLS=http://127.0.0.1:" + std::to_string(port) + "\""), std::string::npos)
      << env;

  auto again = apply();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->result["proxy"].dump(), R"({"container":")" + p + R"(","handover":false,"note":"up to date"})");

  // A changed proxy setting: a new generation takes over, the old one drains.
  const std::string serving_id = id(p);
  m.proxy->env = {{"PROXY_READY_DELAY", "0"}};
  auto handover = apply();
  ASSERT_TRUE(handover) << handover.error();
  const auto& member = handover->result["proxy"];
  EXPECT_EQ(member["container"], p);
  EXPECT_EQ(member["handover"], true);
  const std::string draining = member["draining"].get<std::string>();
  EXPECT_EQ(draining.rfind(p + "-draining-", 0), 0u) << draining;
  ASSERT_TRUE(handover->draining);
  EXPECT_EQ(*handover->draining, draining);
  EXPECT_EQ(handover->drain_timeout, 3600s);
  EXPECT_EQ(id(draining), serving_id);
  EXPECT_EQ(state(draining), "running " + engine.app_image) << "SIGTERM does not end it: it drains";
  EXPECT_NE(id(p), serving_id);
  // The drain watch (with a one-second window here) kills and removes it.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] {
    return workloads::proxycontainer::drain_watch_pass(options.cli, draining, std::chrono::steady_clock::now() - started,
                                                       1s);
  }));
  EXPECT_EQ(state(draining), "absent");

  // A candidate that never writes its ready file: the serving generation stays.
  // The readiness limit is the verdict here.
  const std::string current_id = id(p);
  m.proxy->env["PROXY_READY_DELAY"] = "1000";
  options.proxy.ready_limit = 3s;
  auto never = apply();
  options.proxy.ready_limit = kHangLimit;
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "the app container is up, but the proxy was not applied: proxy handover failed: the new "
                           "proxy did not serve within 3s (it must load and acknowledge the current snapshot first); "
                           "the running proxy " +
                               p + " keeps serving \u2014 kept, stopped, as " + p + "-failed (docker logs " + p +
                               "-failed)\n--- last lines of the new proxy ---\nproxy starting");
  EXPECT_EQ(id(p), current_id);
  EXPECT_EQ(state(p + "-failed"), "exited " + engine.app_image);
  EXPECT_EQ(state(tag), "running " + engine.app_image) << "the application stays up";

  // No serving proxy and a candidate that exits at once.
  engine.docker_ok({"rm", "-f", p});
  m.proxy->env.erase("PROXY_READY_DELAY");
  m.proxy->env["PROXY_EXIT"] = "1";
  auto exits = apply();
  ASSERT_FALSE(exits);
  EXPECT_EQ(exits.error(), "the app container is up, but the proxy was not applied: proxy handover failed: the new "
                           "proxy exited (status: exited); no proxy serves inference \u2014 kept, stopped, as " +
                               p + "-failed (docker logs " + p +
                               "-failed)\n--- last lines of the new proxy ---\nproxy starting\nproxy: told to exit");
  EXPECT_EQ(state(p), "absent");

  // Leftover draining generations: only a running one inside its window is left alone.
  m.proxy->env.erase("PROXY_EXIT");
  auto restored = apply();
  ASSERT_TRUE(restored) << restored.error();
  const auto now = epoch_ms();
  const std::string inside = fmt::format("{}-draining-{}", p, now);
  const std::string outside = fmt::format("{}-draining-{}", p, now - 7'200'000);
  const std::string stopped = fmt::format("{}-draining-{}", p, now - 1);
  const std::string foreign = p + "-draining-later";
  for (const auto& name : {inside, outside, foreign}) {
    engine.docker_ok({"run", "-d", "--name", name, "--network", "host", "-e", "GPUZ_ROLE=proxy", engine.app_image});
  }
  engine.docker_ok({"create", "--name", stopped, "--network", "host", engine.app_image});
  auto cleaned = apply();
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_EQ(cleaned->result["proxy"]["note"], "up to date");
  EXPECT_EQ(state(inside), "running " + engine.app_image);
  EXPECT_EQ(state(outside), "absent");
  EXPECT_EQ(state(stopped), "absent");
  EXPECT_EQ(state(foreign), "running " + engine.app_image) << "not a draining generation's name";
}

// Through the module, as the daemon runs it: the generation a "cmd:host_apply"
// retired is watched in the session's group until it is gone. (The blocking pool
// is outside the engine's namespace, so the gate accepts the running container
// when its shortened minute is over.)
TEST_F(RealApply, ModuleWatchesTheRetiredProxyGenerationDrain) {
  m.mode = "controller";
  m.env.erase("GPUZ_WORKER_HEALTH_PORT");
  m.env["GPUZ_PORT"] = std::to_string(port);
  const std::string p = tag + "-proxy";
  m.proxy = ProxyContainer{p, 18999, 1, {{"PROXY_IGNORE_TERM", "1"}}};
  const fs::path manifest_path = tmp.path / "manifest.json";
  ASSERT_TRUE(persist_node_manifest(m, manifest_path));
  options.health.deadline = 2s;
  test::ContextFixture fixture;
  ModuleContext c = *fixture.ctx;
  c.config.paths.manifest_path = manifest_path;
  c.config.paths.runtime_dir = run_dir;
  const modules::AppContainerModule module(options);

  auto first = block_on(module.handle("cmd:host_apply", Json::object(), c));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ((*first)["proxy"]["handover"], false);

  m.proxy->env = {{"PROXY_READY_DELAY", "0"}};
  ASSERT_TRUE(persist_node_manifest(m, manifest_path));
  auto second = block_on(module.handle("cmd:host_apply", Json::object(), c));
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_EQ((*second)["proxy"]["handover"], true) << second->dump();
  const std::string draining = (*second)["proxy"]["draining"].get<std::string>();
  EXPECT_TRUE(eventually([&] { return state(draining) == "absent"; }))
      << "the drain watch kills the generation after its window and removes it";
  EXPECT_EQ(state(p), "running " + engine.app_image);
}

}  // namespace
}  // namespace gpuz::appcontainer
