// A temporary identity directory and installation id file for the code under test,
// handed in as the node's paths (nothing of the process environment changes).
#pragma once

#include "config.hpp"
#include "support/scoped.hpp"

#include <filesystem>
#include <string>

namespace gpuz::test {

class TempIdentityEnv {
 public:
  std::string root() const { return dir_.path.string(); }
  std::string identity_dir() const { return root() + "/identity"; }
  std::string machine_id_file() const { return root() + "/machine-id"; }
  bool enrolled() const { return std::filesystem::exists(identity_dir() + "/identity.json"); }

  // Every path of the node inside the temporary directory.
  NodePaths paths() const {
    NodePaths p;
    p.identity_dir = identity_dir();
    p.machine_id_file = machine_id_file();
    p.manifest_path = root() + "/manifest.json";
    p.runtime_dir = root() + "/run";
    return p;
  }
  // The default configuration with these paths.
  WorkerConfig config() const {
    WorkerConfig c;
    c.paths = paths();
    return c;
  }

 private:
  TempDir dir_;
};

}  // namespace gpuz::test
