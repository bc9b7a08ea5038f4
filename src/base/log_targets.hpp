// The targets this program logs under, for telling a log filter's target directive
// that names one of them (or a prefix of one) from a misspelt one.
#pragma once

#include <span>
#include <string_view>

namespace gpuz::log {

// Every target an event of this program carries, "gpu_zorvane_worker" and the
// "gpu_zorvane_worker::..." paths below it. A source that logs under a new target
// adds it here (a test compares this list with the targets the sources name).
std::span<const std::string_view> program_targets();

// True when a directive naming `target` lets some event of this program through:
// the target is one of `program_targets` or a prefix of one that ends where a path
// element ends ("gpu_zorvane_worker::staging" for "gpu_zorvane_worker::staging::plan").
bool names_a_program_target(std::string_view target);

}  // namespace gpuz::log
