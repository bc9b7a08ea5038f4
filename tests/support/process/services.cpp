/*
 * Turns the files below the GPUZ_TEST_SERVICES directory into a TestService. Each way a service
 * can be absent returns early with its own failure text, so settings are filled only when failure
 * stays empty.
 */
#include "services.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace gpuz::test {

namespace {

std::string first_line_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string TestService::get(const std::string& key) const {
  auto it = settings.find(key);
  return it == settings.end() ? std::string{} : it->second;
}

TestService test_service(const std::string& name) {
  TestService svc;
  svc.name = name;
  const char* dir = std::getenv("GPUZ_TEST_SERVICES");
  if (dir == nullptr || *dir == '\0') {
    svc.failure = "service " + name +
                  " is started by scripts/run-tests; run the tests through it (GPUZ_TEST_SERVICES is not set)";
    return svc;
  }
  const std::filesystem::path root(dir);
  // Checked before the env file, so a recorded start failure is reported with its reason even if
  // settings were written too.
  if (std::filesystem::exists(root / (name + ".failed"))) {
    svc.failure = "service " + name + " did not start: " + first_line_of(root / (name + ".failed")) +
                  " (log: " + (root / (name + ".log")).string() + ")";
    return svc;
  }
  std::ifstream in(root / name / "env");
  if (!in) {
    svc.failure = "service " + name + " is not known to this test run (no " + (root / name / "env").string() + ")";
    return svc;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so "A=b=c" gives key "A" and value "b=c". Lines without one are
    // skipped, and a repeated key keeps its last value.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    svc.settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return svc;
}

SharedOriginNfs nfs_service_origin(const TestService& nfs, const std::string& subpath) {
  SharedOriginNfs o;
  o.host = "127.0.0.1";
  // Empty when the service wrote no NFS_EXPORT, as get does not fail on a missing key.
  o.export_ = nfs.get("NFS_EXPORT");
  o.subpath = subpath;
  o.nfsPort = 2049;
  o.mountPort = 20048;
  return o;
}

}  // namespace gpuz::test
