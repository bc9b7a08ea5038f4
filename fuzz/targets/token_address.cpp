// An enrollment token (typed by an operator or published in a file) and a
// controller address (configuration, or taken from a token).
#include "discovery/controller_endpoint.hpp"
#include "enroll.hpp"

#include "../fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);
  (void)gpuz::parse_enrollment_token(text);
  (void)gpuz::validate_controller_url(text);
  (void)gpuz::parse_controller_endpoint(text);
  return 0;
}
