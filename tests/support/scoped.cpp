/*
 * Implements the scope guards and file helpers; both guards do their restoring in their
 * destructors.
 */
#include "support/scoped.hpp"

#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace gpuz::test {

TempDir::TempDir() : path(make_temp_dir()) {}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void EnvGuard::set(const char* name, const char* value) {
  save(name);
  ::setenv(name, value, 1);
}

void EnvGuard::unset(const char* name) {
  save(name);
  ::unsetenv(name);
}

void EnvGuard::save(const char* name) {
  // Only the first change of a name is recorded; a second would save the test's own value as the
  // original.
  for (const auto& s : saved_)
    if (s.first == name) return;
  const char* old = std::getenv(name);
  // Copied, since setenv may invalidate the pointer; nullopt keeps "was unset" apart from "was
  // empty".
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace gpuz::test
