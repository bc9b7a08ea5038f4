// The Docker engine's answers, as a hostile or broken engine could send them. The
// first byte picks the reader: 'i' a container inspection (and the log framing it
// implies), 'c' a container list (checked against its value tree), 'm' an image
// list, 'e' one event line, 'l' a multiplexed log body (fed in pieces of the size
// the next byte gives), anything else the text of a failed call. What is read, written back
// as the engine writes it, reads as the same again; log frames written back are
// the very bytes that were read. An image or an event holds what the record says
// in every field, where the engine gave the field in its type.
#include "base/json_record.hpp"
#include "net/log_frames.hpp"
#include "workloads/docker_client.hpp"

#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <cstdlib>
#include <limits>
#include <map>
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

Value image_value(const gpuz::DockerImage& i) {
  return Value{{"Id", i.id},
               {"RepoTags", i.repo_tags},
               {"RepoDigests", i.repo_digests},
               {"Created", i.created},
               {"Size", i.size}};
}

Value event_value(const gpuz::DockerEvent& e) {
  Value v = {{"Type", e.type}};
  if (e.action) v["Action"] = *e.action;
  if (e.has_actor) v["Actor"] = {{"ID", e.actor_id}, {"Attributes", e.attributes}};
  return v;
}

// What the lenient readers of images and events make of a value: one of another
// type (or a number past the signed 64-bit range) reads as the field's default.
Value text_or_empty(const Value& v) { return v.is_string() ? v : Value(""); }

Value texts_only(const Value& v) {
  Value out = Value::array();
  if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string()) out.push_back(e);
    }
  }
  return out;
}

Value i64_or_zero(const Value& v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= kMax ? v : Value(0);
  return v.is_number_integer() ? v : Value(0);
}

Value actor_or_null(const Value& v) {
  if (!v.is_object()) return nullptr;
  std::map<std::string, std::string> attributes;
  if (auto it = v.find("Attributes"); it != v.end() && it->is_object()) {
    for (const auto& [k, a] : it->items()) {
      if (a.is_string()) attributes[k] = a.get<std::string>();
    }
  }
  return Value{{"ID", text_or_empty(v.value("ID", Value()))}, {"Attributes", attributes}};
}

namespace oracle = gpuz::fuzz;

const oracle::Shape& image_shape() {
  using oracle::defaulted_member;
  static const auto shape =
      oracle::record_shape({defaulted_member("Id", "", oracle::value_shape(text_or_empty)),
                            defaulted_member("RepoTags", Value::array(), oracle::value_shape(texts_only)),
                            defaulted_member("RepoDigests", Value::array(), oracle::value_shape(texts_only)),
                            defaulted_member("Created", 0, oracle::value_shape(i64_or_zero)),
                            defaulted_member("Size", 0, oracle::value_shape(i64_or_zero))},
                           /*array_form=*/false);
  return shape;
}

// The event under the keys of its record, read straight from its fields.
Value event_seen(const gpuz::DockerEvent& e) {
  Value actor = nullptr;
  if (e.has_actor) actor = Value{{"ID", e.actor_id}, {"Attributes", e.attributes}};
  return Value{{"Type", e.type}, {"Action", oracle::or_null(e.action)}, {"Actor", actor}};
}

const oracle::Shape& event_shape() {
  using oracle::defaulted_member;
  static const auto shape = oracle::record_shape(
      {defaulted_member("Type", "", oracle::value_shape(text_or_empty)),
       defaulted_member("Action", nullptr,
                        oracle::value_shape([](const Value& v) { return v.is_string() ? v : Value(nullptr); })),
       defaulted_member("Actor", nullptr, oracle::value_shape(actor_or_null))},
      /*array_form=*/false);
  return shape;
}

// A frame as the engine writes it: the stream, three zero bytes, the length (big
// endian), the payload.
std::string frame_bytes(const gpuz::net::LogFrame& f) {
  const auto n = static_cast<std::uint32_t>(f.payload.size());
  std::string out{static_cast<char>(f.stream), '\0', '\0', '\0', static_cast<char>(n >> 24),
                  static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + f.payload;
}

std::string dump(const Value& v) {
  auto text = gpuz::json::dump_compact(v);
  GPUZ_FUZZ_CHECK(text.ok());
  return *text;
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
      if (!r) break;
      GPUZ_FUZZ_CHECK(r->is_object());
      auto again = gpuz::parse_container_inspection(dump(*r));
      GPUZ_FUZZ_CHECK(again.ok() && *again == *r);
      GPUZ_FUZZ_CHECK(gpuz::log_framing_of_inspection(*again) == gpuz::log_framing_of_inspection(*r));
      // The logs of a container with a terminal ("Config": {"Tty": true}) come
      // raw, every other's multiplexed: read from the answer's own text.
      const auto tree = oracle::input_tree(text);
      GPUZ_FUZZ_CHECK(tree.has_value());
      const auto* config = tree->is_object() && tree->contains("Config") ? &(*tree)["Config"] : nullptr;
      const bool tty = config && config->is_object() && config->value("Tty", Value()) == Value(true);
      GPUZ_FUZZ_CHECK(gpuz::log_framing_of_inspection(*r) ==
                      (tty ? gpuz::LogBodyFraming::Raw : gpuz::LogBodyFraming::Multiplexed));
      break;
    }
    case 'c': {
      // The list reader accepts exactly the lists the tree parser reads, and gives
      // the records the tree holds.
      auto r = gpuz::parse_container_list(text);
      auto tree = gpuz::json::parse(text);
      const bool is_list = tree && tree->is_array();
      GPUZ_FUZZ_CHECK(r.ok() == is_list);
      if (r) GPUZ_FUZZ_CHECK(*r == records_of(*tree));
      break;
    }
    case 'm': {
      auto r = gpuz::parse_image_list(text);
      if (!r) break;
      // One image for every record of the list, holding what its record says.
      auto tree = oracle::input_tree(text);
      GPUZ_FUZZ_CHECK(tree && tree->is_array());
      std::size_t records = 0;
      for (const auto& i : *tree) {
        if (!i.is_object()) continue;
        GPUZ_FUZZ_CHECK(records < r->size());
        oracle::check_read(i, image_value((*r)[records]), image_shape(), "$[" + std::to_string(records) + "]");
        ++records;
      }
      GPUZ_FUZZ_CHECK(r->size() == records);
      Value list = Value::array();
      for (const auto& i : *r) list.push_back(image_value(i));
      auto again = gpuz::parse_image_list(dump(list));
      GPUZ_FUZZ_CHECK(again.ok() && *again == *r);
      break;
    }
    case 'e': {
      auto r = gpuz::parse_docker_event(text);
      if (!r) break;
      auto tree = oracle::input_tree(text);
      GPUZ_FUZZ_CHECK(tree.has_value());
      oracle::check_read(*tree, event_seen(*r), event_shape());
      auto again = gpuz::parse_docker_event(dump(event_value(*r)));
      GPUZ_FUZZ_CHECK(again.ok() && *again == *r);
      break;
    }
    case 'l': {
      // The next byte is the size of the pieces the body arrives in (0: one piece).
      if (text.empty()) break;
      const auto first = static_cast<unsigned char>(text.front());
      const std::size_t stride = first == 0 ? text.size() : first;
      text.remove_prefix(1);
      // A small frame limit so that the refusal path is reached too.
      gpuz::net::LogFrameReader reader(1u << 16);
      std::string fed, framed;
      for (std::size_t at = 0; at < text.size(); at += stride) {
        const auto piece = text.substr(at, stride);
        fed += piece;
        for (const auto& f : reader.feed(piece)) {
          GPUZ_FUZZ_CHECK(f.payload.size() <= (1u << 16));
          GPUZ_FUZZ_CHECK(f.stream <= 2);
          framed += frame_bytes(f);
        }
      }
      // The frames are the stream's bytes, in order, and nothing of them is lost:
      // what is not framed yet waits for more, unless the stream was refused.
      GPUZ_FUZZ_CHECK(framed.size() <= fed.size() && fed.compare(0, framed.size(), framed) == 0);
      GPUZ_FUZZ_CHECK(reader.failed() ? reader.pending() == 0 : framed.size() + reader.pending() == fed.size());
      break;
    }
    default: {
      // The engine's message when it sent one, else the status line.
      const std::string said = gpuz::docker_error_text(500, "Internal Server Error", text);
      auto tree = gpuz::json::parse(text);
      const auto message = tree && tree->is_object() ? text_of(*tree, "message") : std::string{};
      GPUZ_FUZZ_CHECK(said == (message.empty() ? std::string("500 Internal Server Error") : message));
      if (!message.empty())
        GPUZ_FUZZ_CHECK(gpuz::docker_error_text(500, "Internal Server Error", dump(Value{{"message", message}})) ==
                        message);
      break;
    }
  }
  return 0;
}
