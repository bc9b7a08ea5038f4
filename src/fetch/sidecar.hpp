// The resume sidecar of a ranged download: beside the partial file, how many
// bytes of every part are already written, so that a later download continues
// each part where it stopped. Saving and loading never fail towards the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::fetch {

struct PartRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint64_t length() const { return end > start ? end - start : 0; }
  bool operator==(const PartRange&) const = default;
};

struct PartState {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t done = 0;
  bool operator==(const PartState&) const = default;
};

struct SidecarState {
  std::uint64_t size = 0;
  std::vector<PartState> parts;
};

// <dir>/.<file name>.gpuz-parts ("file" when the destination has no name).
std::filesystem::path sidecar_path(const std::filesystem::path& destination);
// The sidecar path with ".tmp" appended.
std::filesystem::path sidecar_temp_path(const std::filesystem::path& destination);

// Compact JSON, keys size, parts; each part start, end, done.
std::string encode_sidecar_state(const SidecarState& s);
// The state when the text is a well-formed sidecar; nothing otherwise.
std::optional<SidecarState> decode_sidecar_state(std::string_view text);

// Written to the temporary file and renamed over the sidecar; any failure leaves
// no temporary file and the previous sidecar as it was.
void save_sidecar_state(const std::filesystem::path& destination, std::uint64_t size,
                        const std::vector<PartRange>& ranges, const std::vector<std::atomic<std::uint64_t>>& done);
// A sidecar of this planned size with at least one part and no part done past its
// length; nothing otherwise.
std::optional<SidecarState> load_sidecar_state(const std::filesystem::path& destination, std::uint64_t size);
void remove_sidecar_files(const std::filesystem::path& destination);

}  // namespace gpuz::fetch
