// Image-use markers: one small file per image reference under the runtime
// directory, whose modification time says when the image was last asked for. The
// sweep of unused engine images reads them; a marker only ever helps an image stay.
#pragma once

#include <filesystem>
#include <string_view>

namespace gpuz {

// <runtime dir>/"image-use"/<fnv1a_hex of the reference>.
std::filesystem::path image_use_marker_path(const std::filesystem::path& runtime_dir, std::string_view reference);

// Writes the reference into its marker (the folder created when missing), which
// refreshes the marker's time. A marker that cannot be written only loses that
// hint, so every error is swallowed.
void touch_image_use_marker(const std::filesystem::path& runtime_dir, std::string_view reference);

}  // namespace gpuz
