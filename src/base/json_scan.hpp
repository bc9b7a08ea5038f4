// Reading a large JSON text without building its value tree: the text is checked
// by the record layer's own parser, with every refusal and the nesting limit of
// `json::parse`, and each value is reported to the reader as it is read, so a
// reader that keeps a few members of a long answer pays for those alone.
#pragma once

#include "base/json_record.hpp"

#include <string_view>

namespace gpuz::json {

// What a scan reports of a text, in the order of the text: the structure, each
// member's key before its value, and each value that holds no other. A key given
// twice is reported twice; a reader that keeps the last one reads as `parse` does.
class ScanEvents {
 public:
  virtual ~ScanEvents() = default;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  // The key of the member whose value comes next, decoded; valid during the call.
  virtual void key(std::string_view key) = 0;
  // A string value, decoded; valid during the call.
  virtual void string(std::string_view text) = 0;
  // null, a boolean or a number, as `parse` would hold it.
  virtual void scalar(const Value& value) = 0;
  // Asked right after `key`: true when the reader keeps nothing of that member's
  // value. The value is then checked as any other, with the same refusals, but
  // nothing of it is reported, and its plain forms are stepped over without being
  // read value by value.
  virtual bool skip_value() { return false; }
};

// Reads one JSON text as `parse` does (the same refusals, the nesting limit of 128
// levels) without building its values: for a large answer of which a reader keeps
// a few members. A refused text may have reported its start before the refusal.
Result<void, ReadError> scan(std::string_view text, ScanEvents& events);
// The same, reporting a number beyond the range of a double as `numbers` says.
Result<void, ReadError> scan(std::string_view text, ScanEvents& events, OutOfRangeNumbers numbers);

}  // namespace gpuz::json
