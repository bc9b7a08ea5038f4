#include "base/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz::log;

TEST(LogFilter, ParsesDirectivesOrRefusesTheWholeValue) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"info", true},
      {"INFO", true},
      {"warn,gpu_zorvane_worker::connection=debug", true},
      {"gpu_zorvane_worker=off", true},
      {"gpu_zorvane_worker", true},
      {"gpu_zorvane_worker::connection", true},
      // A bare word that is neither a level nor a target of this program is a
      // misspelt level, not a target that would silence every line.
      {"warning", false},
      {"info,verbose", false},
      {"1", false},
      {"gpu_zorvane_workers", false},
      {"", true},
      {"info,,debug", true},
      {"info,bogus level", false},
      {"info,gpu_zorvane_worker=loud", false},
      {"=debug", false},
      {"info,a=b=c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_filter(c.text).has_value(), c.valid);
  }
}

TEST(LogFilter, MostSpecificTargetWins) {
  auto f = *parse_filter("warn,gpu_zorvane_worker::connection=debug,gpu_zorvane_worker::connection::tls=off");
  EXPECT_TRUE(f.enabled(Level::Debug, "gpu_zorvane_worker::connection"));
  EXPECT_TRUE(f.enabled(Level::Debug, "gpu_zorvane_worker::connection::writer"));
  EXPECT_FALSE(f.enabled(Level::Trace, "gpu_zorvane_worker::connection"));
  EXPECT_FALSE(f.enabled(Level::Error, "gpu_zorvane_worker::connection::tls"));
  EXPECT_FALSE(f.enabled(Level::Info, "gpu_zorvane_worker::health"));
  EXPECT_TRUE(f.enabled(Level::Warn, "gpu_zorvane_worker::health"));
  // A prefix only matches whole path segments.
  EXPECT_FALSE(f.enabled(Level::Debug, "gpu_zorvane_worker::connectionless"));
  // A filter without directives still lets errors through.
  auto empty = *parse_filter("");
  EXPECT_TRUE(empty.enabled(Level::Error, "x"));
  EXPECT_FALSE(empty.enabled(Level::Warn, "x"));
}

TEST(LogFormat, JsonLineHasKeysInOrderAndTypedFields) {
  Config c;
  c.format = Format::Json;
  auto line = format_event(c, Level::Info, "gpu_zorvane_worker", "worker starting",
                           {{"version", "20261212-abc"}, {"dirty", false}, {"gpu_count", 2}},
                           "2026-12-12T04:30:02.123456Z");
  auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["fields"]["message"], "worker starting");
  EXPECT_EQ(j["fields"]["dirty"], false);
  EXPECT_EQ(j["fields"]["gpu_count"], 2);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(LogFormat, TextLineCarriesFieldsAndColoursOnlyWhenAsked) {
  Config c;
  auto plain = format_event(c, Level::Warn, "gpu_zorvane_worker::health", "health port busy", {{"port", 8001}},
                            "2026-12-12T04:30:02.123456Z");
  EXPECT_EQ(plain, "2026-12-12T04:30:02.123456Z  WARN gpu_zorvane_worker::health: health port busy port=8001");
  c.color = true;
  auto coloured = format_event(c, Level::Warn, "t", "m", {}, "ts");
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
}

// A value taken from a setting, a file name or a controller's answer stays inside
// its one line: a line break cannot split the event or forge a line of its own,
// and an escape sequence cannot reach the terminal.
TEST(LogFormat, TextValuesCannotBreakTheLineOrForgeOne) {
  const std::string forged = "127.0.0.1\n2026-12-12T04:30:02.000000Z ERROR gpu_zorvane_worker: forged\r\x1b[2J\x7f";
  for (bool color : {false, true}) {
    SCOPED_TRACE(color ? "coloured" : "plain");
    Config c;
    c.color = color;
    auto line = format_event(c, Level::Warn, "gpu_zorvane_worker::health", "health port unavailable\n",
                             {{"bind", forged}, {"error", "a\tb"}}, "ts");
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x7f'), std::string::npos) << line;
    EXPECT_NE(line.find("127.0.0.1\\n2026-12-12T04:30:02.000000Z ERROR gpu_zorvane_worker: forged\\r\\u001b[2J\\u007f"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("health port unavailable\\n"), std::string::npos) << line;
    EXPECT_NE(line.find("a\\tb"), std::string::npos) << line;
    if (!color) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
  }
  // Text without control characters is written as it is, UTF-8 included.
  Config c;
  EXPECT_EQ(format_event(c, Level::Info, "t", "m", {{"name", "Grüße \"quoted\" C:\\path"}}, "ts"),
            "ts  INFO t: m name=Grüße \"quoted\" C:\\path");
}

// A list of texts is one JSON array in JSON lines and the same array in text lines,
// with its items escaped so that none can break the line.
TEST(LogFormat, ListFieldIsAnArrayInBothFormats) {
  const std::vector<std::string> keys = {"max_model_len", "a\nb\x7f", ""};
  Config json_config;
  json_config.format = Format::Json;
  auto j = nlohmann::ordered_json::parse(format_event(json_config, Level::Warn, "t", "m", {{"params", keys}}, "ts"));
  ASSERT_TRUE(j["fields"]["params"].is_array());
  EXPECT_EQ(j["fields"]["params"].get<std::vector<std::string>>(), keys);
  Config text_config;
  auto line = format_event(text_config, Level::Warn, "t", "m", {{"params", keys}, {"n", 1}}, "ts");
  EXPECT_EQ(line, "ts  WARN t: m params=[\"max_model_len\",\"a\\nb\\u007f\",\"\"] n=1");
  EXPECT_EQ(format_event(text_config, Level::Warn, "t", "m", {{"params", std::vector<std::string>{}}}, "ts"),
            "ts  WARN t: m params=[]");
}

namespace {

// The system call a thread of this process is blocked in (its number), or nothing
// while it runs or once it has ended.
std::optional<long> blocked_in(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[256] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0 || buf[0] < '0' || buf[0] > '9') return std::nullopt;
  return std::strtol(buf, nullptr, 10);
}

// Waits until the thread is blocked in one of `calls` (its number), or `done` is
// set; -1 after a limit only a hang reaches. Reads the file with plain system calls:
// the thread watched must not meet a lock this one holds.
long wait_blocked(const std::atomic<pid_t>& tid, std::initializer_list<long> calls, const std::atomic<bool>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    if (done) return 0;
    if (const pid_t t = tid.load(); t != 0) {
      if (auto call = blocked_in(t)) {
        for (long c : calls)
          if (*call == c) return c;
      }
    }
    ::usleep(1000);
  }
  return -1;
}

// Runs `child` in a forked process (the log takes no other thread's line after the
// reason, for the rest of that process) and gives what it wrote to its descriptor.
std::string run_in_child(const std::function<void(int out)>& child) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\nchild ended with status " + std::to_string(status);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

}  // namespace

// The line that says why the process ends stays last: a line another thread is in
// the middle of writing (standard error a full pipe, the line longer than the pipe
// holds) is out whole before it, and a line of another thread that comes after it
// (a start-up still at work beside a failed takeover) is dropped, as is that
// thread's own last line. The thread that wrote it may go on.
TEST(LogLastLine, NoOtherThreadWritesAfterTheReason) {
  struct Case {
    const char* name;
    std::function<void()> last;
    const char* expected_last;
  };
  const std::vector<Case> cases = {
      {"event", [] { final_event(Level::Error, "gpu_zorvane_worker::t", "the reason", {{"code", 70}}); },
       "ERROR gpu_zorvane_worker::t: the reason code=70"},
      {"text", [] { final_text("[worker] the reason"); }, "[worker] the reason"},
  };
  const std::string fill(256 * 1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = run_in_child([&](int result) {
      int log_pipe[2];
      if (::pipe2(log_pipe, O_CLOEXEC) != 0) ::_exit(2);
      (void)::fcntl(log_pipe[1], F_SETPIPE_SZ, 4096);
      Config config;
      config.filter = *parse_filter("info");
      install(config, log_pipe[1]);
      std::thread([] { info("gpu_zorvane_worker::t", "before"); }).join();
      // What the log wrote, read only once the writer is stuck in the middle of its line.
      std::string written;
      std::atomic<bool> drain{false};
      std::thread reader([&] {
        drain.wait(false);
        char buf[65536];
        for (ssize_t n; (n = ::read(log_pipe[0], buf, sizeof buf)) != 0;) {
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) break;
          written.append(buf, static_cast<std::size_t>(n));
        }
      });
      std::atomic<pid_t> writer_tid{0}, reason_tid{0};
      std::atomic<bool> writer_done{false}, reason_done{false};
      std::thread writer([&] {
        writer_tid = ::gettid();
        info("gpu_zorvane_worker::t", "long", {{"fill", fill}});
        writer_done = true;
      });
      std::string seen = "the writer was never blocked in the middle of its line";
      if (wait_blocked(writer_tid, {SYS_write}, writer_done) == SYS_write) {
        std::thread reason([&] {
          reason_tid = ::gettid();
          c.last();
          info("gpu_zorvane_worker::t", "same thread");
          reason_done = true;
        });
        switch (wait_blocked(reason_tid, {SYS_futex, SYS_write}, reason_done)) {
          case SYS_futex: seen = "the reason waited for the line being written"; break;
          case SYS_write: seen = "the reason was written beside a line being written"; break;
          case 0: seen = "the reason was written while another line was half written"; break;
          default: seen = "the reason neither waited nor was written"; break;
        }
        drain = true;
        drain.notify_all();
        reason.join();
      }
      drain = true;
      drain.notify_all();
      writer.join();
      std::thread([] {
        info("gpu_zorvane_worker::t", "late");
        final_text("another reason");
      }).join();
      ::close(log_pipe[1]);
      reader.join();
      const std::string report = seen + "\n" + written;
      (void)::write(result, report.data(), report.size());
    });
    const auto lines = lines_of(out);
    ASSERT_FALSE(lines.empty()) << out;
    EXPECT_EQ(lines[0], "the reason waited for the line being written");
    ASSERT_EQ(lines.size(), 5u) << out.substr(0, 400);
    EXPECT_TRUE(lines[1].ends_with("INFO gpu_zorvane_worker::t: before")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("INFO gpu_zorvane_worker::t: long fill=" + fill)) << lines[2].substr(0, 200);
    EXPECT_TRUE(lines[3].ends_with(c.expected_last)) << lines[3].substr(0, 200);
    EXPECT_TRUE(lines[4].ends_with("INFO gpu_zorvane_worker::t: same thread")) << lines[4].substr(0, 200);
  }
}

// The reason is written whatever the log filter lets through: a filter that follows
// one part of the program, or none at all.
TEST(LogLastLine, TheReasonIsWrittenWhateverTheFilter) {
  struct Case {
    const char* filter;
    std::function<void()> last;
    const char* expected;
  };
  const auto event = [] {
    final_event(Level::Error, "gpu_zorvane_worker::renewal", "the reason", {{"error", "refused"}});
  };
  const auto text = [] { final_text("[worker] the reason"); };
  const std::vector<Case> cases = {
      {"gpu_zorvane_worker::connection", event, "ERROR gpu_zorvane_worker::renewal: the reason error=refused"},
      {"off", event, "ERROR gpu_zorvane_worker::renewal: the reason error=refused"},
      {"warn,gpu_zorvane_worker::renewal=off", event, "ERROR gpu_zorvane_worker::renewal: the reason error=refused"},
      {"off", text, "[worker] the reason"},
      // A reason whose exit comes later on the caller's way out.
      {"off", [] { ending_event(Level::Warn, "gpu_zorvane_worker::modules::selfupdate", "rolled back"); },
       "WARN gpu_zorvane_worker::modules::selfupdate: rolled back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const std::string out = run_in_child([&](int result) {
      Config config;
      config.filter = *parse_filter(c.filter);
      install(config, result);
      info("gpu_zorvane_worker::connection", "the connection's line");
      c.last();
    });
    const auto lines = lines_of(out);
    EXPECT_TRUE(!lines.empty() && lines.back().ends_with(c.expected)) << "nothing written last but: " << out;
  }
}
