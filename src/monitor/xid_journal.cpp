/*
 * Keeps a bounded record of XID events per GPU, with the time spans that were covered and the
 * losses within them, and saves it across restarts within one boot. The free functions change or
 * read an XidJournalState; XidJournal wraps one behind a lock, and the process-wide instance
 * answers queries. Whatever falls out of the event list is turned into a loss entry, so a reader
 * can see that something is missing. The saved file is written by hand and read back by a strict
 * parser that accepts exactly the same keys, so the two must change together. load_xid_journal
 * replaces the whole state.
 */
#include "monitor/xid_journal.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/fixed_temp.hpp"
#include "base/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

namespace gpuz {

namespace {

constexpr std::uint64_t kCountMax = std::numeric_limits<std::uint64_t>::max();

// Testing against the maximum minus b avoids the wrap that a + b could cause: the maximum less 1,
// plus 3, stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kCountMax - b ? kCountMax : a + b; }

// The inverse of xid_loss_reason_name. A new reason needs both functions, or a saved journal that
// uses it is rejected as a whole when read.
std::optional<XidLossReason> reason_from_name(std::string_view s) {
  if (s == "evicted") return XidLossReason::Evicted;
  if (s == "unattributed") return XidLossReason::Unattributed;
  if (s == "compacted") return XidLossReason::Compacted;
  return std::nullopt;
}

}  // namespace

std::string_view xid_loss_reason_name(XidLossReason r) {
  switch (r) {
    case XidLossReason::Evicted: return "evicted";
    case XidLossReason::Unattributed: return "unattributed";
    case XidLossReason::Compacted: return "compacted";
  }
  return "evicted";
}

// Finds or creates the journal of a GPU. Once kXidMaxGpus journals exist, a new GPU gets null,
// which callers must handle, while known GPUs are still found.
GpuJournal* xid_gpu_journal_entry(XidJournalState& state, const std::string& uuid) {
  auto it = state.gpus.find(uuid);
  if (it != state.gpus.end()) return &it->second;
  if (state.gpus.size() >= kXidMaxGpus) return nullptr;
  return &state.gpus.emplace(uuid, GpuJournal{}).first->second;
}

// Adds without checking the limit; cap_xid_events has to follow to bring the list back within
// kXidMaxEvents.
void push_xid_event(GpuJournal& journal, std::uint64_t code, std::int64_t at) {
  journal.events.push_back(XidJournalEvent{code, at});
}

void cap_xid_events(GpuJournal& journal) {
  while (journal.events.size() > kXidMaxEvents) {
    XidJournalEvent oldest = journal.events.front();
    journal.events.pop_front();
    // The evicted event leaves its time behind as a loss that starts and ends at that moment.
    record_xid_loss(journal, oldest.at, oldest.at, XidLossReason::Evicted);
  }
}

void record_xid_loss(GpuJournal& journal, std::int64_t from, std::int64_t to, XidLossReason reason) {
  // Evictions in a row grow one entry instead of filling the list: events evicted at 100 and then
  // 250 give one loss from 100 to 250 with count 2. If a loss with another reason lies between
  // them, a new entry begins.
  if (reason == XidLossReason::Evicted && !journal.losses.empty() &&
      journal.losses.back().reason == XidLossReason::Evicted) {
    XidLoss& newest = journal.losses.back();
    // Minimum and maximum are used because the times need not arrive in order.
    newest.from = std::min(newest.from, from);
    newest.to = std::max(newest.to, to);
    newest.count = saturating_add(newest.count, 1);
    return;
  }
  journal.losses.push_back(XidLoss{from, to, 1, reason});
  compact_xid_losses(journal);
}

void compact_xid_losses(GpuJournal& journal) {
  auto& l = journal.losses;
  if (l.size() <= kXidMaxLosses) return;
  // Fold the surplus into one "compacted" loss at the old end, oldest first.
  std::size_t surplus = l.size() - kXidMaxLosses;
  // Surplus plus one entries become one, which leaves exactly the limit. With one entry too many,
  // l[1] is the start, l[0] is folded into it, the result goes back to l[1] and l[0] is erased.
  // The counts are added, so the number of lost events survives, but the separate reasons do not.
  // This needs kXidMaxLosses to be at least 1.
  XidLoss folded = l[surplus];
  for (std::size_t i = 0; i < surplus; ++i) {
    folded.from = std::min(folded.from, l[i].from);
    folded.to = std::max(folded.to, l[i].to);
    folded.count = saturating_add(folded.count, l[i].count);
  }
  folded.reason = XidLossReason::Compacted;
  l[surplus] = folded;
  l.erase(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(surplus));
}

void cap_xid_coverage(GpuJournal& journal) {
  auto& c = journal.coverage;
  // Keeps the newest segments. Unlike evicted events, dropped coverage leaves no loss entry.
  if (c.size() > kXidMaxSegments) c.erase(c.begin(), c.end() - static_cast<std::ptrdiff_t>(kXidMaxSegments));
}

void extend_xid_coverage(GpuJournal& journal, std::int64_t now) {
  // Without a segment there is nothing to extend; this function never opens one.
  if (journal.coverage.empty()) return;
  auto& newest = journal.coverage.back();
  // The maximum keeps a segment from shrinking when the clock steps back.
  newest.to = std::max(newest.to, now);
}

void touch_xid_coverage(XidJournalState& state, std::int64_t now) {
  for (const auto& uuid : state.live) {
    auto it = state.gpus.find(uuid);
    // A live GPU may have no journal, for instance when the table was full; it is skipped.
    if (it != state.gpus.end()) extend_xid_coverage(it->second, now);
  }
}

// Answers for each distinct uuid in the order asked, up to kXidMaxQueryGpus. An unknown GPU still
// gets an entry, with empty lists, so the caller can match answers to questions.
XidJournalReport xid_journal_report(const XidJournalState& state, const std::vector<std::string>& uuids,
                                    std::int64_t since, std::int64_t now) {
  XidJournalReport report;
  report.boot_id = state.boot_id;
  report.sampled_at = now;
  report.events_since = since;
  std::set<std::string_view> seen;
  for (const auto& uuid : uuids) {
    if (report.gpus.size() >= kXidMaxQueryGpus) break;
    // Repeats are dropped before they count towards the limit. The set holds views into the
    // caller's strings, which outlive it.
    if (!seen.insert(uuid).second) continue;
    XidGpuReport g;
    g.uuid = uuid;
    g.live = state.live.count(uuid) > 0;
    if (auto it = state.gpus.find(uuid); it != state.gpus.end()) {
      for (const auto& e : it->second.events) {
        // Only events are filtered by time, with the bound included. Coverage and losses are given
        // whole, so the reader can judge what an empty event list means.
        if (e.at >= since) g.events.push_back(e);
      }
      g.coverage = it->second.coverage;
      g.losses = it->second.losses;
    }
    report.gpus.push_back(std::move(g));
  }
  return report;
}

// Returns one matching code per call and nothing at the end. The cursor belongs to one report and
// must be passed back unchanged between calls.
std::optional<std::uint64_t> next_xid_event_in_window(const XidJournalReport& report, std::int64_t since,
                                                      std::int64_t until, XidEventCursor& cursor) {
  // Moving to the next GPU resets the event index, or its first events would be skipped.
  for (; cursor.gpu < report.gpus.size(); ++cursor.gpu, cursor.event = 0) {
    const auto& events = report.gpus[cursor.gpu].events;
    while (cursor.event < events.size()) {
      // The index advances before the test, so the next call resumes after the event just
      // returned. Both ends of the window count: for 100 to 200, events at 100 and 200 match and
      // one at 201 does not.
      const auto& e = events[cursor.event++];
      if (e.at >= since && e.at <= until) return e.code;
    }
  }
  return std::nullopt;
}

nlohmann::ordered_json serialize_xid_journal_report(const XidJournalReport& report) {
  using J = nlohmann::ordered_json;
  J gpus = J::array();
  for (const auto& g : report.gpus) {
    J events = J::array(), coverage = J::array(), losses = J::array();
    for (const auto& e : g.events) events.push_back(J{{"code", e.code}, {"at", e.at}});
    for (const auto& s : g.coverage) coverage.push_back(J{{"from", s.from}, {"to", s.to}});
    for (const auto& l : g.losses) {
      losses.push_back(J{{"from", l.from}, {"to", l.to}, {"count", l.count}, {"reason", xid_loss_reason_name(l.reason)}});
    }
    gpus.push_back(J{{"uuid", g.uuid}, {"live", g.live}, {"events", std::move(events)},
                     {"coverage", std::move(coverage)}, {"losses", std::move(losses)}});
  }
  J out;
  // An unknown boot id is written as null, so the key is there in either case.
  out["bootId"] = report.boot_id ? J(*report.boot_id) : J(nullptr);
  out["sampledAt"] = report.sampled_at;
  out["eventsSince"] = report.events_since;
  out["gpus"] = std::move(gpus);
  return out;
}

namespace {

void append_json_string(std::string& out, const std::string& s) {
  // Texts from the driver are not trusted to be UTF-8; bad bytes are replaced
  // rather than making the whole journal unwritable.
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Without a boot id there is nothing to save, since journal_from_file could not match the file to
// a boot.
std::optional<std::string> serialize_persisted_journal(const XidJournalState& state) {
  if (!state.boot_id) return std::nullopt;
  std::string out;
  // Just an estimate that avoids repeated growth; a longer text still fits, because the string
  // grows as needed.
  out.reserve(64 + state.gpus.size() * (kXidMaxEvents * 40 + kXidMaxSegments * 40 + kXidMaxLosses * 80 + 64));
  out += R"({"version":1,"bootId":)";
  append_json_string(out, *state.boot_id);
  out += R"(,"gpus":{)";
  bool first_gpu = true;
  for (const auto& [uuid, j] : state.gpus) {
    if (!first_gpu) out += ',';
    first_gpu = false;
    append_json_string(out, uuid);
    out += R"(:{"events":[)";
    for (std::size_t i = 0; i < j.events.size(); ++i) {
      if (i) out += ',';
      // Doubled braces are how fmt writes a literal brace; the single pairs take the code and the
      // time.
      fmt::format_to(std::back_inserter(out), R"({{"code":{},"at":{}}})", j.events[i].code, j.events[i].at);
    }
    out += R"(],"coverage":[)";
    for (std::size_t i = 0; i < j.coverage.size(); ++i) {
      if (i) out += ',';
      fmt::format_to(std::back_inserter(out), R"({{"from":{},"to":{}}})", j.coverage[i].from, j.coverage[i].to);
    }
    out += R"(],"losses":[)";
    for (std::size_t i = 0; i < j.losses.size(); ++i) {
      if (i) out += ',';
      const auto& l = j.losses[i];
      fmt::format_to(std::back_inserter(out), R"({{"from":{},"to":{},"count":{},"reason":"{}"}})", l.from, l.to,
                     l.count, xid_loss_reason_name(l.reason));
    }
    out += "]}";
  }
  out += "}}";
  return out;
}

namespace {

using JsonV = nlohmann::json;

// Carries the reason for a refusal from the nested checks up to parse_persisted_journal, which
// catches it and returns the text as an error.
struct StrictError {
  std::string what;
};

[[noreturn]] void reject(std::string what) { throw StrictError{std::move(what)}; }

// The object's members, each key exactly once and nothing else.
void expect_keys(const JsonV& j, std::initializer_list<std::string_view> keys, std::string_view where) {
  if (!j.is_object()) reject(fmt::format("{} is not an object", where));
  // Equal size plus every expected key present leaves no room for an extra one. An object with
  // "version", "bootId" and "other" passes this count but fails below for lacking "gpus". The
  // expected list must not repeat a key.
  if (j.size() != keys.size()) reject(fmt::format("{} has unknown or missing keys", where));
  for (auto k : keys) {
    if (!j.contains(std::string(k))) reject(fmt::format("{} lacks \"{}\"", where, k));
  }
}

std::uint64_t unsigned_of(const JsonV& j, std::string_view what) {
  // The JSON library stores whole numbers without a minus sign as unsigned, so -1 and 1.0 are both
  // refused here.
  if (!j.is_number_unsigned()) reject(fmt::format("\"{}\" is not an unsigned integer", what));
  return j.get<std::uint64_t>();
}

std::int64_t signed_of(const JsonV& j, std::string_view what) {
  // Non-negative numbers arrive as unsigned, so they need this branch of their own. Values above
  // the signed maximum are refused instead of turning negative in the cast.
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      reject(fmt::format("\"{}\" is out of range", what));
    }
    return static_cast<std::int64_t>(v);
  }
  if (!j.is_number_integer()) reject(fmt::format("\"{}\" is not an integer", what));
  return j.get<std::int64_t>();
}

const JsonV& array_of(const JsonV& j, std::string_view what) {
  if (!j.is_array()) reject(fmt::format("\"{}\" is not an array", what));
  return j;
}

}  // namespace

// Accepts exactly the layout that serialize_persisted_journal writes; one bad field rejects the
// whole text. The size limits are not applied here but in journal_from_file.
Result<XidJournalState, std::string> parse_persisted_journal(std::string_view text) {
  // The parser keeps the last of repeated keys; a callback sees every key first.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto watch = [&](int, JsonV::parse_event_t event, JsonV& parsed) {
    switch (event) {
      // Each open object gets its own key set, so "from" may appear in many segments but not twice
      // in one.
      case JsonV::parse_event_t::object_start: open_objects.emplace_back(); break;
      case JsonV::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case JsonV::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default: break;
    }
    // Returning true keeps the value; false would remove it from the parsed document.
    return true;
  };
  // The last argument turns off exceptions, so malformed text comes back as a discarded document.
  JsonV doc = JsonV::parse(text.begin(), text.end(), watch, false);
  if (doc.is_discarded()) return Err{std::string("not JSON")};
  if (repeated) return Err{std::string("a key is repeated")};
  try {
    XidJournalState state;
    expect_keys(doc, {"version", "bootId", "gpus"}, "the journal");
    if (unsigned_of(doc.at("version"), "version") != 1) reject("unknown version");
    if (!doc.at("bootId").is_string()) reject("\"bootId\" is not a string");
    state.boot_id = doc.at("bootId").get<std::string>();
    const JsonV& gpus = doc.at("gpus");
    if (!gpus.is_object()) reject("\"gpus\" is not an object");
    for (const auto& [uuid, g] : gpus.items()) {
      expect_keys(g, {"events", "coverage", "losses"}, "a GPU journal");
      GpuJournal journal;
      for (const JsonV& e : array_of(g.at("events"), "events")) {
        expect_keys(e, {"code", "at"}, "an event");
        // Braced initialisers are evaluated from left to right, so a bad code is reported before a
        // bad time.
        journal.events.push_back(XidJournalEvent{unsigned_of(e.at("code"), "code"), signed_of(e.at("at"), "at")});
      }
      for (const JsonV& s : array_of(g.at("coverage"), "coverage")) {
        expect_keys(s, {"from", "to"}, "a coverage segment");
        journal.coverage.push_back(XidCoverageSegment{signed_of(s.at("from"), "from"), signed_of(s.at("to"), "to")});
      }
      for (const JsonV& l : array_of(g.at("losses"), "losses")) {
        expect_keys(l, {"from", "to", "count", "reason"}, "a loss");
        if (!l.at("reason").is_string()) reject("\"reason\" is not a string");
        auto reason = reason_from_name(l.at("reason").get<std::string>());
        if (!reason) reject("unknown loss reason");
        journal.losses.push_back(XidLoss{signed_of(l.at("from"), "from"), signed_of(l.at("to"), "to"),
                                         unsigned_of(l.at("count"), "count"), *reason});
      }
      state.gpus.emplace(uuid, std::move(journal));
    }
    return state;
  } catch (const StrictError& e) {
    return Err{e.what};
  } catch (const nlohmann::json::exception& e) {
    return Err{std::string(e.what())};
  }
}

// Gives the state to start from. With no content, no known boot id, an unreadable journal or one
// from another boot, it is an empty state carrying the current boot id. The live set is empty in
// every case, as the file does not store it.
XidJournalState journal_from_file(const std::optional<std::string>& content, const std::optional<std::string>& boot) {
  XidJournalState fresh;
  fresh.boot_id = boot;
  if (!content || !boot) return fresh;
  auto parsed = parse_persisted_journal(*content);
  if (!parsed || parsed->boot_id != boot) return fresh;
  XidJournalState state;
  state.boot_id = boot;
  for (auto& [uuid, journal] : parsed->gpus) {
    if (state.gpus.size() >= kXidMaxGpus) break;
    // Trims each list, since the file may hold more than the current limits allow. Compaction must
    // be called separately and last: evictions can merge into the newest loss without compacting,
    // which would leave an overlong loss list as it was.
    cap_xid_events(journal);
    cap_xid_coverage(journal);
    compact_xid_losses(journal);
    state.gpus.emplace(uuid, std::move(journal));
  }
  return state;
}

// Creates the directory, replaces the file through a temporary one, then syncs the directory. Each
// step returns its error at once, so success means that all of them succeeded.
Result<void, IoError> write_journal_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path parent = path.parent_path();
  if (!path.has_filename()) return Err{IoError::invalid_input("journal path has no parent")};
  auto os = [](std::error_code ec) { return Err{IoError::from_os(ec)}; };
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // With an empty parent nothing was created, and the error code is still clear.
  if (ec) return os(ec);
  std::filesystem::path temp = path;
  // The temporary file lies beside the target: "a.json" is written through "a.json.tmp".
  temp.replace_extension("json.tmp");
  if (auto r = replace_through_fixed_temp(path, temp, bytes, "XID journal"); !r) return r;
  // The sync makes the new directory entry last through a power loss. A bare file name has an
  // empty parent, which cannot be opened, so "." stands for it.
  if (auto d = fsync_dir(parent.empty() ? std::filesystem::path(".") : parent); !d) return os(d.error());
  return {};
}

std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path) {
  std::filesystem::path dir = manifest_path.parent_path();
  // A manifest path without a directory, such as "manifest.json", places the journal in the
  // default directory.
  if (dir.empty()) dir = kXidJournalDefaultDir;
  return dir / kXidJournalFileName;
}

std::optional<std::string> read_boot_id(const std::filesystem::path& file) {
  auto content = read_file(file);
  if (!content) return std::nullopt;
  std::string_view t = *content;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // A blank file counts as no boot id. Trimming the ends matters because journal_from_file
  // compares ids exactly, and a trailing newline would make them differ.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

XidJournal::XidJournal(std::optional<std::string> boot_id) : state_(XidJournalState{std::move(boot_id), {}, {}}) {}

void XidJournal::install(XidJournalState state) {
  auto g = state_.lock();
  // If the lock reports the state as poisoned, the new state is dropped and the caller is not
  // told.
  if (g.poisoned()) return;
  *g = std::move(state);
}

XidJournalReport XidJournal::query(const std::vector<std::string>& uuids, std::int64_t since, std::int64_t now) {
  auto g = state_.lock();
  // A poisoned state is not read. The answer is built from an empty one with a freshly read boot
  // id, so every GPU shows as not live, with no events, coverage or losses.
  if (g.poisoned()) {
    XidJournalState empty;
    empty.boot_id = read_boot_id();
    return xid_journal_report(empty, uuids, since, now);
  }
  return xid_journal_report(*g, uuids, since, now);
}

XidJournal& xid_journal() {
  // The boot id is read once, on first use, and the object is never destroyed, so it can still be
  // used during process exit.
  static auto* j = new XidJournal(read_boot_id());
  return *j;
}

// Must run before events are recorded, because install overwrites the whole state, including
// anything gathered by then. Without a boot id the file is not even opened, as its content could
// not be used.
void load_xid_journal(const std::filesystem::path& path) {
  std::optional<std::string> boot = read_boot_id();
  std::optional<std::string> content;
  if (boot) {
    if (auto r = read_file(path)) content = std::move(*r);
  }
  xid_journal().install(journal_from_file(content, boot));
}

XidJournalReport query_xid_journal(const std::vector<std::string>& uuids, std::int64_t since) {
  // The clock value is cast because the journal keeps its times as signed 64-bit numbers.
  return xid_journal().query(uuids, since, static_cast<std::int64_t>(epoch_millis_now()));
}

}  // namespace gpuz
