/*
 * Parses a JSON text with nlohmann's parser while a callback watches the keys, so a repetition is
 * caught before the finished value hides it.
 */
#include "base/json_strict.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace gpuz {

Result<nlohmann::ordered_json, std::string> parse_json_unique_keys(std::string_view text) {
  using json = nlohmann::ordered_json;
  // One key set per object still open, innermost last: {"a":{"a":1}} passes because each `a` lands
  // in its own set.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    // Returning false would drop the element from the result.
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), check);
  } catch (const json::exception& e) {
    return Err{std::string(e.what())};
  }
  // Reached only when the whole text parsed, so a syntax error wins over an earlier repeated key.
  if (duplicate) return Err{fmt::format("duplicate key \"{}\"", *duplicate)};
  return value;
}

}  // namespace gpuz
