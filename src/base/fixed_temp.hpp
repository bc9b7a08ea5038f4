// The replacement of a state file through its one fixed temporary sibling, for the
// files an operator finds beside the node manifest under names they know
// ("x.json", and "x.json.tmp" while it is written).
#pragma once

#include "base/io_error.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <string_view>

namespace gpuz {

// Replaces `target` with `bytes` through `temp`. The folder holds privileged state,
// so a link or a second name planted at `temp` must not redirect the write: it is
// opened without following a link and without blocking, and taken only as a regular
// file of one name owned by root or the effective user (else an invalid-data error
// naming `what` and the path). Then it is truncated, made owner-only, filled, synced
// and renamed over `target`. From the open on the temporary is ours: one that
// cannot be filled or put in place (a full disk) is removed, never left beside the
// target as an empty file. Syncing the folder is the caller's.
Result<void, IoError> replace_through_fixed_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                                                 std::string_view bytes, std::string_view what);

}  // namespace gpuz
