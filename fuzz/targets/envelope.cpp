// One inbound control-channel frame, as the controller (or anyone on its path)
// could send it.
#include "module/envelope.hpp"

#include "../fuzz_input.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = gpuz::accept_inbound_text(gpuz::fuzz::as_text(data, size));
  if (!m) return 0;
  // An accepted frame can be written again, and reads back as itself.
  auto text = gpuz::encode_ws_message(*m);
  if (!text) return 0;  // a payload with text that is not UTF-8 after unescaping
  auto again = gpuz::accept_inbound_text(*text);
  if (!again || again->type != m->type || again->request_id != m->request_id || again->timestamp != m->timestamp) {
    std::abort();
  }
  return 0;
}
