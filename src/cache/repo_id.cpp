#include "cache/repo_id.hpp"

namespace gpuz::model_import {

std::optional<std::string> repo_id_from_hub_dir(std::string_view name) {
  constexpr std::string_view kPrefix = "models--";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.empty()) return std::nullopt;
  std::string id;
  id.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size();) {
    if (rest.compare(i, 2, "--") == 0) {
      id.push_back('/');
      i += 2;
    } else {
      id.push_back(rest[i++]);
    }
  }
  return id;
}

}  // namespace gpuz::model_import
