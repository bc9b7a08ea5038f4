// The JSON record layer every file and payload from outside goes through.
#include "base/json_record.hpp"
#include "base/json_scan.hpp"

#include "../fuzz_input.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using gpuz::json::Value;

// Builds the value a scan reports, keeping the last of a repeated key in the
// place where it first stood, as the tree parser does.
class Rebuild final : public gpuz::json::ScanEvents {
 public:
  Value root;

  void begin_array() override { open(Value::array()); }
  void begin_object() override { open(Value::object()); }
  void end_array() override { close(); }
  void end_object() override { close(); }
  void key(std::string_view k) override { keys_.back().assign(k); }
  void string(std::string_view text) override { put(Value(std::string(text))); }
  void scalar(const Value& v) override { put(v); }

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

  std::vector<Value> open_;
  std::vector<std::string> keys_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);
  auto doc = gpuz::json::parse_document(text);
  auto plain = gpuz::json::parse(text);
  auto kept = gpuz::json::parse_keeping_repeats(text);
  Rebuild rebuilt;
  auto scanned = gpuz::json::scan(text, rebuilt);
  // The parsers and the scan accept exactly the same texts, and refuse the others
  // with the same words at the same place.
  if (doc.ok() != plain.ok() || doc.ok() != kept.ok() || doc.ok() != scanned.ok()) std::abort();
  if (!doc) {
    if (scanned.error().message != plain.error().message) std::abort();
    return 0;
  }
  // The scan reports the values the tree holds.
  if (rebuilt.root != *plain) std::abort();
  (void)gpuz::json::refuse_repeated_keys(doc->node());
  // Whatever was read can be written and read again.
  auto written = gpuz::json::dump_compact(*plain);
  if (written && !gpuz::json::parse(*written)) std::abort();
  return 0;
}
