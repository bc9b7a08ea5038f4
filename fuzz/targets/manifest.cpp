// The node manifest, a file an operator (or a tool of theirs) writes. A manifest
// that reads is written as the worker writes its file, and that file reads back as
// the same manifest: a field lost or changed on the way would change the node's
// configuration at its next write.
#include "node/manifest.hpp"

#include "../fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = gpuz::manifest_from_text(gpuz::fuzz::as_text(data, size));
  if (!m) return 0;
  const auto valid = gpuz::validate_node_manifest(*m);
  (void)gpuz::manifest_public_view(*m);

  const auto value = gpuz::manifest_to_value(*m);
  auto from_value = gpuz::manifest_from_value(value);
  GPUZ_FUZZ_CHECK(from_value.ok() && *from_value == *m);
  // The text the file holds after a write.
  auto text = gpuz::json::dump_pretty(value);
  GPUZ_FUZZ_CHECK(text.ok());
  auto again = gpuz::manifest_from_text(*text);
  GPUZ_FUZZ_CHECK(again.ok() && *again == *m);
  GPUZ_FUZZ_CHECK(gpuz::validate_node_manifest(*again).ok() == valid.ok());
  auto rewritten = gpuz::json::dump_pretty(gpuz::manifest_to_value(*again));
  GPUZ_FUZZ_CHECK(rewritten.ok() && *rewritten == *text);
  return 0;
}
