// Parsing for state files whose meaning must not depend on which of two equal keys
// a reader happens to keep.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace gpuz {

// Parses one JSON document; a key that appears twice in the same object is an error
// (the error text names it), as is any syntax error (the parser's own text).
Result<nlohmann::ordered_json, std::string> parse_json_unique_keys(std::string_view text);

}  // namespace gpuz
