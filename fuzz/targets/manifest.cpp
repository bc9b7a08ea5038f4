// The node manifest, a file an operator (or a tool of theirs) writes.
#include "node/manifest.hpp"

#include "../fuzz_input.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = gpuz::manifest_from_text(gpuz::fuzz::as_text(data, size));
  if (!m) return 0;
  (void)gpuz::validate_node_manifest(*m);
  (void)gpuz::manifest_public_view(*m);
  // What was read is written as a value that reads back.
  if (!gpuz::manifest_from_value(gpuz::manifest_to_value(*m))) std::abort();
  return 0;
}
