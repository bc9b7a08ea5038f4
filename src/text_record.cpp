#include "text_record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>

namespace gpuz {

namespace {

using Json = nlohmann::ordered_json;

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string strip_exception_id(std::string what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

}  // namespace

Result<std::vector<std::string>, std::string> decode_text_record(std::string_view text, std::string_view struct_name,
                                                                 const std::vector<std::string_view>& fields) {
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !duplicate) {
      auto key = parsed.get<std::string>();
      bool known = std::find(fields.begin(), fields.end(), key) != fields.end();
      if (known && !seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    return Err{strip_exception_id(e.what())};
  }
  std::vector<std::string> out(fields.size());
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return Err{fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), struct_name,
                             fields.size())};
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!value[i].is_string()) return Err{fmt::format("invalid type: {}, expected a string", describe(value[i]))};
      out[i] = value[i].get<std::string>();
    }
    return out;
  }
  if (!value.is_object()) return Err{fmt::format("invalid type: {}, expected struct {}", describe(value), struct_name)};
  if (duplicate) return Err{fmt::format("duplicate field `{}`", *duplicate)};
  std::vector<bool> present(fields.size(), false);
  for (const auto& [key, v] : value.items()) {
    auto it = std::find(fields.begin(), fields.end(), key);
    if (it == fields.end()) continue;
    if (!v.is_string()) return Err{fmt::format("invalid type: {}, expected a string", describe(v))};
    auto i = static_cast<std::size_t>(it - fields.begin());
    out[i] = v.get<std::string>();
    present[i] = true;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!present[i]) return Err{fmt::format("missing field `{}`", fields[i])};
  }
  return out;
}

}  // namespace gpuz
