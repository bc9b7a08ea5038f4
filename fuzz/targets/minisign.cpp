// A release's minisign public key and signature file, and the artifact they are
// said to sign: three parts separated by NUL bytes.
#include "selfupdate/minisign.hpp"

#include "../fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = gpuz::fuzz::split_parts(gpuz::fuzz::as_text(data, size), 3);
  (void)gpuz::selfupdate::verify_signed_artifact(parts[0], parts[2], parts[1], "gpu-zorvane-worker", "");
  (void)gpuz::selfupdate::is_build_id(parts[0]);
  return 0;
}
