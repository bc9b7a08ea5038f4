#include "base/text/userinfo.hpp"

#include <gtest/gtest.h>

namespace gpuz {
namespace {

TEST(HideUserinfo, HidesWhatComesBeforeTheHost) {
  const std::pair<const char*, const char*> rows[] = {
      {"wss://user:secret@host:bad", "wss://***@host:bad"},
      {"wss://user:secret@host:8443/ws/worker", "wss://***@host:8443/ws/worker"},
      {"https://user@host", "https://***@host"},
      {"user:secret@host:8443", "***@host:8443"},
      {"wss://a@b:c@host:1", "wss://***@host:1"},  // an unencoded "@" in the password
      {"wss://user:secret@", "wss://***@"},
      {" wss://user:secret@host ", " wss://***@host "},
      // An "@" after the authority is not user information.
      {"https://host/models/repo@v1", "https://host/models/repo@v1"},
      {"https://host?to=a@b", "https://host?to=a@b"},
      {"wss://host:8443", "wss://host:8443"},
      {"host", "host"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(hide_userinfo(in), out) << in;
}

}  // namespace
}  // namespace gpuz
