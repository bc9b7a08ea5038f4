// The Docker engine's answers, as a hostile or broken engine could send them. The
// first byte picks the reader: 'i' a container inspection (and the log framing it
// implies), 'c' a container list, 'm' an image list, 'e' one event line, 'l' a
// multiplexed log body (fed in the pieces between NUL bytes), anything else the
// text of a failed call.
#include "net/log_frames.hpp"
#include "workloads/docker_client.hpp"

#include "../fuzz_input.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = gpuz::fuzz::as_text(data, size);
  if (text.empty()) return 0;
  const char kind = text.front();
  text.remove_prefix(1);
  switch (kind) {
    case 'i': {
      auto r = gpuz::parse_container_inspection(text);
      if (r && !r->is_object()) std::abort();
      if (r) (void)gpuz::log_framing_of_inspection(*r);
      break;
    }
    case 'c': {
      auto r = gpuz::parse_container_list(text);
      if (r) {
        for (const auto& c : *r) {
          for (const auto& p : c.ports) (void)p.public_port;
        }
      }
      break;
    }
    case 'm':
      (void)gpuz::parse_image_list(text);
      break;
    case 'e':
      (void)gpuz::parse_docker_event(text);
      break;
    case 'l': {
      // A small frame limit so that the refusal path is reached too.
      gpuz::net::LogFrameReader reader(1u << 16);
      std::size_t payload = 0;
      for (auto piece : gpuz::fuzz::split_parts(text, 8)) {
        for (const auto& f : reader.feed(piece)) {
          if (f.payload.size() > (1u << 16)) std::abort();
          payload += f.payload.size();
        }
      }
      // Frames never hold more than was fed.
      if (payload > text.size()) std::abort();
      break;
    }
    default:
      (void)gpuz::docker_error_text(500, "Internal Server Error", text);
      break;
  }
  return 0;
}
