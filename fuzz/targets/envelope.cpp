// One inbound control-channel frame, as the controller (or anyone on its path)
// could send it. An accepted frame holds what the frame says (its payload whole,
// every member in its place), and can be written again and read back as itself.
#include "module/envelope.hpp"

#include "base/text/utf8.hpp"

#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using gpuz::fuzz::Tree;

// The message under the frame's keys, read straight from it. The payload keeps a
// repeated key as a second member for the command's reader to refuse; folded, it
// is the value the frame gives.
Tree seen(const gpuz::WsMessage& m) {
  return Tree{{"type", m.type},
              {"requestId", gpuz::fuzz::or_null(m.request_id)},
              {"payload", gpuz::fuzz::last_wins(m.payload)},
              {"timestamp", m.timestamp}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto frame = gpuz::fuzz::as_text(data, size);
  // A frame as the controller writes it is accepted, whatever its type, request
  // id, payload and time say (here all taken from the input).
  if (gpuz::is_valid_utf8(frame)) {
    for (const std::uint64_t at : {std::uint64_t{0}, static_cast<std::uint64_t>(size) << 40}) {
      gpuz::WsMessage sent{std::string(frame), std::string(frame), gpuz::Json{{"text", std::string(frame)}}, at, {}};
      const auto text = gpuz::encode_ws_message(sent);
      GPUZ_FUZZ_CHECK(text.has_value());
      const auto got = gpuz::accept_inbound_text(*text);
      GPUZ_FUZZ_CHECK(got && got->type == sent.type && got->request_id == sent.request_id &&
                      got->payload == sent.payload && got->timestamp == sent.timestamp);
    }
  }
  auto m = gpuz::accept_inbound_text(frame);
  if (!m) return 0;
  auto input = gpuz::fuzz::input_tree(frame);
  GPUZ_FUZZ_CHECK(input.has_value());
  // Of the envelope's own keys the later counts, as in the input's tree; a
  // request id of null is none.
  static const auto shape = gpuz::fuzz::record_shape(
      {"type", gpuz::fuzz::optional_member("requestId"), "payload", "timestamp"}, /*array_form=*/false);
  gpuz::fuzz::check_read(*input, seen(*m), shape);
  gpuz::fuzz::check_required_refused(*input, shape,
                                     [](std::string_view t) { return gpuz::accept_inbound_text(t).has_value(); });

  // The same frame with a request id of null, or none at all, is taken, with no
  // request id: a controller's notice that asks for no answer.
  if (input->is_object()) {
    for (const bool null_id : {true, false}) {
      Tree variant = *input;
      if (null_id) {
        variant["requestId"] = nullptr;
      } else {
        variant.erase("requestId");
      }
      const std::string text = variant.dump(-1, ' ', false, Tree::error_handler_t::replace);
      const auto got = gpuz::accept_inbound_text(text);
      if (!got || got->request_id) {
        std::fprintf(stderr, "oracle failed: a frame with %s request id was %s\n", null_id ? "a null" : "no",
                     got ? "given one" : "refused");
        std::abort();
      }
      GPUZ_FUZZ_CHECK(got->type == m->type && got->timestamp == m->timestamp);
    }
  }

  // An accepted frame can be written again, and reads back as itself.
  auto text = gpuz::encode_ws_message(*m);
  if (!text) return 0;  // a payload with text that is not UTF-8 after unescaping
  auto again = gpuz::accept_inbound_text(*text);
  GPUZ_FUZZ_CHECK(again && again->type == m->type && again->request_id == m->request_id &&
                  again->timestamp == m->timestamp && again->payload == m->payload);
  return 0;
}
