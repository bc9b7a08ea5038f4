#include "workloads/hostapp/apply.hpp"

#include "support/docker/fake_docker.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace gpuz::workloads::appcontainer {
namespace {

namespace fs = std::filesystem;
using test::FakeDocker;
using Calls = std::vector<std::vector<std::string>>;

TEST(ApplyCreateArguments, InThePartsOrder) {
  Manifest m;
  m.image = "reg/app:3";
  m.containerName = "app";
  m.networkMode = "bridge";
  m.restartPolicy = "always";
  m.gpus = std::vector<std::uint32_t>{0, 1};
  m.dataRoot = "/data";
  // The first field is the host path, the third the path in the container, the last read-only. A
  // missing or blank container path falls back to the host path: /mnt/c with "  " becomes
  // /mnt/c:/mnt/c.
  m.cacheDisks = {CacheDisk{"/mnt/a", std::nullopt, std::nullopt, std::nullopt, true},
                  CacheDisk{"/mnt/b", std::nullopt, std::string("/models"), std::nullopt, false},
                  CacheDisk{"/mnt/c", std::nullopt, std::string("  "), std::nullopt, false}};
  // Variables and ports come out in key order, not as written here: A before B, and "443/tcp"
  // before "8080/tcp" since the keys compare as text. The value "1=x" keeps its own equals sign.
  m.env = {{"B", "2"}, {"A", "1=x"}};
  m.ports = {{"8080/tcp", 18080}, {"443/tcp", 8443}};
  // TOKEN is passed by name alone, with its value in secret_env for the environment of the docker
  // process. DOCKER_AUTH takes the other way: name and value in the arguments, and no entry in
  // secret_env.
  const std::map<std::string, std::string> secrets = {{"TOKEN", "s3cret"}, {"DOCKER_AUTH", "d"}};
  const auto c = build_create_command(m, "/run/gpu-zorvane", secrets);
  EXPECT_EQ(c.args, (std::vector<std::string>{
                        "create", "--name", "app", "--restart", "always", "--network", "bridge", "--gpus", "device=0,1",
                        "-v", "/var/run/docker.sock:/var/run/docker.sock", "-v", "/run/gpu-zorvane:/run/gpu-zorvane",
                        "-v", "/data:/data", "-v", "/mnt/a:/mnt/a:ro", "-v", "/mnt/b:/models", "-v", "/mnt/c:/mnt/c",
                        "-e", "A=1=x", "-e", "B=2", "-e", "DOCKER_AUTH=d", "-e", "TOKEN", "-p", "8443:443/tcp", "-p",
                        "18080:8080/tcp", "reg/app:3"}));
  EXPECT_EQ(c.secret_env, (std::map<std::string, std::string>{{"TOKEN", "s3cret"}}));

  // Gpus holds either a word or a list of ids. "none" and an empty list both mean no --gpus
  // option.
  struct GpuCase {
    Gpus gpus;
    std::vector<std::string> args;
  };
  const GpuCase gpu_cases[] = {
      {std::string("none"), {}},
      {std::string("all"), {"--gpus", "all"}},
      {std::vector<std::uint32_t>{}, {}},
      {std::vector<std::uint32_t>{3}, {"--gpus", "device=3"}},
  };
  for (const auto& g : gpu_cases) {
    Manifest h = m;
    h.gpus = g.gpus;
    h.networkMode = "host";
    // Restart policy "no" produces no --restart option, hence its absence from the expected head.
    h.restartPolicy = "no";
    const auto args = build_create_command(h, "/r", {}).args;
    std::vector<std::string> head = {"create", "--name", "app", "--network", "host"};
    head.insert(head.end(), g.args.begin(), g.args.end());
    // Closing the head with the first "-v" proves that nothing stands between the network and the
    // mounts. Without it, an unwanted --gpus would go unnoticed in the cases that expect none.
    head.push_back("-v");
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + static_cast<long>(head.size())), head);
    // Host networking publishes no ports.
    EXPECT_EQ(std::count(args.begin(), args.end(), "-p"), 0);
  }
}

// The note begins with a newline so that it can be appended to an error as it is, and is empty
// when no line matches. Spaces and the carriage return are trimmed off.
TEST(ApplyFatalLine, FirstMatchTrimmed) {
  EXPECT_EQ(fatal_line_note("a\r\n  [controller] FATAL: no key \r\n[controller] FATAL: second\n"),
            "\n[controller] FATAL: no key");
  EXPECT_EQ(fatal_line_note("nothing\nhere"), "");
}

// A docker stand-in that keeps container records as files ("$d/c-{name}"), so
// renames, removals, starts and stops act as on an engine.
const char* kStatefulDocker = R"SH(
rec() { echo "[{\"State\":{\"Status\":\"$2\",\"Running\":$3},\"Config\":{\"Image\":\"$4\"}}]" > "$d/c-$1"; }
img() { sed 's/.*"Image":"\([^"]*\)".*/\1/' "$d/c-$1"; }
[ -f "$d/extra" ] && source "$d/extra"
case "$1" in
  image) exit 0 ;;
  inspect) [ -f "$d/c-$2" ] || { echo '[]'; echo "Error: No such object: $2" >&2; exit 1; }; cat "$d/c-$2" ;;
  rename) [ -f "$d/c-$2" ] || exit 1; mv "$d/c-$2" "$d/c-$3" ;;
  rm) rm -f "$d/c-$3" ;;
  create) rec "$3" created false "${@: -1}" ;;
  start) [ -f "$d/c-$2" ] || exit 1; rec "$2" running true "$(img "$2")" ;;
  stop) [ -f "$d/c-$2" ] && rec "$2" exited false "$(img "$2")" ;;
  logs) echo "booting"; echo "[controller] FATAL: cannot open the database " >&2 ;;
esac
)SH";

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    m.image = "img:2";
    m.containerName = "app";
    m.mode = "worker";
    m.networkMode = "host";
    m.gpus = std::string("none");
    // The directory is not created here, so a test can check that the apply creates it.
    m.dataRoot = (tmp.path / "data").string();
    options.cli = docker.cli();
  }
  void container(const std::string& name, const std::string& status, bool running, const std::string& image) {
    std::ofstream(docker.dir() / ("c-" + name))
        << fmt::format(R"([{{"State":{{"Status":"{}","Running":{}}},"Config":{{"Image":"{}"}}}}])", status,
                       running ? "true" : "false", image);
  }
  bool has(const std::string& name) const { return fs::exists(docker.dir() / ("c-" + name)); }
  // Reads the record through the product's own inspection parser and joins image and state, such
  // as "img:1 running", so one comparison covers both.
  std::string image_of(const std::string& name) const {
    auto c = parse_container_inspection(test::slurp(docker.dir() / ("c-" + name)));
    return c.image.value_or("") + (c.running ? " running" : " stopped");
  }
  // Runs an apply whose probe gives a fixed verdict. The first field of HealthVerdict is true for
  // a failure, so {false, "ok"} passes the gate.
  Result<ApplyOutcome, std::string> apply(HealthVerdict verdict, ApplyMode mode = ApplyMode::Apply) {
    HealthProbe probe = [verdict](const Manifest&, const std::string&) { return verdict; };
    return apply_app_container(m, tmp.path / "run", mode, probe, options);
  }
  test::TempDir tmp;
  FakeDocker docker{kStatefulDocker};
  Manifest m;
  ApplyOptions options;
};

TEST_F(Apply, ReplacesThePreviousContainer) {
  container("app", "running", true, "img:1");
  // A failed container kept by an earlier apply; a successful one must clear it away.
  container("app-failed", "exited", false, "img:0");
  auto r = apply({false, "HTTP 200 on 127.0.0.1:8001/health"});
  ASSERT_TRUE(r) << r.error();
  // No GPUZ_PGDATA is set, so the database path is the built-in one. It lies outside the data
  // root, and the snapshot is reported as skipped while the apply still succeeds.
  EXPECT_EQ(r->result.dump(),
            R"({"ok":true,"note":"HTTP 200 on 127.0.0.1:8001/health","container":{"exists":true,"running":true,)"
            R"("status":"running","health":null,"image":"img:2"},"database":{"skipped":"the embedded database )"
            R"(/var/lib/gpu-zorvane/pgdata is not under the bind-mounted data root )" +
                m.dataRoot + R"(: the host cannot copy it"},"proxy":null})");
  EXPECT_EQ(image_of("app"), "img:2 running");
  EXPECT_FALSE(has("app-old"));
  EXPECT_FALSE(has("app-failed"));
  EXPECT_TRUE(fs::is_directory(m.dataRoot));
  // Host networking: the previous container stopped before the new one started.
  const auto calls = docker.calls();
  // Gives the position of a call in the log, or the log's length when it is absent, so a missing
  // stop fails the comparison. The stop names app-old because the rename comes first.
  const auto at = [&](const std::vector<std::string>& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(at({"stop", "app-old"}), at({"start", "app"}));
}

TEST_F(Apply, UnchangedImageIsRecreatedWithoutDatabaseQuestion) {
  container("app", "running", true, "img:2");
  auto r = apply({false, "ok"});
  ASSERT_TRUE(r) << r.error();
  // The image is the one already running, so no new release meets the database, and the field
  // stays null: neither a snapshot nor a reason for skipping one.
  EXPECT_TRUE(r->result["database"].is_null());
  EXPECT_EQ(docker.calls_of({"create"}).size(), 1u);
  // No "-old" was left by an earlier apply: only the replaced release is removed.
  EXPECT_EQ(docker.calls_of({"rm", "-f", "app-old"}).size(), 1u);
}

TEST_F(Apply, FailedHealthGateKeepsTheFailedOneAndPutsThePreviousBack) {
  container("app", "running", true, "img:1");
  auto r = apply({true, "container exited (status: exited)"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "new container failed health check: container exited (status: exited)\n"
            "[controller] FATAL: cannot open the database\n"
            "the failed container is kept, stopped, as app-failed \u2014 full log: docker logs app-failed (replaced by "
            "the next apply, removed by gpuz uninstall --purge)\n"
            "--- last lines of the container ---\nbooting\n[controller] FATAL: cannot open the database");
  // With host networking the previous container was stopped to free its ports, so it has to be
  // started again as well as renamed.
  EXPECT_EQ(image_of("app"), "img:1 running");
  EXPECT_EQ(image_of("app-failed"), "img:2 stopped");
  EXPECT_FALSE(has("app-old"));
}

// Manifest mistakes must be found before docker is touched, so the running release is not
// disturbed. A leading '-' is refused because docker would take the value as an option.
TEST_F(Apply, FailuresBeforeAnyRename) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    std::string error;
  };
  const std::string missing = (tmp.path / "not-mounted").string();
  const Case cases[] = {
      {"cache disk not mounted",
       [&](Manifest& x) { x.cacheDisks = {CacheDisk{missing}}; },
       "cache disk path does not exist: " + missing + " (is the disk mounted?)"},
      {"blank image", [](Manifest& x) { x.image = " "; }, "manifest has no app container image"},
      {"invalid manifest", [](Manifest& x) { x.containerName = ""; }, "manifest.containerName is empty"},
      {"image read as a docker option", [](Manifest& x) { x.image = "--help"; },
       "manifest image must not begin with '-'"},
      {"container name read as a docker option", [](Manifest& x) { x.containerName = "-f"; },
       "manifest containerName must not begin with '-'"},
      {"data root under a system tree", [](Manifest& x) { x.dataRoot = "/proc/self"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    container("app", "running", true, "img:1");
    Manifest saved = m;
    // The cases change the fixture's own manifest, since apply reads m; it is put back right after
    // the call, before an assertion can leave the test.
    c.change(m);
    auto r = apply({false, "ok"});
    m = saved;
    ASSERT_FALSE(r);
    // An empty expected error stands for a check of the beginning only: the message must start
    // with the quoted /proc/ path.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_EQ(r.error().rfind("\"/proc/", 0), 0u) << r.error();
    }
    // Not even an inspect is allowed. The log adds up over the cases, so a call in one would fail
    // the later ones too.
    EXPECT_TRUE(docker.calls().empty());
    EXPECT_EQ(image_of("app"), "img:1 running");
  }
}

TEST_F(Apply, ImagePulledWhenAbsent) {
  std::ofstream(docker.dir() / "extra") << R"(case "$1" in image) exit 1 ;; pull) echo ' denied ' >&2; exit 1 ;; esac)";
  auto r = apply({false, "ok"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "docker pull failed: denied");
  EXPECT_EQ(docker.calls_of({"pull", "img:2"}).size(), 1u);
}

TEST_F(Apply, SecretsStayOutOfEveryArgv) {
  // The spaces and newline around the value are not part of the secret; the comparison with "seen"
  // below expects them gone, the one newline there being echo's.
  std::ofstream(tmp.path / "token") << "  tok-value-123\n";
  m.secretsRef = {{"GPUZ_TOKEN_FILE_SECRET", (tmp.path / "token").string()},
                  {"GPUZ_CLAIM_CODE", (tmp.path / "no-claim").string()}};
  // The stand-in records what its create process sees in its environment.
  std::ofstream(docker.dir() / "extra") << R"([ "$1" = create ] && echo "$GPUZ_TOKEN_FILE_SECRET" > "$d/seen")";
  auto r = apply({false, "ok"});
  ASSERT_TRUE(r) << r.error();
  // The whole record of docker calls is searched, not just the create.
  EXPECT_EQ(docker.record().find("tok-value-123"), std::string::npos);
  EXPECT_EQ(test::slurp(docker.dir() / "seen"), "tok-value-123\n");
  const auto create = docker.calls_of({"create"}).at(0);
  EXPECT_NE(std::find(create.begin(), create.end(), "GPUZ_TOKEN_FILE_SECRET"), create.end());
  // The claim code whose file does not exist is left out.
  EXPECT_EQ(docker.record().find("GPUZ_CLAIM_CODE"), std::string::npos);
}

TEST_F(Apply, UnreadableSecretPutsThePreviousBack) {
  container("app", "running", true, "img:1");
  // A missing file is an error for this secret, unlike the claim code in the test above, which is
  // left out.
  m.secretsRef = {{"API_KEY", (tmp.path / "missing-key").string()}};
  auto r = apply({false, "ok"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot read secret files: " + (tmp.path / "missing-key").string() + ": No such file or directory");
  EXPECT_EQ(image_of("app"), "img:1 running");
  // The secrets are read before the create, so there is no new container to clean up.
  EXPECT_TRUE(docker.calls_of({"create"}).empty());
}

TEST_F(Apply, RenameFailureStopsBeforeAnyChange) {
  container("app", "running", true, "img:1");
  std::ofstream(docker.dir() / "extra") << R"([ "$1" = rename ] && { echo ' conflict ' >&2; exit 1; })";
  auto r = apply({false, "ok"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "docker rename failed: conflict");
  EXPECT_TRUE(docker.calls_of({"create"}).empty());
}

TEST_F(Apply, PreviousLeftAsideByAnInterruptedApplyComesBack) {
  // The state an apply leaves when it ends right after its rename: nothing is called "app", and
  // app-old is the sole copy of the release.
  container("app-old", "running", true, "img:1");
  // The new release cannot be created, so the user is left with a running app only if app-old was
  // recognised as the previous release.
  std::ofstream(docker.dir() / "extra") << R"([ "$1" = create ] && { echo ' no space ' >&2; exit 1; })";
  auto r = apply({false, "ok"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "docker create failed: no space");
  // Back under its name, not removed as a leftover.
  EXPECT_EQ(image_of("app"), "img:1 running");
  EXPECT_FALSE(has("app-old"));
}

// An apply killed after each of its docker steps, then applied again: whatever
// stood under the name had not passed the health gate, so the previous release
// comes back, is snapshotted as the previous release, and serves when the new
// release fails again. Before, the unchecked container was taken for the previous
// release and the real one removed.
TEST_F(Apply, AnApplyInterruptedAtAnyStepLeavesThePreviousReleaseToComeBack) {
  struct Case {
    // The step that had finished, used as the trace label; left then writes the container records
    // which that step leaves behind.
    const char* killed_after;
    std::function<void()> left;
    const char* unchecked_kept;  // the unchecked one kept as app-failed, or "" when removed
  };
  const Case cases[] = {
      {"rename", [this] { container("app-old", "running", true, "img:1"); }, ""},
      {"create",
       [this] {
         container("app-old", "running", true, "img:1");
         container("app", "created", false, "img:2");
       },
       ""},
      {"stop of the previous release",
       [this] {
         container("app-old", "exited", false, "img:1");
         container("app", "created", false, "img:2");
       },
       ""},
      {"start of the new release",
       [this] {
         // The one case in which the unchecked container had been running. It is kept, stopped, as
         // app-failed, while one that was merely created is removed.
         container("app-old", "exited", false, "img:1");
         container("app", "running", true, "img:2");
       },
       "img:2 stopped"},
  };
  // Paths are collected first and removed afterwards, so the directory does not change while it is
  // being iterated.
  auto no_containers = [this] {
    std::vector<fs::path> records;
    for (const auto& e : fs::directory_iterator(docker.dir())) {
      if (e.path().filename().string().starts_with("c-")) records.push_back(e.path());
    }
    for (const auto& r : records) fs::remove(r);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.killed_after);
    no_containers();
    const auto pg = fs::path(m.dataRoot) / "pg";
    // A snapshot from the previous case would satisfy the check below even if this apply had taken
    // none.
    fs::remove_all(pg.string() + ".pre-update");
    fs::create_directories(pg);
    std::ofstream(pg / "PG_VERSION") << "16";
    // Puts the database under the data root, where the host can copy it; otherwise the snapshot
    // would be skipped.
    m.env["GPUZ_PGDATA"] = pg.string();
    c.left();

    // The new release fails its gate again; the previous one passes it.
    HealthProbe new_release_fails = [this](const Manifest&, const std::string& probed) {
      return image_of(probed).starts_with("img:2") ? HealthVerdict{true, "container exited (status: exited)"}
                                                      : HealthVerdict{false, "HTTP 200"};
    };
    auto failed =
        apply_app_container(m, tmp.path / "run", ApplyMode::UpdateWithSnapshot, new_release_fails, options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(image_of("app"), "img:1 running") << failed.error();
    EXPECT_FALSE(has("app-old"));
    EXPECT_EQ(image_of("app-failed"), "img:2 stopped");
    // The snapshot of the previous release's database was taken before the release started.
    EXPECT_EQ(test::slurp(pg.string() + ".pre-update/PG_VERSION"), "16");

    // Applied once more and healthy: the new release replaces the previous one.
    fs::remove_all(pg.string() + ".pre-update");
    no_containers();
    // The same interrupted state is written again, because the failed apply above has already
    // repaired the first one.
    c.left();
    auto ok = apply({false, "ok"});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(image_of("app"), "img:2 running");
    EXPECT_FALSE(has("app-old"));
    if (*c.unchecked_kept != '\0') {
      EXPECT_EQ(image_of("app-failed"), c.unchecked_kept);
    } else {
      EXPECT_FALSE(has("app-failed"));
    }
  }
}

TEST_F(Apply, SnapshotTakenBeforeTheNewReleaseStarts) {
  const auto pg = fs::path(m.dataRoot) / "pg";
  fs::create_directories(pg);
  std::ofstream(pg / "PG_VERSION") << "16";
  m.env["GPUZ_PGDATA"] = pg.string();
  container("app", "running", true, "img:1");
  auto r = apply({false, "ok"});
  ASSERT_TRUE(r) << r.error();
  // The copy lies beside the database directory, under its name with .pre-update added.
  EXPECT_EQ(r->result["database"].dump(), R"({"snapshot":")" + pg.string() + R"(.pre-update"})");
  EXPECT_EQ(test::slurp(pg.string() + ".pre-update/PG_VERSION"), "16");

  // A snapshot that cannot be taken refuses the update and leaves the previous release.
  fs::remove_all(pg.string() + ".pre-update");
  // The first apply left img:2 running. The record is set back to img:1 because an unchanged image
  // raises no database question, and then nothing would be refused.
  container("app", "running", true, "img:1");
  // A cp command that does not exist makes the copy fail before it starts.
  options.cp = (tmp.path / "no-such-cp").string();
  auto refused = apply({false, "ok"}, ApplyMode::UpdateWithSnapshot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("update refused: the database could not be snapshotted before the new release: "
                                  "cannot run cp: ",
                                  0),
            0u)
      << refused.error();
  EXPECT_EQ(image_of("app"), "img:1 running");

  // An update that adds no migration skips the copy.
  auto skipped = apply({false, "ok"}, ApplyMode::UpdateNoSnapshot);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->result["database"].dump(), R"({"skipped":"the release adds no migration to this database"})");
}

// Two applies on the same run directory must take turns: if they overlapped, both would rename and
// remove the same containers.
TEST_F(Apply, AppliesAreSerialised) {
  std::atomic<int> inside{0}, most{0};
  HealthProbe probe = [&](const Manifest&, const std::string&) {
    // inside counts the probes running now, and most keeps the highest count seen: 2 if the
    // applies overlap, 1 if one waits for the other.
    most = std::max(most.load(), ++inside);
    // Holds the first apply in its health gate long enough for the second thread to reach it if
    // nothing kept it out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --inside;
    return HealthVerdict{false, "ok"};
  };
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (apply_app_container(m, tmp.path / "run", ApplyMode::Apply, probe, options)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // The later apply waits and then succeeds; it is not turned away because another was running.
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(most.load(), 1);
  // The lock file stays in place after both applies have ended, so its presence does not mean that
  // an apply is running.
  EXPECT_TRUE(fs::exists(apply_lock_path(tmp.path / "run")));
}

}  // namespace
}  // namespace gpuz::workloads::appcontainer
