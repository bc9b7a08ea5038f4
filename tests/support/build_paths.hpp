// Where this build's sources and programs lie. They live in one small generated
// source of the build folder, so that no other test object holds a path of its
// tree: a fresh clone elsewhere compiles them from the compiler cache.
#pragma once

#include <string>

namespace gpuz::test {

// The source tree's root and the build folder's.
const std::string& source_dir();
const std::string& binary_dir();
// The daemon's executable of this build.
const std::string& worker_binary();
// The folder of the release key this build made for its tests ("key.pub",
// "key.sec"); empty in a build without one.
const std::string& release_key_dir();

}  // namespace gpuz::test
