// The JSON record layer every file and payload from outside goes through.
#include "base/json_record.hpp"
#include "base/json_scan.hpp"

#include "../fuzz_input.hpp"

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
  if (!doc) {
    if (scanned.error().message != plain.error().message) std::abort();
    if (skipping.error().message != plain.error().message) std::abort();
    return 0;
  }
  // The scan reports the values the tree holds, and nothing of a skipped member.
  if (rebuilt.root != *plain) std::abort();
  if (partial.root != without_skipped(*plain)) std::abort();
  (void)gpuz::json::refuse_repeated_keys(doc->node());
  // Whatever was read can be written and read again.
  auto written = gpuz::json::dump_compact(*plain);
  if (written && !gpuz::json::parse(*written)) std::abort();
  return 0;
}
