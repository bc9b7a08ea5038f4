// The JSON record layer every file and payload from outside goes through.
#include "base/json_record.hpp"
#include "base/json_scan.hpp"

#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using gpuz::json::Value;

// Whether a member of this key goes unreported in the second scan: keys of odd
// length, so that skipped and reported members mix at every depth.
bool skipped(std::string_view key) { return key.size() % 2 == 1; }

// Builds the value a scan reports, keeping the last of a repeated key in the
// place where it first stood, as the tree parser does. A reader that skips
// members asks for the values of `skipped` keys to go unreported.
class Rebuild final : public gpuz::json::ScanEvents {
 public:
  explicit Rebuild(bool skipping = false) : skipping_(skipping) {}
  Value root;

  void begin_array() override { open(Value::array()); }
  void begin_object() override { open(Value::object()); }
  void end_array() override { close(); }
  void end_object() override { close(); }
  void key(std::string_view k) override { keys_.back().assign(k); }
  void string(std::string_view text) override { put(Value(std::string(text))); }
  void scalar(const Value& v) override { put(v); }
  bool skip_value() override { return skipping_ && skipped(keys_.back()); }

 private:
  void open(Value v) {
    open_.push_back(std::move(v));
    keys_.emplace_back();
  }
  void close() {
    Value v = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    put(std::move(v));
  }
  void put(Value v) {
    if (open_.empty()) {
      root = std::move(v);
    } else if (open_.back().is_array()) {
      open_.back().push_back(std::move(v));
    } else {
      open_.back()[keys_.back()] = std::move(v);
    }
  }

  bool skipping_;
  std::vector<Value> open_;
  std::vector<std::string> keys_;
};

// The tree without the members of skipped keys, at any depth.
Value without_skipped(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(without_skipped(e));
    return out;
  }
  if (!v.is_object()) return v;
  Value out = Value::object();
  for (const auto& [k, member] : v.items()) {
    if (!skipped(k)) out[k] = without_skipped(member);
  }
  return out;
}

// The deepest nesting of arrays and objects in a JSON text.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

// Whether a value holds a number past the range of a double, which nlohmann reads
// as infinite and the worker refuses.
bool holds_infinity(const gpuz::fuzz::Tree& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) {
      if (holds_infinity(e)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);
  auto doc = gpuz::json::parse_document(text);
  auto plain = gpuz::json::parse(text);
  auto kept = gpuz::json::parse_keeping_repeats(text);
  Rebuild rebuilt;
  auto scanned = gpuz::json::scan(text, rebuilt);
  Rebuild partial(true);
  auto skipping = gpuz::json::scan(text, partial);
  // The parsers and the scan accept exactly the same texts, and refuse the others
  // with the same words at the same place, whether a member is skipped or read.
  if (doc.ok() != plain.ok() || doc.ok() != kept.ok() || doc.ok() != scanned.ok() || doc.ok() != skipping.ok())
    std::abort();
  // Every JSON text within the nesting limit is read, and as another parser reads
  // it (nlohmann's, which also folds a repeated key to its last value): a valid
  // escape, a surrogate pair, a number or a character refused would pass every
  // check of agreement above. Left aside: a byte order mark in front, which that
  // parser skips, and numbers past a double's range, which it reads as infinite.
  const auto reference =
      nesting(text) <= 128 && !text.starts_with("\xEF\xBB\xBF") ? gpuz::fuzz::input_tree(text) : std::nullopt;
  if (reference && !holds_infinity(*reference)) {
    if (!plain) {
      std::fprintf(stderr, "oracle failed: valid JSON refused: %s\n", plain.error().message.c_str());
      std::abort();
    }
    GPUZ_FUZZ_CHECK(*plain == *reference);
  }
  if (!doc) {
    if (scanned.error().message != plain.error().message) std::abort();
    if (skipping.error().message != plain.error().message) std::abort();
    return 0;
  }
  // The scan reports the values the tree holds, and nothing of a skipped member.
  if (rebuilt.root != *plain) std::abort();
  if (partial.root != without_skipped(*plain)) std::abort();
  // A key given twice in any object, at any depth, is refused, and nothing else:
  // held against the input's keys as another parser reads them.
  if (const auto repeated = gpuz::fuzz::repeats_a_key(text))
    GPUZ_FUZZ_CHECK(gpuz::json::refuse_repeated_keys(doc->node()).ok() == !*repeated);
  // Whatever was read can be written and read again.
  auto written = gpuz::json::dump_compact(*plain);
  if (written && !gpuz::json::parse(*written)) std::abort();
  return 0;
}
