// The Docker engine's answers, as a hostile or broken engine could send them. The
// first byte picks the reader: 'i' a container inspection (and the log framing it
// implies), 'c' a container list (checked against its value tree), 'm' an image
// list, 'e' one event line, 'l' a multiplexed log body (fed in the pieces between
// NUL bytes), anything else the text of a failed call.
#include "base/json_record.hpp"
#include "net/log_frames.hpp"
#include "workloads/docker_client.hpp"

#include "../fuzz_input.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using gpuz::json::Value;

std::string text_of(const Value& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::optional<std::uint16_t> port_of(const Value& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(it->get<std::uint64_t>());
}

// The records of a container list read from its value tree, where a repeated key
// holds its last value: what the list reader gives, however it takes the text.
std::vector<gpuz::DockerContainer> records_of(const Value& list) {
  std::vector<gpuz::DockerContainer> out;
  for (const auto& r : list) {
    if (!r.is_object()) continue;
    gpuz::DockerContainer::Fields c;
    c.id = text_of(r, "Id");
    c.image = text_of(r, "Image");
    c.image_id = text_of(r, "ImageID");
    c.state = text_of(r, "State");
    if (auto it = r.find("Names"); it != r.end() && it->is_array()) {
      for (const auto& n : *it) {
        if (n.is_string()) c.names.push_back(n.get<std::string>());
      }
    }
    if (auto it = r.find("Labels"); it != r.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        if (v.is_string()) c.labels.set(k, v.get_ref<const std::string&>());
      }
    }
    if (auto it = r.find("Ports"); it != r.end() && it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_object()) continue;
        c.ports.push_back(gpuz::DockerPort{.ip = text_of(p, "IP"),
                                           .private_port = port_of(p, "PrivatePort").value_or(0),
                                           .public_port = port_of(p, "PublicPort"),
                                           .type = text_of(p, "Type")});
      }
    }
    out.emplace_back(c);
  }
  return out;
}

}  // namespace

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
      // The list reader accepts exactly the lists the tree parser reads, and gives
      // the records the tree holds.
      auto r = gpuz::parse_container_list(text);
      auto tree = gpuz::json::parse(text);
      const bool is_list = tree && tree->is_array();
      if (r.ok() != is_list) std::abort();
      if (r && *r != records_of(*tree)) std::abort();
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
