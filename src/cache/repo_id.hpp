// Hub directory names back to repository ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gpuz::model_import {

// "models--org--name" gives "org/name": the prefix removed and every "--" (left to
// right, without overlap) turned into "/". None without the prefix or with nothing
// after it.
std::optional<std::string> repo_id_from_hub_dir(std::string_view name);

}  // namespace gpuz::model_import
