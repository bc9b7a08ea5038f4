// Running a piece of a test in a mount namespace of its own, so that what it mounts
// (a small tmpfs to fill, another filesystem to cross) is seen by nobody else.
#pragma once

#include <functional>
#include <string>

namespace gpuz::test {

// Runs `fn` in a forked child whose mounts are private and gives back the text it
// returned, or what failed before it could run.
std::string in_private_mounts(const std::function<std::string()>& fn);

}  // namespace gpuz::test
