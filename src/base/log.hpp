// Structured logging: events with a level, a target, a message and named fields,
// written to standard error as text lines or JSON lines, one write per event.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gpuz::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A field value: text, a number, a boolean or a list of texts (a JSON array in
// JSON lines, written the same way in text lines).
struct Value {
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::vector<std::string>> v;
  Value(std::string s) : v(std::move(s)) {}
  Value(std::vector<std::string> list) : v(std::move(list)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  template <class I>
    requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v(static_cast<std::int64_t>(i)) {}
  template <class I>
    requires(std::is_integral_v<I> && std::is_unsigned_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v(static_cast<std::uint64_t>(i)) {}
};

struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::initializer_list<Field>;

// One filter directive: an optional target prefix and the most verbose level it
// lets through (nothing when the directive switches the target off).
struct Directive {
  std::string target;
  std::optional<Level> level;
};

struct Filter {
  std::vector<Directive> directives;
  bool enabled(Level level, std::string_view target) const;
};

// Parses comma-separated directives ("info", "gpu_zorvane_worker::connection=debug",
// "off"). A directive without "=" is a level, or a target of this program (one that
// starts with "gpu_zorvane_worker") let through at every level; any other bare word
// ("warning", "verbose", "1") is malformed. Nothing when any directive is malformed:
// the caller then falls back whole.
std::optional<Filter> parse_filter(std::string_view text);

enum class Format { Text, Json };

// What a "GPUZ_LOG" value gives: its directives, or "info" when it is unset, holds no
// directive at all (empty or blank) or holds a malformed one. `as_given` is false
// when a value was set but not used.
struct FilterSetting {
  Filter filter;
  bool as_given = true;
};
FilterSetting filter_from_setting(const char* text);

// What a "GPUZ_LOG_FORMAT" value gives: JSON lines for "json" (any case, blanks
// around it), else text. `as_given` is false for a value that is neither "json" nor
// "text" nor blank.
struct FormatSetting {
  Format format = Format::Text;
  bool as_given = true;
};
FormatSetting format_from_setting(const char* text);

struct Config {
  Filter filter;
  Format format = Format::Text;
  bool color = false;
};

// Installs the process-wide pipeline from the settings "GPUZ_LOG" and
// "GPUZ_LOG_FORMAT" (`filter_from_setting`, `format_from_setting`). A second call
// changes nothing.
void init_logging(const char* filter, const char* format);

// The format of the installed pipeline (text before one is installed).
Format installed_format();

// Replaces the pipeline (tests use this to capture output through a pipe fd).
void install(Config config, int fd = 2);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

// The line that says why the process ends, written just before it exits without
// shutting its threads down: once it is out, the log takes lines from this thread
// only, so that a line of a thread still at work can never land after the reason.
// Both are written whatever the filter says: `final_event` as an event of the
// installed format, `final_text` as a whole line of the caller's (without its end).
// When another thread has already written the last line, neither writes anything.
void final_event(Level level, std::string_view target, std::string_view message, Fields fields = {});
void final_text(std::string_view line);
// The reason the process is about to end where the end itself comes later, on the
// caller's way out (a crash-looping update rolled back, then exit status 70):
// written whatever the filter says, like `final_event`, without taking the last
// line from the other threads.
void ending_event(Level level, std::string_view target, std::string_view message, Fields fields = {});

// The current UTC time as an event's timestamp ("2026-12-12T04:30:02.123456Z").
std::string timestamp_now();

// Formats one event the way the installed pipeline would (without the line end).
std::string format_event(const Config& config, Level level, std::string_view target, std::string_view message,
                         Fields fields, std::string_view timestamp);

inline void trace(std::string_view target, std::string_view msg, Fields f = {}) { emit(Level::Trace, target, msg, f); }
inline void debug(std::string_view target, std::string_view msg, Fields f = {}) { emit(Level::Debug, target, msg, f); }
inline void info(std::string_view target, std::string_view msg, Fields f = {}) { emit(Level::Info, target, msg, f); }
inline void warn(std::string_view target, std::string_view msg, Fields f = {}) { emit(Level::Warn, target, msg, f); }
inline void error(std::string_view target, std::string_view msg, Fields f = {}) { emit(Level::Error, target, msg, f); }

}  // namespace gpuz::log
