// The base URL of release artifacts, as last announced by the controller.
#pragma once

#include <optional>
#include <string>

namespace gpuz {

// Strips every trailing "/"; an empty result empties the slot.
void set_release_base(std::optional<std::string> base);
std::optional<std::string> release_base();

}  // namespace gpuz
