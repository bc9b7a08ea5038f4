/*
 * Checks how the list of allowed forward hosts is read from the environment, then how single items
 * split into host and port.
 */
#include "connection/session_preparation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace gpuz;

TEST(ForwardAllowList, ItemsParsedInOrder) {
  ::setenv("GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "Engine.Local:8080, [FE80::1]:9000 ,, 10.0.0.5", 1);
  auto list = forward_allow_list_from_env();
  ::unsetenv("GPUZ_HTTP_FORWARD_ALLOWED_HOSTS");
  // The empty piece between the two commas gives no entry, and blanks around an item are dropped.
  EXPECT_EQ(list, (std::vector<ForwardAllowedHost>{{"engine.local", 8080}, {"fe80::1", 9000}, {"10.0.0.5", std::nullopt}}));
  EXPECT_TRUE(forward_allow_list_from_env().empty());

  struct Case {
    const char* item;
    ForwardAllowedHost want;
  };
  // Without brackets, a suffix that is no valid port stays in the host: 70000 is above 65535.
  // After a closed bracket it is dropped.
  const Case cases[] = {
      {"fe80::1:8080", {"fe80::1:8080", std::nullopt}},  // unbracketed IPv6: the whole text
      {"host:http", {"host:http", std::nullopt}},
      {"host:70000", {"host:70000", std::nullopt}},
      {"[::1]", {"::1", std::nullopt}},
      {"[::1]:x", {"::1", std::nullopt}},
      {"[::1", {"[::1", std::nullopt}},
      {"Host:443", {"host", 443}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(parse_forward_allowed_host(c.item), c.want);
  }
}
