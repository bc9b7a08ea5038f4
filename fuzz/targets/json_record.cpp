// The JSON record layer every file and payload from outside goes through.
#include "base/json_record.hpp"

#include "../fuzz_input.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);
  auto doc = gpuz::json::parse_document(text);
  auto plain = gpuz::json::parse(text);
  auto kept = gpuz::json::parse_keeping_repeats(text);
  // The three parsers accept exactly the same texts.
  if (doc.ok() != plain.ok() || doc.ok() != kept.ok()) std::abort();
  if (!doc) return 0;
  (void)gpuz::json::refuse_repeated_keys(doc->node());
  // Whatever was read can be written and read again.
  auto written = gpuz::json::dump_compact(*plain);
  if (written && !gpuz::json::parse(*written)) std::abort();
  return 0;
}
