// Test scaffolding that leaves the process and the disk as a test found them: a
// temporary directory removed at the end, environment variables put back, and the
// small file reads the checks need.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gpuz::test {

// A fresh directory below /tmp, removed with everything in it at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// Sets and unsets environment variables; each one changed is put back as it was
// when the guard ends.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();
  void set(const char* name, const char* value);
  void set(const char* name, const std::string& value) { set(name, value.c_str()); }
  void unset(const char* name);

 private:
  void save(const char* name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The permission bits (mode & 07777) of the path itself, a link not followed; a
// failed lstat fails the test.
mode_t mode_of(const std::filesystem::path& p);

// The whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& p);

}  // namespace gpuz::test
