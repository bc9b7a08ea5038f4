// Hub directory names back to repository ids.
#pragma once

#include "base/json_record.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace gpuz::cache {

// "models--org--name" gives "org/name": the prefix removed and every "--" (left to
// right, without overlap) turned into "/". None without the prefix or with nothing
// after it.
std::optional<std::string> repo_id_from_hub_dir(std::string_view name);

// Why a repository id from a command cannot name a hub folder: a NUL (the file
// system would cut the folder's name there and reach another repository) or any
// other control character, or (unless `blank_ok`, for a command that answers a
// blank id in its own words) nothing but spaces. None when it is fit.
std::optional<std::string> repo_id_problem(std::string_view id, bool blank_ok = false);

// Reads a repository id member of a payload, refusing the ids above.
json::ReadResult<std::string> read_repo_id(const json::Node& n);

}  // namespace gpuz::cache
