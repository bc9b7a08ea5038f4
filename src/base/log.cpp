#include "base/log.hpp"

#include "base/log_targets.hpp"
#include "base/text/ascii.hpp"

#include "base/files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <unistd.h>

namespace gpuz::log {

namespace {

std::optional<Level> parse_level(std::string_view s, bool& off) {
  std::string l = ascii_lower(s);
  off = false;
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") {
    off = true;
    return std::nullopt;
  }
  return std::nullopt;
}

// The root of every target of this program: a bare word names a target only when it
// starts with it, so that a misspelt level ("warning", "verbose") is refused rather
// than read as the name of a target that never logs, which silences everything.
constexpr std::string_view kProgramTarget = "gpu_zorvane_worker";

bool names_program_target(std::string_view t) {
  return t.starts_with(kProgramTarget) && (t.size() == kProgramTarget.size() || t.substr(kProgramTarget.size(), 2) == "::");
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

struct Pipeline {
  std::shared_mutex m;
  Config config;
  int fd = 2;
  bool installed = false;
  // The thread that wrote the process's last line; nobody's until then.
  std::thread::id last_writer{};
};

// Whether the pipeline lets an event through; before one is installed, INFO and up.
bool lets_through(const Pipeline& p, Level level, std::string_view target) {
  return p.installed ? p.config.filter.enabled(level, target) : level >= Level::Info;
}

// Whether the calling thread may still write under the pipeline's lock.
bool may_write(const Pipeline& p) {
  return p.last_writer == std::thread::id{} || p.last_writer == std::this_thread::get_id();
}

Pipeline& pipeline() {
  static auto* p = new Pipeline();
  return *p;
}

}  // namespace

std::string timestamp_now() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

namespace {

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

nlohmann::ordered_json to_json(const Value& v) {
  return std::visit([](const auto& x) { return nlohmann::ordered_json(x); }, v.v);
}

// A text value as one line: control characters (line breaks, escape sequences)
// are written as the JSON layer writes them, so that a value taken from a setting,
// a file name or a controller's answer can neither split an event over several
// lines nor forge a line of its own.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (u < 0x20 || u == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::string to_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) {
          return escape_controls(x);
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, std::vector<std::string>>) {
          // Written as a JSON array; the JSON writer escapes the control characters
          // below 0x20 and escape_controls the one it leaves (DEL).
          return escape_controls(
              nlohmann::ordered_json(x).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } else {
          return fmt::format("{}", x);
        }
      },
      v.v);
}

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
  // The most specific matching directive decides: the longest target prefix, and a
  // directive without a target counts as the shortest. Without any match nothing
  // above ERROR passes.
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!d.target.empty()) {
      if (target.substr(0, d.target.size()) != d.target) continue;
      if (target.size() > d.target.size() && target.substr(d.target.size(), 2) != "::") continue;
    }
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best) return directives.empty() && level >= Level::Error;
  if (!best->level) return false;
  return level >= *best->level;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    item = trim_ascii_space(item);
    if (item.empty()) continue;
    Directive d;
    std::size_t eq = item.find('=');
    bool off = false;
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(item, off);
      if (lvl || off) {
        d.level = lvl;
      } else if (valid_target(item) && names_program_target(item)) {
        d.target = std::string(item);
        d.level = Level::Trace;
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view t = item.substr(0, eq);
      std::string_view l = item.substr(eq + 1);
      if (!valid_target(t)) return std::nullopt;
      auto lvl = parse_level(l, off);
      if (!lvl && !off) return std::nullopt;
      d.target = std::string(t);
      d.level = lvl;
    }
    f.directives.push_back(std::move(d));
  }
  return f;
}

std::string format_event(const Config& config, Level level, std::string_view target, std::string_view message,
                         Fields fields, std::string_view timestamp) {
  if (config.format == Format::Json) {
    nlohmann::ordered_json line;
    line["timestamp"] = timestamp;
    line["level"] = level_name(level);
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    f["message"] = message;
    for (const auto& field : fields) f[std::string(field.name)] = to_json(field.value);
    line["fields"] = std::move(f);
    line["target"] = target;
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  if (config.color) {
    out = fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", timestamp, level_color(level),
                      level_name(level), target, escape_controls(message));
    for (const auto& field : fields) fmt::format_to(std::back_inserter(out), " \x1b[3m{}\x1b[0m={}", field.name, to_text(field.value));
  } else {
    out = fmt::format("{} {:>5} {}: {}", timestamp, level_name(level), target, escape_controls(message));
    for (const auto& field : fields) fmt::format_to(std::back_inserter(out), " {}={}", field.name, to_text(field.value));
  }
  return out;
}

FilterSetting filter_from_setting(const char* text) {
  FilterSetting out{*parse_filter("info"), true};
  if (!text) return out;
  auto parsed = parse_filter(text);
  // A value without any directive (empty, blank, only commas) would let nothing but
  // errors through: it is a mistake, not a choice ("off" is the way to silence it).
  if (!parsed || parsed->directives.empty()) {
    out.as_given = false;
    return out;
  }
  // A target that no event of this program carries is a misspelling (enrol for
  // enroll): alone it would silence every line, the warning about it included.
  for (const auto& d : parsed->directives) {
    if (!d.target.empty() && !names_a_program_target(d.target)) {
      out.as_given = false;
      return out;
    }
  }
  out.filter = std::move(*parsed);
  return out;
}

FormatSetting format_from_setting(const char* text) {
  std::string_view v = trim_ascii_space(text ? text : "");
  if (ascii_iequals(v, "json")) return {Format::Json, true};
  return {Format::Text, v.empty() || ascii_iequals(v, "text")};
}

Format installed_format() {
  auto& p = pipeline();
  std::shared_lock lk(p.m);
  return p.installed ? p.config.format : Format::Text;
}

void install(Config config, int fd) {
  auto& p = pipeline();
  std::unique_lock lk(p.m);
  p.config = std::move(config);
  p.fd = fd;
  p.installed = true;
}

void init_logging(const char* filter, const char* format) {
  auto& p = pipeline();
  {
    std::shared_lock lk(p.m);
    if (p.installed) return;
  }
  Config c;
  c.filter = filter_from_setting(filter).filter;
  c.format = format_from_setting(format).format;
  c.color = c.format == Format::Text && ::isatty(2) == 1;
  std::unique_lock lk(p.m);
  if (p.installed) return;
  p.config = std::move(c);
  p.fd = 2;
  p.installed = true;
}

bool enabled(Level level, std::string_view target) {
  auto& p = pipeline();
  std::shared_lock lk(p.m);
  return lets_through(p, level, target);
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& p = pipeline();
  std::shared_lock lk(p.m);
  if (!lets_through(p, level, target) || !may_write(p)) return;
  std::string line = format_event(p.config, level, target, message, fields, timestamp_now());
  line.push_back('\n');
  // A log line that cannot be written has nowhere else to go.
  (void)write_all_fd(p.fd, line);
}

void ending_event(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& p = pipeline();
  std::shared_lock lk(p.m);
  if (!may_write(p)) return;
  std::string line = format_event(p.config, level, target, message, fields, timestamp_now());
  line.push_back('\n');
  (void)write_all_fd(p.fd, line);
}

namespace {

// Under the exclusive hold every line already being written is out first; the
// line is formatted there too, so its timestamp is the latest of the process.
template <class MakeLine>
void write_last(MakeLine&& make_line) {
  auto& p = pipeline();
  std::unique_lock lk(p.m);
  if (!may_write(p)) return;
  p.last_writer = std::this_thread::get_id();
  std::optional<std::string> line = make_line(p);
  if (!line) return;
  line->push_back('\n');
  (void)write_all_fd(p.fd, *line);
}

}  // namespace

void final_event(Level level, std::string_view target, std::string_view message, Fields fields) {
  // Whatever the filter: a filter chosen to follow one part of the program (or
  // "off") must not leave an operator without the reason the process ended.
  write_last([&](const Pipeline& p) -> std::optional<std::string> {
    return format_event(p.config, level, target, message, fields, timestamp_now());
  });
}

void final_text(std::string_view line) {
  write_last([&](const Pipeline&) -> std::optional<std::string> { return std::string(line); });
}

}  // namespace gpuz::log
