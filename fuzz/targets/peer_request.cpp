// What another node sends the model-transfer listener: a request path after the
// file prefix, a range header (against a file size taken from the input), and an
// authorization header; and the head a probed listener answers with.
#include "gateway/credentials.hpp"
#include "gateway/peer_files.hpp"
#include "modules/model_transfer/probe.hpp"

#include "../fuzz_input.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = gpuz::fuzz::split_parts(gpuz::fuzz::as_text(data, size), 4);
  (void)gpuz::gateway::peer_path_components(parts[0]);
  const std::string range(parts[1]);
  std::uint64_t file_size = 0;
  for (char c : parts[2]) file_size = file_size * 31 + static_cast<unsigned char>(c);
  if (auto r = gpuz::gateway::parse_byte_range(&range, file_size)) {
    // A range that is served lies inside the file and is never empty.
    if (r->length == 0 || r->start >= file_size || r->length > file_size - r->start) std::abort();
  }
  (void)gpuz::gateway::bearer_token({{"authorization", std::string(parts[3])}});
  (void)gpuz::modules::model_transfer::probe_status(parts[3]);
  return 0;
}
