/*
 * Runs the docker command-line helpers against FakeDocker, whose behaviour is a short shell script
 * given by each test and which records the arguments of its calls. The tests look at both ends:
 * what a helper returns, and which commands it issued in which order. Inspection parsing and the
 * bind-mount source checks need no docker at all; the latter work on real paths in a temporary
 * directory.
 */
#include "workloads/docker_cli.hpp"

#include "support/docker/fake_docker.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace gpuz::workloads::appcontainer {
namespace {

using test::FakeDocker;

TEST(DockerCliInspect, ReadsTheFirstElement) {
  struct Case {
    const char* name;
    const char* json;
    bool present;
    std::string status;
    bool running;
    std::optional<std::string> health;
    std::optional<std::string> ip;
  };
  const Case cases[] = {
      {"first network without address", R"([{"State":{"Status":"running","Running":true},"Config":{"Image":"a"},
        "NetworkSettings":{"IPAddress":"10.0.0.9","Networks":{"one":{"IPAddress":""},"two":{"IPAddress":"172.18.0.5"}}}}])",
       true, "running", true, std::nullopt, "172.18.0.5"},
      {"top-level address when no network has one", R"([{"State":{"Status":"created","Running":false,"Health":{"Status":"starting"}},
        "NetworkSettings":{"IPAddress":"10.0.0.9","Networks":{"one":{"IPAddress":""}}}}])",
       true, "created", false, "starting", "10.0.0.9"},
      {"missing container", "[]", false, "", false, std::nullopt, std::nullopt},
      {"not JSON", "Error: No such object", false, "", false, std::nullopt, std::nullopt},
      {"not an array", R"({"State":{}})", false, "", false, std::nullopt, std::nullopt},
      {"wrongly typed state", R"([{"State":{"Status":3,"Running":"yes"}}])", true, "", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_container_inspection(c.json);
    EXPECT_EQ(r.present, c.present);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.running, c.running);
    EXPECT_EQ(r.health, c.health);
    EXPECT_EQ(r.ip_address, c.ip);
  }
}

// The exit status decides: the printed JSON alone would parse as a running container.
TEST(DockerCliInspect, FailingCommandIsAbsentEvenWithOutput) {
  FakeDocker docker(R"(echo '[{"State":{"Status":"running","Running":true}}]'; exit 1)");
  EXPECT_FALSE(docker_cli_inspect(docker.cli(), "c").present);
}

// A program that cannot be started is an error, unlike one that runs and exits non-zero, which
// gives a result with success unset. Helpers that have no error to return answer false or an empty
// text.
TEST(DockerCliRun, ProgramThatCannotStart) {
  DockerCli cli;
  cli.program = "/nonexistent/docker";
  auto r = run_docker_cli(cli, {"ps"});
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; what follows it is left open and shown on failure.
  EXPECT_EQ(r.error().rfind("failed to exec docker: ", 0), 0u) << r.error();
  EXPECT_FALSE(docker_image_present(cli, "img"));
  EXPECT_EQ(docker_cli_logs_tail(cli, "c"), "");
  EXPECT_EQ(docker_cli_pull(cli, "img").error().rfind("failed to exec docker: ", 0), 0u);
}

TEST(DockerCliRun, PassesArgumentsWithoutAShellAndInvalidBytesReplaced) {
  FakeDocker docker(R"(printf 'a\xffb'; printf '  err text \n' >&2; exit 3)");
  auto r = run_docker_cli(docker.cli(), {"inspect", "name with spaces; rm -rf /", "$(x)"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  // A lone 0xff is no UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is split because
  // the b would otherwise be read as part of the hex escape.
  EXPECT_EQ(r->out, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(trimmed_stderr(*r), "err text");
  ASSERT_EQ(docker.calls().size(), 1u);
  // Spaces, the semicolon and $(x) arrive as plain text in single arguments.
  EXPECT_EQ(docker.calls()[0], (std::vector<std::string>{"inspect", "name with spaces; rm -rf /", "$(x)"}));
}

TEST(DockerCliPull, Outcomes) {
  struct Case {
    const char* name;
    const char* handler;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"succeeds", "echo progress; exit 0", std::nullopt},
      {"fails with its stderr trimmed", "echo '  manifest unknown  ' >&2; exit 1", "docker pull failed: manifest unknown"},
      {"fails silently", "exit 1", "docker pull failed: "},
      // More than a pipe holds on stderr: read while the pull runs, so it ends
      // as the failure it is and not as a pull that gave up.
      {"floods stderr", "head -c 1048576 /dev/zero | tr '\\0' x >&2; echo ' last' >&2; exit 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker docker(c.handler);
    auto cli = docker.cli();
    // Far above what these scripts need, yet a pull that blocks would end with the give-up text
    // and fail the comparison instead of hanging the test.
    cli.pull_limit = std::chrono::seconds(20);
    auto r = docker_cli_pull(cli, "img:1");
    // The nullopt of this case does not mean success: its megabyte of stderr is too long for the
    // table, so just the start of the error is checked here.
    if (std::string(c.name) == "floods stderr") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind("docker pull failed: xxxx", 0), 0u) << r.error().substr(0, 80);
      continue;
    }
    EXPECT_EQ(r.ok(), !c.error);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
    EXPECT_EQ(docker.calls_of({"pull", "img:1"}).size(), 1u);
  }
}

// Running out of time has its own text, which names the limit, apart from "docker pull failed" for
// a pull that exits non-zero.
TEST(DockerCliPull, HangingPullGivesUpAtTheLimit) {
  FakeDocker docker("sleep 60");
  auto cli = docker.cli();
  cli.pull_limit = std::chrono::seconds(1);
  auto r = docker_cli_pull(cli, "img:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "docker pull gave up after 1s");
}

// The container is stopped and then renamed, and the note tells the user where its log is.
TEST(DockerCliKeepFailed, NoteOrRemoval) {
  {
    FakeDocker docker("exit 0");
    EXPECT_EQ(keep_failed_container(docker.cli(), "app", "app-failed"),
              "\nthe failed container is kept, stopped, as app-failed \u2014 full log: docker logs app-failed "
              "(replaced by the next apply, removed by gpuz uninstall --purge)");
    EXPECT_EQ(docker.calls(), (std::vector<std::vector<std::string>>{{"stop", "app"}, {"rename", "app", "app-failed"}}));
  }
  {
    // Only rename fails here. The container is then removed by force and the note is empty, so
    // nobody is sent to a name that does not exist.
    FakeDocker docker(R"([ "$1" = rename ] && exit 1; exit 0)");
    EXPECT_EQ(keep_failed_container(docker.cli(), "app", "app-failed"), "");
    EXPECT_EQ(docker.calls_of({"rm", "-f", "app"}).size(), 1u);
  }
}

// Nothing is called when there was no container before, whatever `running` says. The start comes
// after the rename because it uses the restored name.
TEST(DockerCliRename, PutsBackAsItWas) {
  struct Case {
    bool existed, running;
    std::vector<std::vector<std::string>> calls;
  };
  const Case cases[] = {
      {false, true, {}},
      {true, false, {{"rename", "app-old", "app"}}},
      {true, true, {{"rename", "app-old", "app"}, {"start", "app"}}},
  };
  for (const auto& c : cases) {
    FakeDocker docker("exit 0");
    docker_cli_rename(docker.cli(), "app", "app-old", c.existed, c.running);
    EXPECT_EQ(docker.calls(), c.calls);
  }
}

TEST(BindSource, Refusals) {
  test::TempDir tmp;
  const auto linked = tmp.path / "to-proc";
  std::filesystem::create_directory_symlink("/proc", linked);
  const auto ok_dir = tmp.path / "data";
  std::filesystem::create_directory(ok_dir);

  EXPECT_EQ(bind_source_error_text(resolve_host_path("   ").error()), "refusing an empty bind-mount source");
  const std::string missing = (tmp.path / "missing").string();
  // Blanks around the path are dropped before it is resolved, and the message shows the trimmed
  // path.
  EXPECT_EQ(bind_source_error_text(resolve_host_path(" " + missing + " ").error()),
            "refusing to bind-mount " + missing + ": cannot resolve path (No such file or directory)");
  // The policy judges the link's target.
  auto refused = resolve_host_path(linked.string());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<BindSourceRefused>(refused.error()));
  EXPECT_EQ(bind_source_error_text(refused.error()), "\"/proc\" is at or under the system directory /proc");
  auto fine = resolve_host_path((tmp.path / "data" / ".." / "data").string());
  ASSERT_TRUE(fine);
  // Compared with the canonical path because the temporary directory may itself lie behind a link.
  EXPECT_EQ(*fine, std::filesystem::canonical(ok_dir).string());
}

}  // namespace
}  // namespace gpuz::workloads::appcontainer
