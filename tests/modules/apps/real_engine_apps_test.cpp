// Companion applications against the test run's own Docker engine and registry.
// The engine lives in a network namespace of its own with no default bridge, so
// every launch names a companion network; published ports are bound there.
// The preflight's port and proxy probes run on loopback of the test's namespace.
#include "modules/apps.hpp"

#include "node/manifest.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "workloads/image_use.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

using gpuz::test::error_of;

namespace gpuz::modules::apps {
namespace {

namespace fs = std::filesystem;

// A TCP listener on 127.0.0.1 (or 0.0.0.0) of the calling thread's namespace,
// closed when it goes. Port 0 takes a free one.
struct Listener {
  // Throws instead of asserting, since a gtest fatal assertion cannot be used in a constructor.
  // `fd` is already a complete member by then, so an opened socket is closed on that path too.
  explicit Listener(std::uint16_t wanted = 0, bool any = false) {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wanted);
    a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    // Nothing ever accepts on this socket. The kernel completes connections into the backlog of 8
    // by itself, which is enough for a probe that only connects.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0) {
      throw std::runtime_error(fmt::format("listener on port {}: {}", wanted, std::strerror(errno)));
    }
    // After a bind to port 0 only the kernel knows the number it chose, so the address is read
    // back and converted to host byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  UniqueFd fd;
  std::uint16_t port = 0;
};


// Drives the module's commands against a live engine and checks the outcome with the docker client
// rather than through the module. Each test has its own tag, data root and manifest, and records
// the networks and images it causes to exist so that TearDown can remove them.
class AppsRealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    GPUZ_REQUIRE_ENGINE(e);
    engine = e;
    static int seq = 0;
    // The process id keeps parallel runs apart and the counter keeps the tests of one process
    // apart. The tag starts with "gpuz-app-", so container and network names built from it, such
    // as gpuz-app-t4711-1-shop, pass the module's name rule.
    tag = fmt::format("gpuz-app-t{}-{}", ::getpid(), ++seq);
    env.set("DOCKER_HOST", engine.docker_host);
    data_root = tmp.path / "data";
    manifest_path = tmp.path / "manifest.json";
    Manifest m;
    // The data root is named in the manifest but not created here; a launch makes it, or the test
    // does so itself.
    m.dataRoot = data_root.string();
    ASSERT_TRUE(persist_node_manifest(m, manifest_path));
    ModuleContext c = *fixture.ctx;
    c.config.paths.manifest_path = manifest_path;
    c.config.paths.runtime_dir = tmp.path / "run";
    ctx = std::make_shared<const ModuleContext>(std::move(c));
  }

  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped early, and `engine` is then still empty.
    if (engine.socket.empty()) return;
    // Containers go first, because Docker refuses to remove a network that still has containers
    // attached. The results of the calls below are ignored: a test may have removed its network
    // already, or never have got as far as creating it.
    engine.remove_containers(tag);
    for (const auto& n : networks) engine.docker({"network", "rm", n});
    for (const auto& i : images) engine.docker({"rmi", "-f", i});
  }

  ModuleResult run(std::string_view command, Json payload) {
    return block_on(module.handle(command, std::move(payload), *ctx));
  }

  // Only makes up a name and records it for TearDown; the network itself is created by the launch
  // or by the test. The name is returned as a copy, since a later call may reallocate the vector.
  std::string network(const std::string& suffix) {
    networks.push_back(tag + "-" + suffix);
    return networks.back();
  }

  // `name` must come without a leading slash, because it is also used for the data folder. The
  // command sleeps for 300 seconds so that the container is still running while the test inspects
  // it.
  Json launch_payload(const std::string& name, const std::string& net) const {
    Json p = Json::object();
    p["name"] = name;
    p["image"] = engine.image;
    p["network"] = net;
    p["dataSubdir"] = "apps/" + name;
    p["containerDataPath"] = "/data";
    p["env"] = Json::object();
    p["extraHosts"] = Json::array();
    p["restartPolicy"] = "no";
    p["command"] = Json::array({"sleep", "300"});
    return p;
  }

  Json inspect(const std::string& name) const {
    // The docker client prints an array even for a single name, hence the first element.
    return Json::parse(engine.docker_ok({"container", "inspect", name})).at(0);
  }

  test::EnvGuard env;
  test::TempDir tmp;
  test::TestEngine engine;
  test::ContextFixture fixture;
  std::shared_ptr<const ModuleContext> ctx;
  modules::AppsModule module;
  std::string tag;
  fs::path data_root;
  fs::path manifest_path;
  std::vector<std::string> networks;
  std::vector<std::string> images;
};

TEST_F(AppsRealEngine, LaunchesIntoItsNetworkWithItsDataFolder) {
  const std::string net = network("net");
  const std::string shop = tag + "-shop";
  // A port that is free in the test's own namespace may be taken in the engine's, and the engine's
  // is where it will be published.
  const std::uint16_t host_port = test::free_port_in_netns(engine.netns);
  Json p = launch_payload(shop, net);
  p["name"] = "/" + shop;  // the leading "/" is the engine's own way of writing names
  p["networkAlias"] = "shop";
  p["hostPort"] = host_port;
  p["containerPort"] = 80;
  p["env"] = Json::parse(R"({"B":"2","A":"1"})");
  p["extraHosts"] = Json::array({"upstream:10.1.2.3"});
  p["restartPolicy"] = "unless-stopped";
  // An existing folder of the application keeps its content and is secured again.
  const fs::path dir = data_root / "apps" / shop;
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  std::ofstream(dir / "state") << "kept";

  auto r = run("cmd:app_launch", p);
  ASSERT_TRUE(r) << error_of(r);
  // Found under the name without the slash that was sent, so the slash did not become part of the
  // name.
  const Json c = inspect(shop);
  EXPECT_EQ((*r)["containerId"], c["Id"]);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(c["State"]["Status"], "running");
  // Docker merges the image's own variables into this list. The exact comparison therefore also
  // relies on the test image having none, and the same goes for the labels further down.
  EXPECT_EQ(c["Config"]["Env"], Json::array({"A=1", "B=2"}));
  EXPECT_TRUE(c["Config"]["ExposedPorts"].contains("80/tcp"));
  EXPECT_EQ(c["HostConfig"]["PortBindings"]["80/tcp"],
            Json::parse(fmt::format(R"([{{"HostIp":"0.0.0.0","HostPort":"{}"}}])", host_port)));
  // One mount entry and an empty "Binds" show that the folder went through the structured mount
  // form and not through a "source:target" text that the engine would have to split.
  ASSERT_EQ(c["Mounts"].size(), 1u) << c["Mounts"].dump();
  EXPECT_EQ(c["Mounts"][0]["Type"], "bind");
  EXPECT_EQ(c["Mounts"][0]["Source"], fs::canonical(dir).string());
  EXPECT_EQ(c["Mounts"][0]["Destination"], "/data");
  EXPECT_EQ(c["Mounts"][0]["RW"], true);
  EXPECT_TRUE(c["HostConfig"]["Binds"].is_null() || c["HostConfig"]["Binds"].empty());
  EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
  EXPECT_EQ(c["HostConfig"]["LogConfig"], Json::parse(R"({"Type":"json-file","Config":{"max-file":"3","max-size":"10m"}})"));
  EXPECT_EQ(c["HostConfig"]["ExtraHosts"], Json::array({"upstream:10.1.2.3"}));
  EXPECT_EQ(c["HostConfig"]["NetworkMode"], net);
  // The engine may add aliases of its own, such as the short container id, so the test searches
  // the list instead of comparing it whole.
  const Json aliases = c["NetworkSettings"]["Networks"][net]["Aliases"];
  EXPECT_NE(std::find(aliases.begin(), aliases.end(), Json("shop")), aliases.end()) << aliases.dump();
  EXPECT_TRUE(c["Config"]["Labels"].is_null() || c["Config"]["Labels"].empty()) << c["Config"]["Labels"].dump();
  EXPECT_EQ(test::mode_of(dir), 0700u);
  std::ifstream in(dir / "state");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "kept");

  // The other restart policies; the network is there now and is reused.
  const std::string net_id = engine.docker_ok({"network", "inspect", "-f", "{{.Id}}", net});
  for (const char* policy : {"always", "on-failure", "no"}) {
    SCOPED_TRACE(policy);
    const std::string name = tag + "-" + policy;
    Json q = launch_payload(name, net);
    q["restartPolicy"] = policy;
    auto launched = run("cmd:app_launch", q);
    ASSERT_TRUE(launched) << error_of(launched);
    const Json d = inspect(name);
    EXPECT_EQ(d["HostConfig"]["RestartPolicy"]["Name"], policy);
    EXPECT_EQ(d["HostConfig"]["RestartPolicy"]["MaximumRetryCount"], 0);
    // An engine may leave the bindings out, or send null or an empty object. Each of these means
    // that nothing is published, so the check fails only on a filled object.
    EXPECT_FALSE(d["HostConfig"].contains("PortBindings") && !d["HostConfig"]["PortBindings"].empty() &&
                 !d["HostConfig"]["PortBindings"].is_null());
  }
  EXPECT_EQ(engine.docker_ok({"network", "inspect", "-f", "{{.Id}}", net}), net_id);

  // The same name again is the engine's refusal.
  auto twice = run("cmd:app_launch", launch_payload(tag + "-always", net));
  EXPECT_TRUE(error_of(twice).starts_with("create_container: ")) << error_of(twice);
  // A network without the prefix is refused before the engine is asked.
  auto foreign = run("cmd:app_launch", launch_payload(tag + "-x", "mynet"));
  EXPECT_EQ(error_of(foreign),
            "bad payload: refusing to launch \"mynet\": a companion app container must be named gpuz-app-<slug>");
  EXPECT_NE(engine.docker({"network", "inspect", "mynet"}).exit_code, 0);
}

TEST_F(AppsRealEngine, BusyHostPortLeavesNoContainer) {
  const std::string net = network("busy");
  std::optional<Listener> holder;
  test::run_in_netns(engine.netns, [&] { holder.emplace(0, true); });
  const std::string name = tag + "-busy";
  Json p = launch_payload(name, net);
  p["hostPort"] = holder->port;
  p["containerPort"] = 80;
  auto r = run("cmd:app_launch", p);
  EXPECT_EQ(error_of(r), fmt::format("host port {} is already in use", holder->port));
  // Docker binds the host port at the start and not at the create, so the container exists when
  // the failure comes. The launch has to remove it again, or its name would block the next try.
  EXPECT_NE(engine.docker({"container", "inspect", name}).exit_code, 0) << "the failed container was left behind";
  // What the launch made before the start stays: the secured folder and the network.
  EXPECT_EQ(test::mode_of(data_root / "apps" / name), 0700u);
  EXPECT_EQ(engine.docker({"network", "inspect", net}).exit_code, 0);
}

TEST_F(AppsRealEngine, NetworkRemovalAnswersWithoutFailing) {
  const std::string net = network("rm");
  engine.docker_ok({"network", "create", net});
  auto first = run("cmd:app_network_remove", Json{{"network", net}});
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ(*first, Json::parse(R"({"removed":true})"));
  EXPECT_NE(engine.docker({"network", "inspect", net}).exit_code, 0);
  // A network that is already gone is not an error; the reply just says that nothing was removed.
  auto again = run("cmd:app_network_remove", Json{{"network", net}});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(*again, Json::parse(R"({"removed":false})"));

  const std::string used = network("used");
  auto launched = run("cmd:app_launch", launch_payload(tag + "-user", used));
  ASSERT_TRUE(launched) << error_of(launched);
  // A network still in use gives the same reply as a missing one, so a caller cannot tell the two
  // apart by `removed` alone. The inspect below shows that this one is still there.
  auto in_use = run("cmd:app_network_remove", Json{{"network", used}});
  ASSERT_TRUE(in_use) << error_of(in_use);
  EXPECT_EQ(*in_use, Json::parse(R"({"removed":false})"));
  EXPECT_EQ(engine.docker({"network", "inspect", used}).exit_code, 0);
}

TEST_F(AppsRealEngine, PullsFromTheRegistryAndReportsTheImages) {
  GPUZ_REQUIRE_SERVICE(registry, "registry");
  const std::string addr = registry.get("REGISTRY_ADDR");
  ASSERT_FALSE(addr.empty()) << "service registry wrote no REGISTRY_ADDR";
  const std::string ref = addr + "/" + tag + ":1";
  // The test image is pushed under a name of its own and that name is then removed locally, so
  // that only the pull can bring it back for the inspect below.
  engine.docker_ok({"tag", engine.image, ref});
  engine.docker_ok({"push", ref});
  engine.docker_ok({"rmi", ref});
  images.push_back(ref);

  // The blanks around the reference must be trimmed before it is used: the marker checked below is
  // looked up under the bare reference.
  auto r = run("cmd:app_pull", Json{{"image", " " + ref + " "}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(engine.docker({"image", "inspect", ref}).exit_code, 0);
  EXPECT_TRUE(fs::exists(image_use_marker_path(tmp.path / "run", ref)));
  // Drains the queue and keeps the last message, since the state after the pull is what counts.
  std::optional<WsMessage> event;
  while (auto m = fixture.rx().try_receive()) event = std::move(m);
  ASSERT_TRUE(event) << "no event was sent";
  EXPECT_EQ(event->type, "worker:images_event");
  EXPECT_EQ(event->payload["nodeId"], "node-under-test");
  bool listed = false;
  // The event lists the engine's images, which can include others than the one pulled here, so the
  // entry is picked by its reference.
  for (const auto& entry : event->payload["images"]) {
    if (entry["ref"] != ref) continue;
    listed = true;
    EXPECT_TRUE(entry["manifestDigest"].get<std::string>().starts_with("sha256:")) << entry.dump();
  }
  EXPECT_TRUE(listed) << event->payload.dump();

  const std::string missing = addr + "/" + tag + ":never-pushed";
  auto absent = run("cmd:app_pull", Json{{"image", missing}});
  const std::string text = error_of(absent);
  // "pull " and ": " together are 7 characters. A text longer than the reference plus 7 therefore
  // carries a reason after the colon.
  EXPECT_TRUE(text.starts_with("pull " + missing + ": ") && text.size() > missing.size() + 7) << text;
  // A failed pull must not leave a marker, as that would record a use of an image that is not
  // there.
  EXPECT_FALSE(fs::exists(image_use_marker_path(tmp.path / "run", missing)));
}

// Adds a payload for the preflight command and helpers that take its reply apart, so that a test
// can compare one check at a time with the verdict, detail and fix it expects.
class AppsPreflight : public AppsRealEngine {
 protected:
  Json payload(std::uint16_t port, std::string proxy) const {
    Json p = Json::object();
    p["dataSubdir"] = "apps/x";
    p["hostPort"] = port;
    // With both minimums at 0 the memory check passes on any machine that reports its memory; a
    // test raises the one it is about.
    p["minFreeBytes"] = 0;
    p["minMemoryBytes"] = 0;
    p["proxyBaseUrl"] = std::move(proxy);
    return p;
  }
  // The check of that id from the reply.
  static Json check(const ModuleResult& r, const std::string& id) {
    // A failed command comes back as its error text and an unknown id as null, so a comparison
    // with an expected verdict fails and prints what happened instead.
    if (!r) return Json(error_of(r));
    for (const auto& c : (*r)["checks"])
      if (c["id"] == id) return c;
    return Json(nullptr);
  }
  // The reply carries an empty `fix` when there is nothing to advise, so it is part of the
  // comparison for "pass" and "unknown" as well.
  static Json verdict(const char* v, std::string detail, std::string fix = "") {
    return Json{{"verdict", v}, {"detail", std::move(detail)}, {"fix", std::move(fix)}};
  }
  static Json without_id(Json c) {
    // Erasing a key is valid on an object only; the text or null that `check` may return is passed
    // through as it is.
    if (c.is_object()) c.erase("id");
    return c;
  }
};

TEST_F(AppsPreflight, DockerPortMemoryAndProxyVerdicts) {
  Listener proxy;
  Listener busy;
  // The port of a listener that has just been closed: known to have been free, and now without
  // anyone answering on it.
  std::uint16_t silent = 0;
  {
    Listener gone;
    silent = gone.port;
  }
  const std::string at = fmt::format("127.0.0.1:{}", proxy.port);
  auto r = run("cmd:app_preflight", payload(busy.port, fmt::format("http://{}/v1", at)));
  ASSERT_TRUE(r) << error_of(r);
  std::vector<std::string> ids;
  for (const auto& c : (*r)["checks"]) ids.push_back(c["id"]);
  // These five come in a fixed order. A kernel check is added only when the payload asks for one.
  EXPECT_EQ(ids, (std::vector<std::string>{"docker", "disk", "port", "memory", "proxy"}));
  EXPECT_EQ(without_id(check(r, "docker")), verdict("pass", "the Docker daemon answers"));
  EXPECT_EQ(without_id(check(r, "port")),
            verdict("fail", fmt::format("port {} is already in use (Address already in use)", busy.port),
                    "Stop whatever holds that port on this node, or uninstall the application that took it."));
  // The detail holds this machine's memory figures, so only the verdict can be compared.
  EXPECT_EQ(check(r, "memory")["verdict"], "pass");
  EXPECT_EQ(without_id(check(r, "proxy")), verdict("pass", "the proxy answers at " + at));

  // Port 0 lets the kernel pick a port, so the probe succeeds whatever else is running on the
  // machine.
  Json free_port = payload(0, fmt::format("http://127.0.0.1:{}", silent));
  // No node has this much: 2^64 / 2^30 = 2^34 = 17179869184 GiB, the figure expected at the end of
  // the detail. The amount available varies, so the middle of the text is not compared.
  free_port["minMemoryBytes"] = UINT64_MAX;
  auto second = run("cmd:app_preflight", free_port);
  EXPECT_EQ(without_id(check(second, "port")), verdict("pass", "port 0 is free"));
  EXPECT_EQ(check(second, "memory")["verdict"], "fail");
  const std::string memory = check(second, "memory")["detail"];
  EXPECT_TRUE(memory.starts_with("only ") && memory.ends_with(" available, 17179869184.0 GiB needed")) << memory;
  EXPECT_EQ(check(second, "memory")["fix"], "Free memory on this node, or install on a node with more.");
  EXPECT_EQ(without_id(check(second, "proxy")),
            verdict("fail", fmt::format("the application would not reach the proxy at 127.0.0.1:{}", silent),
                    "Publish the proxy port on an address this node can reach, or the application will start and "
                    "serve nothing."));

  // Address forms: no scheme, https without a port, and the engine's host gateway
  // on an engine without a "bridge" network.
  struct Case {
    std::string url;
    Json expected;
  };
  // An address that cannot be parsed or resolved is "unknown" and not "fail", because the check
  // has then learned nothing about the proxy.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", verdict("unknown", "127.0.0.1:8080 is not an address this check can parse")},
      {"http://[::1]:80/", verdict("unknown", "http://[::1]:80/ is not an address this check can parse")},
      {"http://host.docker.internal:9000",
       verdict("unknown", "the address host.docker.internal resolves to on this node is unknown")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(without_id(check(run("cmd:app_preflight", payload(0, c.url)), "proxy")), c.expected);
  }
  // Whether something listens on 443 or 80 depends on the machine. The passing and the failing
  // text both end in the address, so comparing that end tests the default port in either case.
  auto https = check(run("cmd:app_preflight", payload(0, "https://127.0.0.1")), "proxy");
  EXPECT_TRUE(https["detail"].get<std::string>().ends_with(" at 127.0.0.1:443")) << https.dump();
  auto plain = check(run("cmd:app_preflight", payload(0, "http://localhost")), "proxy");
  EXPECT_TRUE(plain["detail"].get<std::string>().ends_with(" at localhost:80")) << plain.dump();
}

TEST_F(AppsPreflight, DiskFiguresOnAFixedTmpfs) {
  fs::create_directories(data_root);
  // A file system of fixed size makes the free space a known number. The manifest lies outside the
  // mount, so rewriting it below does not change the figures.
  ASSERT_EQ(::mount("tmpfs", data_root.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path p;
    // Runs when the test ends, also after a failed assertion, and before the fixture's members are
    // destroyed, so the temporary directory is not removed with the mount still in it. MNT_DETACH
    // detaches it even if something still holds it open.
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{data_root};
  struct statvfs sv{};
  ASSERT_EQ(::statvfs(data_root.c_str(), &sv), 0);
  // Widened before the multiplication, so that the product is computed in 64 bits. An empty 16 MiB
  // tmpfs gives 16 * 1048576 = 16777216.
  const std::uint64_t free = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
  ASSERT_EQ(free, 16u << 20);
  Json p = payload(0, "http://127.0.0.1:1");
  // Exactly as much as there is must pass, and one byte more, set below, must fail. Both amounts
  // are about 0.016 GiB and print as 0.0, so the details show the same figures while the verdicts
  // differ.
  p["minFreeBytes"] = free;
  EXPECT_EQ(without_id(check(run("cmd:app_preflight", p), "disk")),
            verdict("pass", fmt::format("0.0 GiB free on {}, 0.0 GiB needed", data_root.string())));
  p["minFreeBytes"] = free + 1;
  EXPECT_EQ(without_id(check(run("cmd:app_preflight", p), "disk")),
            verdict("fail", fmt::format("only 0.0 GiB free on {}, 0.0 GiB needed", data_root.string()),
                    "Free disk space on this node, or install on a node with more room."));

  // A manifest without a data root cannot be measured; one that cannot be read
  // fails the whole command although the engine answered.
  Manifest m;
  m.dataRoot = " ";
  ASSERT_TRUE(persist_node_manifest(m, manifest_path));
  EXPECT_EQ(without_id(check(run("cmd:app_preflight", p), "disk")),
            verdict("unknown", "this node's manifest declares no data root, so free space cannot be measured"));
  // An opening brace alone is not complete JSON. The temporary stream is closed at the end of this
  // statement, so the command that follows reads the broken file.
  std::ofstream(manifest_path) << "{";
  EXPECT_TRUE(error_of(run("cmd:app_preflight", p)).starts_with("cannot read manifest: "));
}

TEST_F(AppsPreflight, KernelLimitsAgainstThisNode) {
  std::ifstream in("/proc/sys/kernel/osrelease");
  std::string release;
  std::getline(in, release);
  // `stoul` stops at the first character that is no digit. "6.8.0-45" gives 6 here, and the part
  // after the first dot, "8.0-45", gives 8.
  const unsigned major = std::stoul(release);
  const unsigned minor = std::stoul(release.substr(release.find('.') + 1));
  // The reason is left out of the payload entirely when it is not given, rather than sent as an
  // empty text.
  auto kernel = [&](std::string from, std::optional<std::string> reason) {
    Json p = payload(0, "http://127.0.0.1:1");
    p["kernelIncompatibleFrom"] = std::move(from);
    if (reason) p["kernelIncompatibleReason"] = *reason;
    return run("cmd:app_preflight", p);
  };
  // The next major with minor 0 is above whatever kernel runs the test: on 6.8 it is 7.0.
  const std::string above = fmt::format("{}.0", major + 1);
  EXPECT_EQ(without_id(check(kernel(above, "it breaks"), "kernel")),
            verdict("pass", fmt::format("Linux {}.{} is below the {} this install refuses", major, minor, above)));
  // The limit is inclusive: a node running exactly the named version is refused. The reason is
  // placed after "and " in the detail, so it has to read as a clause.
  const std::string equal = fmt::format("{}.{}", major, minor);
  EXPECT_EQ(without_id(check(kernel(equal, "its driver crashes"), "kernel")),
            verdict("fail", fmt::format("this node runs Linux {}.{}, and its driver crashes", major, minor),
                    "Install this application on a node with an older kernel, or wait for a compatible image "
                    "upstream."));
  // "next" holds no version number, so there is nothing to compare and the verdict is "unknown".
  // The detail then shows the full release text instead of major and minor.
  EXPECT_EQ(without_id(check(kernel("next", "x"), "kernel")),
            verdict("unknown", fmt::format("cannot compare kernel {} with next", release)));
  // Without a reason the kernel check is left out, even though this version would be refused. The
  // reply still succeeds, with five checks rather than six.
  auto no_reason = kernel(equal, std::nullopt);
  ASSERT_TRUE(no_reason) << error_of(no_reason);
  EXPECT_EQ((*no_reason)["checks"].size(), 5u);
}

// Replaces the engine's address that SetUp put in the environment. Unlike an unreadable manifest,
// a missing socket does not fail the command: it turns into a failed docker check, and the proxy
// check becomes "unknown" because the host gateway can only be learned from the engine. Both
// details carry the same underlying error.
TEST_F(AppsPreflight, NoDockerSocket) {
  const std::string sock = (tmp.path / "none.sock").string();
  env.set("DOCKER_HOST", "unix://" + sock);
  auto r = run("cmd:app_preflight", payload(0, "http://host.docker.internal"));
  const std::string wire = "capability unavailable: docker socket unavailable: Socket not found: " + sock;
  EXPECT_EQ(without_id(check(r, "docker")),
            verdict("fail", "no Docker socket on this node: " + wire, "Install Docker on this node, or pick another one."));
  EXPECT_EQ(without_id(check(r, "proxy")),
            verdict("unknown", "the host gateway could not be resolved without Docker: " + wire));
}

}  // namespace
}  // namespace gpuz::modules::apps
