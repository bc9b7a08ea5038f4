/*
 * Scrapes inference engines for cache usage and for running and waiting requests, and keeps the
 * newest results for other readers. Targets sit in a process-wide table; run_engine_metrics_pass
 * copies it, fetches each body through the function it is given, and turns the body into a sample
 * using the metric names of the target's dialect. A finished pass replaces the table of latest
 * samples, which latest_engine_samples copies out. Each table has its own mutex, held just for
 * short copies or updates, while a one-token queue keeps whole passes apart.
 */
#include "monitor/engine_metrics.hpp"

#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/text/utf8.hpp"
#include "net/client/plain_http.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace gpuz {

namespace {

constexpr std::string_view kEngineMetricsLog = "gpu_zorvane_worker::engine_metrics";

struct DialectRow {
  std::string_view engine;
  std::string_view tag;
  EngineMetricsDialect dialect;
};
// Engine names must be lower case here, because the lookup lowers the caller's name before
// comparing. Tags must match in full: "v0.8.5" is found, "v0.8.4" is not.
constexpr DialectRow kDialects[] = {
    {"vllm", "v0.26.0", EngineMetricsDialect::VllmV0_26},
    {"vllm", "v0.8.5", EngineMetricsDialect::VllmV0_8},
    {"sglang", "v0.5.17-cu129", EngineMetricsDialect::SglangV0_5},
    {"sglang", "v0.4.5-cu124", EngineMetricsDialect::SglangV0_4},
};

// std::less<> lets the map be searched with a string_view without building a string first.
struct Targets {
  std::mutex m;
  std::map<std::string, EngineMetricsTarget, std::less<>> by_id;
};
// Allocated once and never destroyed, so the table stays valid for code that still runs during
// process exit.
Targets& targets() {
  static auto* t = new Targets();
  return *t;
}

// Holds the samples of one pass; an engine that gave none in that pass has no entry.
struct LatestSamples {
  std::mutex m;
  std::map<std::string, EngineSample> by_id;
};
LatestSamples& latest() {
  static auto* l = new LatestSamples();
  return *l;
}

// The asynchronous lock that keeps two passes (an ending and a new session's
// samplers may briefly coexist) from overlapping: a queue holding one token.
BoundedQueue<char>& pass_lock() {
  // The token is put in while the static is initialised, so no caller can see the queue before it
  // is ready to be taken.
  static auto* q = [] {
    auto* q = new BoundedQueue<char>(1);
    q->try_send('t');
    return q;
  }();
  return *q;
}

// The colon belongs to the set because the names looked up here contain it, as in
// "vllm:num_requests_running".
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal floating-point token as the exposition format writes it, including
// "NaN" and "+Inf"; the caller drops the values that are not finite.
std::optional<double> parse_float(std::string_view tok) {
  // std::from_chars accepts no leading plus sign, so it is cut off first: "+Inf" is read as "Inf".
  // The whole token must be used up, so "12abc" gives nothing, and so does a number too large for
  // a double.
  if (tok.empty()) return std::nullopt;
  std::string_view t = tok;
  if (t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

// The two vLLM dialects differ in the name of the cache gauge alone; both SGLang dialects share
// all three names. The return after the switch covers a value outside the enumerators.
EngineMetricNames engine_metric_names(EngineMetricsDialect d) {
  switch (d) {
    case EngineMetricsDialect::VllmV0_26:
      return {"vllm:kv_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"};
    case EngineMetricsDialect::VllmV0_8:
      return {"vllm:gpu_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"};
    case EngineMetricsDialect::SglangV0_5:
    case EngineMetricsDialect::SglangV0_4:
      return {"sglang:token_usage", "sglang:num_running_reqs", "sglang:num_queue_reqs"};
  }
  return {"sglang:token_usage", "sglang:num_running_reqs", "sglang:num_queue_reqs"};
}

// The engine name is compared without regard to ASCII case, the tag exactly, and the repository
// part not at all. For "vLLM" with "vllm/vllm-openai:v0.8.5@sha256:...", the digest is cut, the
// tag becomes "v0.8.5" and the second table row matches. An image without a tag is unknown.
std::optional<EngineMetricsDialect> engine_metrics_dialect(std::string_view engine, std::string_view image) {
  // A digest after "@" does not change which engine build this is.
  if (auto at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  auto colon = image.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A "/" after the first ":" means that ":" belonged to a registry's port.
  if (image.find('/', colon + 1) != std::string_view::npos) return std::nullopt;
  std::string_view tag = image.substr(colon + 1);
  std::string name(engine);
  for (auto& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& row : kDialects) {
    if (row.engine == name && row.tag == tag) return row.dialect;
  }
  return std::nullopt;
}

void register_engine_metrics_target(EngineMetricsTarget target) {
  auto& t = targets();
  std::lock_guard lk(t.m);
  // The key is copied out first because the target, with the id inside it, is moved in the next
  // call. Registering an id again replaces its target.
  std::string id = target.workload_id;
  t.by_id.insert_or_assign(std::move(id), std::move(target));
}

void remove_engine_metrics_target(std::string_view workload_id) {
  auto& t = targets();
  std::lock_guard lk(t.m);
  // An unknown id is ignored, so removing a target twice does no harm.
  if (auto it = t.by_id.find(workload_id); it != t.by_id.end()) t.by_id.erase(it);
}

void replace_engine_metrics_targets(std::vector<EngineMetricsTarget> list) {
  auto& t = targets();
  // Clearing and refilling happen under one lock, so a reader sees the old table or the new one,
  // never a half-filled one.
  std::lock_guard lk(t.m);
  t.by_id.clear();
  for (auto& target : list) {
    std::string id = target.workload_id;
    t.by_id.insert_or_assign(std::move(id), std::move(target));
  }
}

// Returning copies lets a pass suspend in its fetches without holding the mutex.
std::vector<EngineMetricsTarget> engine_metrics_targets() {
  auto& t = targets();
  std::lock_guard lk(t.m);
  std::vector<EngineMetricsTarget> out;
  out.reserve(t.by_id.size());
  for (const auto& [id, target] : t.by_id) out.push_back(target);
  return out;
}

std::vector<EngineSample> latest_engine_samples() {
  auto& l = latest();
  std::lock_guard lk(l.m);
  std::vector<EngineSample> out;
  out.reserve(l.by_id.size());
  for (const auto& [id, s] : l.by_id) out.push_back(s);
  return out;
}

// Reads the name, skips a label block, then takes the first token as the value. From
// `vllm:num_requests_running{model="a}b"} 3 1700` it returns the name and 3: the quoted brace does
// not end the labels, and the trailing timestamp is ignored.
std::optional<std::pair<std::string, double>> parse_prometheus_line(std::string_view line) {
  line = trim_ascii(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::size_t n = 0;
  while (n < line.size() && is_name_char(line[n])) ++n;
  // A name with nothing after it has no value to read.
  if (n == line.size()) return std::nullopt;
  std::string_view name = line.substr(0, n);
  std::string_view rest = line.substr(n);
  if (!rest.empty() && rest.front() == '{') {
    bool quoted = false;
    std::size_t i = 1;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (quoted) {
        if (c == '\\') {
          // Skipping the character after a backslash keeps an escaped quote from ending the label
          // value.
          ++i;  // the escaped character, whatever it is
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == '}') {
        break;
      }
    }
    // The labels never closed. The test is >= because a backslash at the very end can push the
    // index past the size.
    if (i >= rest.size()) return std::nullopt;
    rest = rest.substr(i + 1);
  }
  rest = trim_ascii(rest);
  std::size_t end = 0;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  auto v = parse_float(rest.substr(0, end));
  // NaN must not get through: extract_metric_value looks for the largest value, and every
  // comparison with NaN is false.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return std::pair<std::string, double>{std::string(name), *v};
}

std::optional<double> extract_metric_value(std::string_view body, std::string_view name) {
  std::optional<double> best;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t eol = body.find('\n', pos);
    std::string_view line = body.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // Moving one past the end stops the loop after a last line that has no newline.
    pos = eol == std::string_view::npos ? body.size() + 1 : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Cheap pre-check: only lines that start with the name can match it.
    std::string_view t = trim_ascii(line);
    // The character after the name must not be a name character, or "vllm:num_requests_running"
    // would also match a longer name such as "vllm:num_requests_running_total".
    if (t.size() <= name.size() || t.substr(0, name.size()) != name || is_name_char(t[name.size()])) continue;
    auto parsed = parse_prometheus_line(t);
    if (!parsed || parsed->first != name) continue;
    if (!best || parsed->second > *best) best = parsed->second;
  }
  return best;
}

std::optional<std::uint64_t> whole_count(std::optional<double> x) {
  // Writing the test as !(x >= 0) also refuses NaN. 3.0 becomes 3, while 2.5 and -1 give nothing.
  // Up to this bound a double holds every whole number exactly.
  if (!x || !(*x >= 0) || std::trunc(*x) != *x || *x > 9007199254740991.0) return std::nullopt;
  return static_cast<std::uint64_t>(*x);
}

bool append_metrics_chunk(std::string& body, std::string_view chunk, std::size_t limit) {
  // The room left is computed without underflow, even when the body is already over the limit.
  // With a limit of 10 and 8 bytes held, a chunk of 2 fits and one of 3 is refused. The second
  // test refuses even an empty chunk once the body is too long.
  if (chunk.size() > limit - std::min(limit, body.size()) || body.size() > limit) return false;
  body.append(chunk);
  return true;
}

Result<std::optional<EngineSample>, std::string> engine_sample_from_body(const EngineMetricsTarget& target,
                                                                         std::uint64_t cycle_ms,
                                                                         std::string_view body) {
  using R = Result<std::optional<EngineSample>, std::string>;
  if (!is_valid_utf8(body)) return Err{std::string("response is not UTF-8")};
  auto names = engine_metric_names(target.dialect);
  auto k = extract_metric_value(body, names.kv_cache);
  auto r = extract_metric_value(body, names.running);
  auto w = extract_metric_value(body, names.waiting);
  EngineSample s;
  // The engine reports a fraction, so 0.42 is stored as 42. A value outside 0 to 1 drops this
  // field and leaves the other two alone.
  if (k && *k >= 0 && *k <= 1) s.kv_cache_pct = *k * 100;
  s.num_running = whole_count(r);
  s.num_waiting = whole_count(w);
  // Having no usable metric is a success without a sample, so the pass skips the engine without
  // logging a warning.
  if (!s.kv_cache_pct && !s.num_running && !s.num_waiting) return R(std::optional<EngineSample>{});
  // The time is that of the cycle, not of the scrape, so all samples of one pass carry the same
  // stamp.
  s.ts = cycle_ms;
  s.workload_id = target.workload_id;
  s.gpu_ids = target.gpu_ids;
  return R(std::optional<EngineSample>(std::move(s)));
}

awaitable<std::vector<EngineSample>> run_engine_metrics_pass(std::uint64_t cycle_ms, EngineMetricsFetch fetch) {
  auto& lock = pass_lock();
  // Waiting for the token suspends this coroutine instead of blocking its thread. The destructor
  // below puts the token back on every way out, exceptions included; the queue has room because
  // the holder took the only token.
  co_await lock.receive();
  struct Unlock {
    BoundedQueue<char>& q;
    ~Unlock() { q.try_send('t'); }
  } unlock{lock};

  // A private copy keeps references to its elements valid across the fetches. A target removed
  // during the pass is still scraped, and its sample still stored.
  const auto list = engine_metrics_targets();
  std::vector<EngineSample> samples;
  std::size_t next = 0;
  // Each lane takes the next target whenever its scrape has finished, so at most
  // as many scrapes are in flight as there are lanes, all within this task.
  auto lane = [&]() -> awaitable<void> {
    while (next < list.size()) {
      // No co_await stands between the bounds test and this increment. The lanes rely on that, and
      // on running one at a time, to share the index without a lock.
      const EngineMetricsTarget& t = list[next++];
      auto body = co_await fetch(t);
      std::string error;
      if (body) {
        auto s = engine_sample_from_body(t, cycle_ms, body.value());
        if (s) {
          if (s.value()) samples.push_back(std::move(*s.value()));
          continue;
        }
        error = s.error();
      } else {
        error = body.error();
      }
      // A failed target is logged and left out; the lane goes on with the next one.
      log::warn(kEngineMetricsLog, "engine metrics probe omitted", {{"workload_id", t.workload_id}, {"error", error}});
    }
  };
  using namespace asio::experimental::awaitable_operators;
  // The count of lane() calls below is written out by hand, so this stops the build when the
  // constant changes without them.
  static_assert(kEngineMetricsParallelScrapes == 8);
  co_await (lane() && lane() && lane() && lane() && lane() && lane() && lane() && lane());

  {
    auto& l = latest();
    std::lock_guard lk(l.m);
    // Old samples are dropped first, so an engine that failed in this pass disappears instead of
    // showing stale numbers.
    l.by_id.clear();
    for (const auto& s : samples) l.by_id.insert_or_assign(s.workload_id, s);
  }
  co_return samples;
}

EngineMetricsFetch engine_metrics_http_fetch(std::chrono::milliseconds limit) {
  return [limit](const EngineMetricsTarget& t) -> awaitable<Result<std::string, std::string>> {
    using R = Result<std::string, std::string>;
    auto r = co_await net::plain_http_get(t.host, t.port, "/metrics", limit, kEngineMetricsBodyLimit);
    if (!r) {
      // The text names the size that kEngineMetricsBodyLimit sets (1,048,576 bytes), so the two
      // must change together.
      if (r.error().kind == net::PlainHttpErrorKind::TooLarge) co_return R(Err{std::string("response exceeded 1 MiB")});
      co_return R(Err{std::move(r.error().message)});
    }
    if (r->status < 200 || r->status > 299) co_return R(Err{fmt::format("HTTP {} {}", r->status, r->reason)});
    co_return R(std::move(r->body));
  };
}

nlohmann::ordered_json engine_samples_to_json(const std::vector<EngineSample>& samples) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& s : samples) {
    nlohmann::ordered_json o;
    o["ts"] = s.ts;
    o["workloadId"] = s.workload_id;
    o["gpuIds"] = s.gpu_ids;
    // A missing metric leaves its key out instead of writing null or 0, so readers can tell "not
    // reported" from zero.
    if (s.kv_cache_pct) o["kvCachePct"] = *s.kv_cache_pct;
    if (s.num_running) o["numRunning"] = *s.num_running;
    if (s.num_waiting) o["numWaiting"] = *s.num_waiting;
    arr.push_back(std::move(o));
  }
  return arr;
}

void serialize_engine_samples(nlohmann::ordered_json& obj, const std::vector<EngineSample>& samples) {
  obj["engineSamples"] = engine_samples_to_json(samples);
}

}  // namespace gpuz
