/*
 * Checks how a model transfer probe cleans up its target, limits its timeout and reads the answer,
 * and how the module exposes this through its commands. The helper tests run tables of input and
 * expected result straight through the free functions. The command test goes through a module
 * harness, where a malformed payload fails the command while an unusable host succeeds with an
 * outcome code. The last test pins the module's slot in the registry and the lookup of its two
 * commands.
 */
#include "modules/model_transfer.hpp"

#include "modules/model_transfer/probe.hpp"
#include "modules/module_list.hpp"
#include "support/modules/module_harness.hpp"

#include <gtest/gtest.h>

namespace gpuz::modules {
namespace {


// Outer whitespace is trimmed before the checks, so a padded name passes while an inner space,
// plain or no-break, is refused. Brackets come off only as a pair: "[::1]" gives "::1", but "[::1"
// stays as it is. The length limit is 253 characters, with 254 as the first refused length.
TEST(ModelTransferProbe, HostRule) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"10.0.0.7", "10.0.0.7"},
      {"  peer.example \n", "peer.example"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"[::1", "[::1"},
      {"peer.example:8301", "peer.example:8301"},
      {"http://peer", std::nullopt},
      {"peer/path", std::nullopt},
      {"peer?q", std::nullopt},
      {"peer#f", std::nullopt},
      {"pe er", std::nullopt},
      {"pe\u00a0er", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[]", std::nullopt},
      {std::string(253, 'a'), std::string(253, 'a')},
      {std::string(254, 'a'), std::nullopt},
  };
  for (const auto& [raw, expected] : rows) EXPECT_EQ(model_transfer::probe_host(raw), expected) << raw;
}

// The requested timeout is clamped to 100..10000 ms, so 0 becomes 100 and UINT64_MAX becomes 10000
// without overflowing.
TEST(ModelTransferProbe, TimeoutAndAddressText) {
  for (auto [requested, effective] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 100}, {99, 100}, {100, 100}, {2500, 2500}, {10000, 10000}, {60000, 10000}, {UINT64_MAX, 10000}})
    EXPECT_EQ(model_transfer::effective_probe_timeout_ms(requested), effective) << requested;
  EXPECT_EQ(model_transfer::probe_address_text("::1", 8301), "[::1]:8301");
  EXPECT_EQ(model_transfer::probe_address_text("10.0.0.7", 8301), "10.0.0.7:8301");
  // A colon in the host is what brings the brackets. A name with a port in it, which the host rule
  // lets through, is therefore kept whole as the host and not split.
  EXPECT_EQ(model_transfer::probe_address_text("peer.example:8301", 1), "[peer.example:8301]:1");
}

// Just the first line counts, and it may end without a line break. A leading CRLF makes that line
// empty, so the valid status behind it is not found. 70000 is numeric but does not fit the 16-bit
// result.
TEST(ModelTransferProbe, StatusOfTheFirstLine) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> rows = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204},
      {"HTTP/1.0 200 OK\r\n", 200},
      {"HTTP/1.1 204", 204},
      {"HTTP/1.1 204\r\r\n", 204},
      {"garbage", std::nullopt},
      {"", std::nullopt},
      {"HTTP/1.1 abc\r\n", std::nullopt},
      {"HTTP/1.1 70000\r\n", std::nullopt},
      {"HTTP/1.1 \xff\xfe 204\r\n", std::nullopt},
      {"\r\nHTTP/1.1 204\r\n", std::nullopt},
  };
  for (const auto& [answer, status] : rows) EXPECT_EQ(model_transfer::probe_status(answer), status) << answer;
}

TEST(ModelTransferModuleCommands, PayloadsStatusAndNames) {
  test::ModuleHarness h(std::make_shared<ModelTransferModule>());
  // One fault per row: a missing key, an unknown key, a port above 65535, a negative, a fractional
  // timeout, a host that is no string, and a payload that is no object.
  const std::vector<Json> bad = {
      Json{{"host", "a"}, {"port", 1}},
      Json{{"host", "a"}, {"port", 1}, {"timeoutMs", 5}, {"extra", 1}},
      Json{{"host", "a"}, {"port", 70000}, {"timeoutMs", 5}},
      Json{{"host", "a"}, {"port", 1}, {"timeoutMs", -5}},
      Json{{"host", "a"}, {"port", 1}, {"timeoutMs", 1.5}},
      Json{{"host", 5}, {"port", 1}, {"timeoutMs", 5}},
      Json("text"),
  };
  for (const auto& payload : bad) {
    auto out = h.command(kProbeModelTransferCommand, payload);
    EXPECT_FALSE(out.success) << payload.dump();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(out.error.rfind("bad payload: ", 0), 0u) << payload.dump();
  }
  // An invalid host is an outcome, not a failure.
  auto invalid = h.command(kProbeModelTransferCommand, Json{{"host", "http://x"}, {"port", 1}, {"timeoutMs", 5}});
  ASSERT_TRUE(invalid.success);
  EXPECT_EQ(invalid.data["code"], "invalid_address");
  EXPECT_EQ(invalid.data["detail"], "host must be a bare IP address or DNS name");
  EXPECT_TRUE(invalid.data["httpStatus"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : invalid.data.items()) keys.push_back(k);
  // The expected order is not alphabetical, so this also pins the order in which the keys were
  // inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "detail", "latencyMs", "httpStatus"}));

  auto status = h.command(kModelTransferStatusCommand, Json::object());
  ASSERT_TRUE(status.success);
  keys.clear();
  for (const auto& [k, v] : status.data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "configuredPort", "boundPort", "detail", "activeConnections",
                                            "rejectedConnections", "maxConnections", "dataGateway"}));
  // The data gateway's admission counts sit beside the listener's own.
  keys.clear();
  for (const auto& [k, v] : status.data["dataGateway"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"activeConnections", "rejectedConnections", "maxConnections"}));

  // Called without the harness, to reach the branch for a command name the module does not own.
  auto other = block_on(model_transfer_command("cmd:other", Json::object()));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().display(), "bad payload: unsupported command: cmd:other");
  EXPECT_EQ(ModelTransferModule().status(h.context()).detail,
            "plain-LAN listener status and peer reachability diagnostics");
}

TEST(ModelTransferModuleSlot, FourthWithItsTwoCommands) {
  auto registry = build_module_registry();
  ASSERT_GE(registry->modules().size(), 4u);
  EXPECT_EQ(registry->modules()[2]->name(), "gpu_reintegration");
  EXPECT_EQ(registry->modules()[3]->name(), "model_transfer");
  EXPECT_EQ(registry->modules()[4]->name(), "docker");
  // Both names must resolve to the very object in the fourth slot, hence the comparison of
  // pointers.
  for (auto c : {kModelTransferStatusCommand, kProbeModelTransferCommand})
    EXPECT_EQ(registry->find(c), registry->modules()[3].get()) << c;
}

}  // namespace
}  // namespace gpuz::modules
