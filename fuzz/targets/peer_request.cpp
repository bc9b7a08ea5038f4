// What another node sends the model-transfer listener: a request path after the
// file prefix, a range header (against a file size taken from the input), and an
// authorization header; and the head a probed listener answers with. The path's
// components become file names under the model cache: none may be empty, ".",
// "..", or hold "/", "\" or NUL, and they are exactly the path's segments. A range
// is exactly the bytes its text names.
#include "gateway/credentials.hpp"
#include "gateway/peer_files.hpp"
#include "modules/model_transfer/probe.hpp"

#include "base/text/utf8.hpp"

#include "../byte_range.hpp"
#include "../fuzz_input.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A component as a client writes it into the path: every byte but letters and
// digits percent-encoded, its hex digits in either case (both are the same byte).
std::string percent_encoded(std::string_view component, bool lower_case = false) {
  const char* const kHex = lower_case ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : component) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool white(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gw = gpuz::gateway;
  const auto parts = gpuz::fuzz::split_parts(gpuz::fuzz::as_text(data, size), 4);

  if (auto components = gw::peer_path_components(parts[0])) {
    const auto slashes = static_cast<std::size_t>(std::count(parts[0].begin(), parts[0].end(), '/'));
    GPUZ_FUZZ_CHECK(components->size() == slashes + 1);
    std::string rebuilt;
    for (const auto& c : *components) {
      GPUZ_FUZZ_CHECK(!c.empty() && c != "." && c != "..");
      GPUZ_FUZZ_CHECK(c.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
      GPUZ_FUZZ_CHECK(gpuz::is_valid_utf8(c));
      if (!rebuilt.empty()) rebuilt.push_back('/');
      rebuilt += percent_encoded(c);
    }
    // The same components however a client encodes them.
    auto again = gw::peer_path_components(rebuilt);
    GPUZ_FUZZ_CHECK(again.ok() && *again == *components);
  }

  // A path of names is served whatever the names are: the input's own text, cut
  // at "/", when every piece is a name (not empty, ".", "..", no backslash or NUL,
  // UTF-8), is taken as exactly those names, encoded or, without a "%", as it is.
  {
    std::vector<std::string> names;
    bool all_names = true;
    for (std::string_view rest = parts[0];;) {
      const auto slash = rest.find('/');
      const std::string_view name = rest.substr(0, slash);
      all_names = all_names && !name.empty() && name != "." && name != ".." && gpuz::is_valid_utf8(name) &&
                  name.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos;
      names.emplace_back(name);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (all_names) {
      for (const bool lower_case : {false, true}) {
        std::string encoded;
        for (const auto& n : names) encoded += (encoded.empty() ? "" : "/") + percent_encoded(n, lower_case);
        auto taken = gw::peer_path_components(encoded);
        GPUZ_FUZZ_CHECK(taken.ok() && *taken == names);
      }
      if (parts[0].find('%') == std::string_view::npos) {
        auto plain = gw::peer_path_components(parts[0]);
        GPUZ_FUZZ_CHECK(plain.ok() && *plain == names);
      }
    }
  }

  const std::string range(parts[1]);
  std::uint64_t file_size = 0;
  for (char c : parts[2]) file_size = file_size * 31 + static_cast<unsigned char>(c);
  const auto expected = gpuz::fuzz::expected_range(range, file_size);
  const auto r = gw::parse_byte_range(&range, file_size);
  // The bytes the header names, and only a range the header names, are served.
  GPUZ_FUZZ_CHECK(r.has_value() == expected.has_value());
  if (r) {
    // A range that is served lies inside the file and is never empty.
    GPUZ_FUZZ_CHECK(r->partial);
    GPUZ_FUZZ_CHECK(r->length != 0 && r->start < file_size && r->length <= file_size - r->start);
    GPUZ_FUZZ_CHECK(r->start == expected->first && r->length == expected->count);
    // The same bytes asked for plainly are the same range.
    const std::string plain = "bytes=" + std::to_string(r->start) + "-" + std::to_string(r->start + r->length - 1);
    GPUZ_FUZZ_CHECK(gw::parse_byte_range(&plain, file_size) == r);
  }
  GPUZ_FUZZ_CHECK((gw::parse_byte_range(nullptr, file_size) == gw::ByteRange{0, file_size, false}));

  if (auto token = gw::bearer_token({{"authorization", std::string(parts[3])}})) {
    GPUZ_FUZZ_CHECK(!token->empty() && !white(token->front()) && !white(token->back()));
    for (char c : *token) GPUZ_FUZZ_CHECK(white(c) || (c >= 0x21 && c <= 0x7e));
    GPUZ_FUZZ_CHECK(gw::bearer_token({{"Authorization", "Bearer " + *token}}) == token);
  }
  if (auto status = gpuz::modules::model_transfer::probe_status(parts[3])) {
    GPUZ_FUZZ_CHECK(gpuz::modules::model_transfer::probe_status("HTTP/1.1 " + std::to_string(*status) + " X\r\n") ==
                    status);
  }
  return 0;
}
