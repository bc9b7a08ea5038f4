// A temporary identity directory and installation id file, named for the code under
// test by GPUZ_IDENTITY_DIR and GPUZ_MACHINE_ID_FILE while the object lives.
#pragma once

#include "support/process.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace gpuz::test {

class TempIdentityEnv {
 public:
  TempIdentityEnv() : root_(make_temp_dir()) {
    ::setenv("GPUZ_IDENTITY_DIR", identity_dir().c_str(), 1);
    ::setenv("GPUZ_MACHINE_ID_FILE", machine_id_file().c_str(), 1);
  }
  ~TempIdentityEnv() {
    ::unsetenv("GPUZ_IDENTITY_DIR");
    ::unsetenv("GPUZ_MACHINE_ID_FILE");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempIdentityEnv(const TempIdentityEnv&) = delete;
  TempIdentityEnv& operator=(const TempIdentityEnv&) = delete;

  const std::string& root() const { return root_; }
  std::string identity_dir() const { return root_ + "/identity"; }
  std::string machine_id_file() const { return root_ + "/machine-id"; }
  bool enrolled() const { return std::filesystem::exists(identity_dir() + "/identity.json"); }

 private:
  std::string root_;
};

}  // namespace gpuz::test
