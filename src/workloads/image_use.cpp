/*
 * Records that an image reference was used, in a small file named by the reference's hash.
 */
#include "workloads/image_use.hpp"

#include "base/fnv1a.hpp"

#include <fstream>
#include <system_error>

namespace gpuz {

std::filesystem::path image_use_marker_path(const std::filesystem::path& runtime_dir, std::string_view reference) {
  return runtime_dir / "image-use" / fnv1a_hex(reference);
}

void touch_image_use_marker(const std::filesystem::path& runtime_dir, std::string_view reference) {
  const auto path = image_use_marker_path(runtime_dir, reference);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return;
  // Truncating rewrites the marker and renews its modification time; a failed open or write is
  // silently ignored.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reference.data(), static_cast<std::streamsize>(reference.size()));
}

}  // namespace gpuz
