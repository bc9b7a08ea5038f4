// A temporary identity directory and installation id file, named for the code under
// test by GPUZ_IDENTITY_DIR and GPUZ_MACHINE_ID_FILE while the object lives.
#pragma once

#include "support/scoped.hpp"

#include <filesystem>
#include <string>

namespace gpuz::test {

class TempIdentityEnv {
 public:
  TempIdentityEnv() {
    env_.set("GPUZ_IDENTITY_DIR", identity_dir());
    env_.set("GPUZ_MACHINE_ID_FILE", machine_id_file());
  }

  std::string root() const { return dir_.path.string(); }
  std::string identity_dir() const { return root() + "/identity"; }
  std::string machine_id_file() const { return root() + "/machine-id"; }
  bool enrolled() const { return std::filesystem::exists(identity_dir() + "/identity.json"); }

 private:
  TempDir dir_;
  EnvGuard env_;
};

}  // namespace gpuz::test
