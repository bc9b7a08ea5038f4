// The real services a test run shares (an engine daemon, an NFS server, a
// registry...), started once by scripts/run-tests. A test asks for one by name
// and gets its settings, or fails with the reason it is not there.
#pragma once

#include "node/manifest.hpp"

#include <map>
#include <optional>
#include <string>

namespace gpuz::test {

struct TestService {
  std::string name;
  // The KEY=VALUE settings the service's start script wrote (socket paths,
  // namespace names, ports...).
  std::map<std::string, std::string> settings;
  // Why the service cannot be used; empty when it runs.
  std::string failure;

  bool ok() const { return failure.empty(); }
  // A setting the start script must have written; "" when missing.
  std::string get(const std::string& key) const;
};

// Reads what scripts/run-tests recorded for `name`.
TestService test_service(const std::string& name);

// The "nfs" service's NFSv3 export on its namespace's loopback, reached at
// `subpath`; both ports given, so the portmapper is never asked.
SharedOriginNfs nfs_service_origin(const TestService& nfs, const std::string& subpath);

}  // namespace gpuz::test

// Binds `var` to the named service, or ends the test as failed with the reason.
#define GPUZ_REQUIRE_SERVICE(var, name)                                   \
  const ::gpuz::test::TestService var = ::gpuz::test::test_service(name); \
  ASSERT_TRUE(var.ok()) << var.failure
