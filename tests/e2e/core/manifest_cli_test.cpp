// "install-manifest" and "apply" driven through the built executable.
#include "base/files.hpp"
#include "base/json_record.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <sys/stat.h>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

// Runs the built executable with `args` and gives back its exit code, output and error text.
// `args` is taken by value, so putting the executable's path in front changes only this copy.
// GPUZ_MANIFEST_PATH points the run at the test's own manifest.
test::ProcessResult worker(const fs::path& manifest, std::vector<std::string> args) {
  args.insert(args.begin(), test::worker_bin());
  test::ProcessOptions opts;
  opts.env["GPUZ_MANIFEST_PATH"] = manifest.string();
  opts.env["GPUZ_LOG"] = "info";
  return test::run_process(args, opts);
}

}  // namespace

// Three stages share one manifest path: an install where none exists, an install over an
// operator's file, then two malformed command lines. Each stage starts from what the one before
// left on disk.
TEST(InstallManifestCli, MergesPrintsOneReportLineAndWritesAnOwnerOnlyFile) {
  test::TempDir dir;
  auto manifest = dir.path / "etc" / "manifest.json";
  // Only the folder is made, not the manifest, which is why the first report says "merged":false.
  fs::create_directories(manifest.parent_path());
  auto rendered = dir.path / "rendered.json";
  ASSERT_TRUE(write_file_atomic(rendered, R"({"image":"","dataRoot":"/data","env":{"B":"9"},"secretsRef":{"tok":"x"}})",
                                0644));

  auto first = worker(manifest, {"install-manifest", "--from", rendered.string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The whole line is compared, so key order and filled-in defaults are pinned too. Of the secrets
  // only the key "tok" is reported, not its value "x", and the env block does not appear at all.
  EXPECT_EQ(first.out,
            R"({"ok":true,"merged":false,"manifest":{"schemaVersion":2,"image":"","containerName":"gpu-zorvane",)"
            R"("mode":"worker","cluster":"default","networkMode":"host","gpus":"all","dataRoot":"/data","cacheDisks":[],)"
            R"("ports":{},"secretKeys":["tok"],"ledBinary":null,"peerServe":{"enabled":true,"aggregateMiBps":0,)"
            R"("maxSessions":4},"externalRental":false,"proxy":null}})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The operator's own settings survive the next install; owned env keys do not.
  ASSERT_TRUE(write_file_atomic(
      manifest, R"({"image":"","dataRoot":"/old","env":{"A":"1","B":"2","C":"3"},"ledBinary":"/usr/bin/led"})", 0644));
  // A and B are declared as owned by the installer. A=1 is not in the rendered file, so it goes;
  // B=2 becomes the rendered 9; C=3 is not owned, so it stays. That leaves {"B":"9","C":"3"}.
  auto second = worker(manifest, {"install-manifest", "--from", rendered.string(), "--own-env", "A,B"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  auto report = json::parse(second.out);
  ASSERT_TRUE(report) << second.out;
  EXPECT_EQ((*report)["merged"], true);
  EXPECT_EQ((*report)["manifest"]["ledBinary"], "/usr/bin/led");
  // Exactly one newline means that the report is a single line, which a caller can read as one
  // JSON record.
  EXPECT_EQ(std::count(second.out.begin(), second.out.end(), '\n'), 1);
  auto written = json::parse(*read_file(manifest));
  EXPECT_EQ((*written)["env"].dump(), R"({"B":"9","C":"3"})");
  // The file stood at 0644 before this install, so 0600 here shows that the mode is set anew and
  // not inherited from the replaced file.
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto stray = worker(manifest, {"install-manifest", "--from", rendered.string(), "extra"});
  EXPECT_EQ(stray.exit_code, 1);
  // The comparison runs from the first "[worker]" to the end of the error text, so nothing may
  // follow this line.
  EXPECT_EQ(stray.err.substr(stray.err.find("[worker]")),
            "[worker] config: unknown install-manifest option 'extra' (expected: --from <file> [--own-env K1,K2] "
            "[--reset])\n");
  auto missing = worker(manifest, {"install-manifest"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("[worker] config: install-manifest needs --from <rendered manifest>\n"), std::string::npos);
}

TEST(InstallManifestCli, ResetArchivesAndASecondResetInTheSameSecondIsRefused) {
  test::TempDir dir;
  auto manifest = dir.path / "manifest.json";
  auto rendered = dir.path / "rendered.json";
  ASSERT_TRUE(write_file_atomic(rendered, R"({"image":"","dataRoot":"/fresh"})", 0644));
  // Measured against the rendered file, ledBinary and env.D have no counterpart and must be
  // reported as lost. dataRoot is in both, so it is replaced without being listed.
  const std::string old_text = R"({"image":"","dataRoot":"/old","ledBinary":"/bin/led","env":{"D":"1"}})";
  ASSERT_TRUE(write_file_atomic(manifest, old_text, 0600));

  auto first = worker(manifest, {"install-manifest", "--from", rendered.string(), "--reset"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto report = json::parse(first.out);
  ASSERT_TRUE(report) << first.out;
  std::string archive = (*report)["archive"].get<std::string>();
  // rfind with position 0 matches only at the start, so this is a prefix check; the rest of the
  // name varies with the time.
  EXPECT_EQ(archive.rfind((dir.path / "manifest.json.before-reset.").string(), 0), 0u) << archive;
  EXPECT_EQ((*report)["lost"].dump(), R"(["env.D","ledBinary"])");
  EXPECT_EQ(*read_file(archive), old_text);
  EXPECT_NE(first.err.find("[worker] previous manifest archived at " + archive + "\n"), std::string::npos);
  EXPECT_NE(first.err.find("[worker] NOT carried over (recover them from the archive, then set them again from the "
                           "UI): env.D, ledBinary\n"),
            std::string::npos);

  // A second reset in the same second finds the archive name taken and changes
  // nothing. The names of the coming minute are taken beforehand, so the clash does
  // not hang on the worker starting within the first run's second.
  const std::string archive_prefix = (dir.path / "manifest.json.before-reset.").string();
  // Archive names end in whole seconds since the epoch, so the clock is read in the same unit to
  // foresee them.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Takes the 60 names from now to now + 59. The first run's archive is skipped when it falls in
  // that range, because overwriting it would destroy the old_text that is compared below.
  for (auto s = now; s < now + 60; ++s) {
    if (archive_prefix + std::to_string(s) == archive) continue;
    ASSERT_TRUE(write_file_atomic(archive_prefix + std::to_string(s), "taken", 0600));
  }
  const std::string fresh = *read_file(manifest);
  auto again = worker(manifest, {"install-manifest", "--from", rendered.string(), "--reset"});
  EXPECT_EQ(again.exit_code, 1);
  const std::string refusal = "[worker] config: archive already exists: " + archive_prefix;
  const auto at = again.err.find(refusal);
  // This has to stop the test on failure: the position is used in the arithmetic that follows.
  ASSERT_NE(at, std::string::npos) << again.err;
  // Cuts the seconds out of the error line, from the end of the refusal text to the newline, and
  // so rebuilds the name that clashed.
  const std::string taken = archive_prefix + again.err.substr(at + refusal.size(), again.err.find('\n', at) - at - refusal.size());
  // The clash may be with the first run's archive or with a placeholder, and each must still hold
  // its own text.
  EXPECT_EQ(*read_file(taken), taken == archive ? old_text : "taken") << "an archive is never overwritten";
  EXPECT_EQ(*read_file(manifest), fresh) << "the first run's result stays";
}

TEST(ApplyCli, ChecksTheManifestBeforeTheContainerWork) {
  test::TempDir dir;
  auto manifest = dir.path / "manifest.json";
  // Takes the text from the last "[worker]" on, so earlier log lines with the same prefix do not
  // matter.
  auto tail = [](const test::ProcessResult& r) { return r.err.substr(r.err.rfind("[worker]")); };

  // The closing line names the manifest the run looked for and what its absence
  // means on a plain worker node.
  auto missing = worker(manifest, {"apply"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(tail(missing), "[worker] config: cannot read manifest " + manifest.string() +
                               ": No such file or directory \u2014 a plain worker node has no manifest and nothing to "
                               "apply\n");

  // The image is a single space, not an empty string: a blank name must count as no app container
  // too.
  ASSERT_TRUE(write_file_atomic(manifest, R"({"image":" ","dataRoot":"/d"})", 0600));
  auto plain = worker(manifest, {"apply"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(tail(plain), "[worker] config: manifest declares no app container \u2014 this is a worker node, nothing "
                         "to apply\n");

  ASSERT_TRUE(write_file_atomic(manifest, R"({"image":"app:1","dataRoot":"/d","bogus":1})", 0600));
  auto broken = worker(manifest, {"apply"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(tail(broken).find("[worker] config: cannot read manifest " + manifest.string() + ": unknown field `bogus`"),
            std::string::npos)
      << broken.err;

  // With the manifest accepted the container work begins: an engine that cannot be
  // reached fails the image pull, and the text stands as the error unchanged.
  const auto data = dir.path / "data";
  ASSERT_TRUE(write_file_atomic(manifest, R"({"image":"app:1","gpus":"none","dataRoot":")" + data.string() + R"("})",
                                0600));
  test::ProcessOptions opts;
  // Nothing creates this socket, so the pull fails without touching an engine on the machine. The
  // runtime folder is redirected as well, which keeps the apply lock inside the temporary folder.
  opts.env = {{"GPUZ_MANIFEST_PATH", manifest.string()}, {"GPUZ_RUNTIME_DIR", (dir.path / "run").string()},
              {"DOCKER_HOST", "unix://" + (dir.path / "no-engine.sock").string()}};
  auto app = test::run_process({test::worker_bin(), "apply"}, opts);
  EXPECT_EQ(app.exit_code, 1);
  EXPECT_EQ(tail(app).rfind("[worker] config: docker pull failed: ", 0), 0u) << app.err;
  EXPECT_TRUE(app.out.empty());
  // The test created neither the data folder nor the lock, so the run must have made both although
  // the pull failed.
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::exists(dir.path / "run" / "app-apply.lock"));
}

// Inputs that never end, never start, or are far larger than any real manifest or
// token: each is refused with its reason, at once, without buffering it.
TEST(InputFilesCli, EndlessBlockingAndOversizedInputsAreRefused) {
  test::TempDir dir;
  auto manifest = dir.path / "etc" / "manifest.json";
  fs::create_directories(manifest.parent_path());
  // A plain open for reading blocks on a FIFO until a writer comes, so a command that opened it
  // that way would hang until the timeout.
  auto fifo = dir.path / "no-writer";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto huge = dir.path / "huge.json";
  // The padding alone is 5 << 20 = 5242880 bytes, above the limit of 4194304.
  ASSERT_TRUE(write_file_atomic(huge, "{\"image\":\"\",\"pad\":\"" + std::string(5 << 20, 'x') + "\"}", 0600));
  auto rendered = dir.path / "rendered.json";
  ASSERT_TRUE(write_file_atomic(rendered, R"({"image":"","dataRoot":"/data"})", 0644));

  // The 20-second limit turns a hang into a failed case. The identity folder lies in the temporary
  // folder, so the enroll run below does not use the machine's own.
  auto run = [&](std::vector<std::string> args, std::optional<std::string> stdin_data = std::nullopt) {
    args.insert(args.begin(), test::worker_bin());
    test::ProcessOptions opts;
    opts.env["GPUZ_MANIFEST_PATH"] = manifest.string();
    opts.env["GPUZ_IDENTITY_DIR"] = (dir.path / "identity").string();
    opts.stdin_data = std::move(stdin_data);
    opts.timeout_seconds = 20;
    return test::run_process(args, opts);
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string expected;  // part of the error line
  };
  // These cases run while no manifest exists yet, so the refusal can only concern the file given
  // with --from.
  const std::vector<Case> from_cases = {
      {"endless device", {"install-manifest", "--from", "/dev/zero"}, "/dev/zero: not a regular file"},
      {"FIFO without a writer", {"install-manifest", "--from", fifo.string()}, "no-writer: not a regular file"},
      {"far too large", {"install-manifest", "--from", huge.string()}, "larger than the limit of 4194304 bytes"},
  };
  for (const auto& c : from_cases) {
    SCOPED_TRACE(c.what);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("[worker] config: cannot read the rendered manifest "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  }

  // A FIFO where the node's manifest belongs.
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
  // The rendered file is valid here, which leaves the FIFO at the manifest path as the only cause.
  // The wording differs by command, but the loop also requires the shared reason in each.
  const std::vector<Case> manifest_cases = {
      {"install", {"install-manifest", "--from", rendered.string()}, "existing manifest is unreadable"},
      {"reset", {"install-manifest", "--from", rendered.string(), "--reset"}, "cannot read " + manifest.string()},
      {"apply", {"apply"}, "cannot read manifest " + manifest.string() + ": not a regular file"},
  };
  for (const auto& c : manifest_cases) {
    SCOPED_TRACE(c.what);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  }

  // 70000 bytes exceed the limit of 65536, and the error must name the size rather than a failed
  // connection.
  auto token = run({"enroll", "--controller", "wss://127.0.0.1:9", "--token-stdin"}, std::string(70000, 'a'));
  EXPECT_EQ(token.exit_code, 1) << token.err;
  EXPECT_NE(token.err.find("the token on standard input is larger than the limit of 65536 bytes"), std::string::npos)
      << token.err;
}
