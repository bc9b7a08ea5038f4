/*
 * Exercises how a controller manifest becomes a proxy container plan and how that plan is carried
 * out by handing over from one container to the next. The planning tests check the derived port,
 * the create arguments and their fingerprint. The step tests share a fixture whose manifest, plan
 * and fake docker command are fed with state files, so each test decides which containers exist
 * and then checks both the result and the docker calls made. The last test drives the drain watch
 * that finishes a retired container, one pass at a time.
 */
#include "workloads/hostapp/proxy.hpp"

#include "base/clock.hpp"
#include "base/process.hpp"
#include "support/docker/fake_docker.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

namespace gpuz::workloads::proxycontainer {
namespace {

using test::FakeDocker;
using Calls = std::vector<std::vector<std::string>>;

// The manifest the tests vary. It always carries proxy settings, so a plan can be made from it,
// and it sets no network mode, environment or ports, which leaves those for each test to choose.
Manifest controller(const std::string& data_root) {
  Manifest m;
  m.image = "reg/app:2";
  m.mode = "controller";
  m.dataRoot = data_root;
  m.restartPolicy = "unless-stopped";
  m.proxy = ProxyContainer{};
  m.proxy->containerName = "px";
  m.proxy->listenPort = 9000;
  m.proxy->drainTimeoutSecs = 30;
  return m;
}

// On the host network the application is reached at its own port, so the published ones are
// ignored. On a bridge the published side of the mapping counts: GPUZ_PORT 7000 with "7000" mapped
// to 17000 gives 17000, with or without "/tcp" in the key.
TEST(ProxyPlan, ApplicationPort) {
  struct Case {
    std::string network;
    std::map<std::string, std::string> env;
    std::map<std::string, std::uint16_t> ports;
    std::uint16_t port;
  };
  // The third row shows that a bridge picks the mapping of port 8080, not the first in the map. In
  // the fifth, GPUZ_PORT "x" is no number, so GPUZ_PUBLIC_PORT decides and the mapping of port 80
  // plays no part. When that is unreadable too, the answer is 8080.
  const Case cases[] = {
      {"host", {}, {{"8080/tcp", 18080}}, 8080},
      {"host", {{"GPUZ_PORT", "7000"}}, {{"7000/tcp", 17000}}, 7000},
      {"bridge", {}, {{"80/tcp", 1080}, {"8080/tcp", 18080}}, 18080},
      {"bridge", {{"GPUZ_PORT", "7000"}}, {{"7000", 17000}}, 17000},
      {"bridge", {{"GPUZ_PORT", "x"}, {"GPUZ_PUBLIC_PORT", "9443"}}, {{"80/tcp", 1080}}, 9443},
      {"bridge", {{"GPUZ_PUBLIC_PORT", "nope"}}, {}, 8080},
  };
  for (const auto& c : cases) {
    Manifest m = controller("/data");
    m.networkMode = c.network;
    m.env = c.env;
    m.ports = c.ports;
    EXPECT_EQ(proxy_application_port(m), c.port) << c.network;
  }
}

// The trailing slash of the data root must not show up doubled in the volume argument. The proxy's
// own variables and the derived ones come out as one list sorted by name, which keeps the
// arguments, and with them the fingerprint, the same for the same settings.
TEST(ProxyPlan, ArgumentsAndSpec) {
  Manifest m = controller("/data/");
  m.proxy->env = {{"GPUZ_CONTROLLER_URLS", "http://127.0.0.1:1"}, {"EXTRA", "1"}};
  auto plan = plan_proxy_container(m);
  ASSERT_TRUE(plan);
  const std::vector<std::string> args = {"--network", "host", "--restart", "unless-stopped", "--stop-timeout", "30",
                                         "-v", "/data/proxy:/var/lib/gpuz-proxy",
                                         "-e", "EXTRA=1",
                                         "-e", "GPUZ_CONTROLLER_URLS=http://127.0.0.1:1",
                                         "-e", "GPUZ_LISTEN_ADDR=0.0.0.0:9000",
                                         "-e", "GPUZ_READY_FILE=/run/gpuz-proxy/ready",
                                         "-e", "GPUZ_ROLE=proxy",
                                         "-e", "GPUZ_STATE_DIR=/var/lib/gpuz-proxy",
                                         "reg/app:2"};
  // The label stands apart from the other arguments because it holds their fingerprint and so
  // cannot be part of what is hashed.
  std::vector<std::string> expected = {"--label", "io.duvevodive.proxy-spec=" + plan->spec};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(plan->create_args, expected);
  EXPECT_EQ(plan->name, "px");
  EXPECT_EQ(plan->drain_timeout, std::chrono::seconds(30));

  // The fingerprint the proxy carries in its label is the SHA-256 of the
  // arguments joined by the unit separator, as the standard tool computes it.
  std::string joined;
  // The separator goes between arguments, not after the last one: two arguments a and b are joined
  // with a single 0x1f byte.
  for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? "\x1f" : "") + args[i];
  CommandSpec sha;
  sha.argv = {"sha256sum"};
  sha.stdin_data = joined;
  auto out = run_command_blocking(sha);
  ASSERT_TRUE(out);
  // sha256sum prints 64 hex digits followed by a file name column, so only the first 64 characters
  // are compared.
  EXPECT_EQ(plan->spec, out->out.substr(0, 64));

  // Any change of the proxy's settings changes its fingerprint.
  m.proxy->env["EXTRA"] = "2";
  EXPECT_NE(plan_proxy_container(m)->spec, plan->spec);
  m.proxy.reset();
  EXPECT_FALSE(plan_proxy_container(m));
}

// A docker stand-in for the proxy step: "inspect -f" of a name answers from the
// file "$d/state-{name}" (absent: no such container), and the handler's extra
// cases come first.
std::string proxy_handler(const std::string& extra) {
  // The step calls "inspect -f FORMAT NAME", which makes the name $4. This case exits in both
  // outcomes, so the extra text, appended after it, can shape the other subcommands but not the
  // answer to an inspection.
  return R"(case "$1" in
  inspect) f="$d/state-$4"; [ -f "$f" ] || { echo "Error: No such object: $4" >&2; exit 1; }; cat "$f"; exit 0 ;;
esac
)" + extra;
}

// Members are initialised in the order they are declared: the manifest needs the temporary
// folder's path and the plan needs the manifest, so these three must keep their order.
class ProxyStep : public ::testing::Test {
 protected:
  // The text has the form "status|spec", as the inspect format yields it. The temporary stream
  // closes at the end of the statement, so the next docker call reads the whole file.
  void state(const std::string& name, const std::string& text) { std::ofstream(docker.dir() / ("state-" + name)) << text; }
  test::TempDir tmp;
  Manifest m = controller((tmp.path / "data").string());
  ProxyPlan plan = *plan_proxy_container(m);
  FakeDocker docker{proxy_handler("")};
  ProxyTiming timing{std::chrono::seconds(1), std::chrono::milliseconds(50)};
};

TEST_F(ProxyStep, UpToDateIsLeftAlone) {
  // The newline at the end must be trimmed before the spec is compared, or an unchanged proxy
  // would be replaced.
  state("px", "running|" + plan.spec + "\n");
  auto r = apply_proxy_step(docker.cli(), m, plan, timing);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->member.dump(), R"({"container":"px","handover":false,"note":"up to date"})");
  EXPECT_FALSE(r->draining);
  EXPECT_TRUE(docker.calls_of({"create"}).empty());
  // The first inspection is of px-next: a candidate left by an earlier step is looked for before
  // the serving container is judged.
  EXPECT_EQ(docker.calls_of({"inspect"})[0],
            (std::vector<std::string>{"inspect", "-f",
                                      "{{.State.Status}}|{{index .Config.Labels \"io.duvevodive.proxy-spec\"}}",
                                      "px-next"}));
}

// The old spec in the label forces a replacement. The handler's start case writes the state file
// of the container it is given, so the candidate reads as running only once it has been started.
TEST_F(ProxyStep, HandoverRetiresTheServingGeneration) {
  state("px", "running|oldspec");
  docker.set_handler(proxy_handler(R"(
case "$1" in
  start) echo "running|x" > "$d/state-$2" ;;
esac)"));
  const auto before = epoch_millis_now();
  auto r = apply_proxy_step(docker.cli(), m, plan, timing);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->draining);
  const std::string draining = *r->draining;
  ASSERT_EQ(draining.rfind("px-draining-", 0), 0u);
  // "px-draining-" is 12 characters long; what follows is the time of retirement in epoch
  // milliseconds, from which a later step can tell the age of the container.
  const auto stamp = std::stoull(draining.substr(12));
  EXPECT_GE(stamp, before);
  EXPECT_EQ(r->member.dump(), fmt::format(R"({{"container":"px","handover":true,"draining":"{}"}})", draining));
  std::vector<std::string> create = {"create", "--name", "px-next"};
  create.insert(create.end(), plan.create_args.begin(), plan.create_args.end());
  EXPECT_EQ(docker.calls_of({"create"}), Calls{create});
  // Taken out of service before the candidate takes the name.
  Calls tail;
  // Only the calls that touch the handover itself are kept, because their order matters: the
  // restart policy goes first so that the old container's exit is final, and the first rename
  // frees the name px, which two containers cannot hold at once.
  for (const auto& c : docker.calls()) {
    if (c[0] == "update" || c[0] == "rename" || c[0] == "kill") tail.push_back(c);
  }
  EXPECT_EQ(tail, (Calls{{"update", "--restart=no", "px"},
                         {"rename", "px", draining},
                         {"kill", "--signal=SIGTERM", draining},
                         {"rename", "px-next", "px"}}));
  EXPECT_EQ(docker.calls_of({"exec"}),
            (Calls{{"exec", "px-next", "test", "-f", "/run/gpuz-proxy/ready"}}));
  // The step creates the state folder below the data root, open to its owner alone.
  EXPECT_EQ(std::filesystem::status(tmp.path / "data" / "proxy").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// Each case breaks the candidate in another way. The flag "serving" decides whether an old proxy
// exists to fall back on, and "kept" whether the failed candidate could be renamed for later
// inspection; both change the wording of the error.
TEST_F(ProxyStep, CandidateFailures) {
  struct Case {
    const char* name;
    std::string extra;
    bool serving;
    std::string reason;
    bool kept;
  };
  // The text of a refused start is trimmed before it enters the message. In the last case the
  // rename fails, so the candidate is removed instead of kept.
  const Case cases[] = {
      {"never ready", R"(case "$1" in start) echo "running|x" > "$d/state-$2" ;; exec) exit 1 ;; esac)", false,
       "the new proxy did not serve within 1s (it must load and acknowledge the current snapshot first)", true},
      {"exits at once", R"(case "$1" in start) echo "exited|x" > "$d/state-$2" ;; esac)", false,
       "the new proxy exited (status: exited)", true},
      {"start refused", R"(case "$1" in start) echo ' no such image ' >&2; exit 1 ;; esac)", true,
       "docker start failed: no such image", true},
      {"cannot be kept", R"(case "$1" in start) echo "dead|" > "$d/state-$2" ;; rename) exit 1 ;; esac)", true,
       "the new proxy exited (status: dead)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker d(proxy_handler(c.extra + "\ncase \"$1\" in logs) echo 'proxy: cannot load snapshot' ;; esac"));
    // Without this file the inspection of px fails with "No such object", which the step must read
    // as no proxy serving.
    if (c.serving) std::ofstream(d.dir() / "state-px") << "running|oldspec";
    auto r = apply_proxy_step(d.cli(), m, plan, timing);
    ASSERT_FALSE(r);
    const std::string note = c.serving ? "the running proxy px keeps serving" : "no proxy serves inference";
    const std::string kept = c.kept ? " \u2014 kept, stopped, as px-failed (docker logs px-failed)" : "";
    EXPECT_EQ(r.error(), "proxy handover failed: " + c.reason + "; " + note + kept +
                             "\n--- last lines of the new proxy ---\nproxy: cannot load snapshot");
    // The serving generation is untouched.
    EXPECT_TRUE(d.calls_of({"rename", "px"}).empty());
    EXPECT_TRUE(d.calls_of({"kill"}).empty());
    EXPECT_EQ(d.calls_of({"stop", "px-next"}).size(), 1u);
    // A candidate that was renamed to px-failed must not be removed; one that could not be renamed
    // must be, or px-next would stay taken.
    EXPECT_EQ(d.calls_of({"rm", "-f", "px-next"}).size(), c.kept ? 0u : 1u);
  }
}

// The drain timeout is 30 seconds. Running for 5 seconds is left alone, 60 seconds is killed and
// removed, and an exited one is removed without a kill. A stamp in the future counts as not yet
// due. Suffixes that are no number or overflow, and names without the prefix, are not touched.
TEST_F(ProxyStep, LeftoverGenerations) {
  const auto now = epoch_millis_now();
  const std::string fresh = fmt::format("px-draining-{}", now - 5'000);
  const std::string old = fmt::format("px-draining-+{}", now - 60'000);
  const std::string stopped = fmt::format("px-draining-{}", now);
  const std::string future = fmt::format("px-draining-{}", now + 100'000);
  docker.set_handler(proxy_handler(fmt::format(R"(
case "$1" in
  ps) printf '%s\n' '{}|running' '{}|running' '{}|exited' '{}|running' 'px-draining-12ab|exited' \
        'px-draining-999999999999999999999999999999999999999999|exited' 'other|exited' ;;
esac)",
                                               fresh, old, stopped, future)));
  state("px", "running|" + plan.spec);
  state("px-next", "created|" + plan.spec);
  auto r = apply_proxy_step(docker.cli(), m, plan, timing);
  ASSERT_TRUE(r) << r.error();
  // The cleanup runs before the decision about px, so leftovers go even when the proxy is up to
  // date.
  EXPECT_EQ(docker.calls()[0], (std::vector<std::string>{"ps", "-a", "--filter", "name=^px-draining-", "--format",
                                                         "{{.Names}}|{{.State}}"}));
  EXPECT_EQ(docker.calls_of({"kill"}), (Calls{{"kill", old}}));
  EXPECT_EQ(docker.calls_of({"rm"}), (Calls{{"rm", "-f", old}, {"rm", "-f", stopped}, {"rm", "-f", "px-next"}}));
}

// A pass takes the time drained so far and the limit, and returns true once there is nothing left
// to watch.
TEST(ProxyDrain, WatchPasses) {
  FakeDocker docker(proxy_handler(""));
  auto cli = docker.cli();
  const auto secs = [](int s) { return std::chrono::seconds(s); };
  // Gone: the watch ends without a call but the inspection.
  EXPECT_TRUE(drain_watch_pass(cli, "px-draining-1", secs(0), secs(10)));
  std::ofstream(docker.dir() / "state-px-draining-1") << "running|s";
  EXPECT_FALSE(drain_watch_pass(cli, "px-draining-1", secs(5), secs(10)));
  EXPECT_TRUE(docker.calls_of({"kill"}).empty());
  // Reaching the limit exactly is enough for the kill. The pass still returns false, because the
  // container must be seen to have exited and be removed by a later one.
  EXPECT_FALSE(drain_watch_pass(cli, "px-draining-1", secs(10), secs(10)));
  EXPECT_EQ(docker.calls_of({"kill"}), (Calls{{"kill", "px-draining-1"}}));
  std::ofstream(docker.dir() / "state-px-draining-1") << "exited|s";
  EXPECT_TRUE(drain_watch_pass(cli, "px-draining-1", secs(11), secs(10)));
  EXPECT_EQ(docker.calls_of({"rm"}), (Calls{{"rm", "-f", "px-draining-1"}}));
}

}  // namespace
}  // namespace gpuz::workloads::proxycontainer
