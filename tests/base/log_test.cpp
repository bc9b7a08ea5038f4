#include "base/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// The line that says why the process ends stays last: lines being written are out
// before it, and a line of another thread that comes after it (a start-up still at
// work beside a failed takeover) is dropped, as is that thread's own last line.
// The thread that wrote it may go on. Run in a child process, since the log takes
// no other thread's line after it for the rest of the process.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      Config config;
      config.filter = *parse_filter("info");
      install(config, fds[1]);
      std::thread([] { info("gpu_zorvane_worker::t", "before"); }).join();
      c.last();
      std::thread([] {
        info("gpu_zorvane_worker::t", "late");
        final_text("another reason");
      }).join();
      info("gpu_zorvane_worker::t", "same thread");
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(out.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_TRUE(lines[0].ends_with("INFO gpu_zorvane_worker::t: before")) << out;
    EXPECT_TRUE(lines[1].ends_with(c.expected_last)) << out;
    EXPECT_TRUE(lines[2].ends_with("INFO gpu_zorvane_worker::t: same thread")) << out;
  }
}
