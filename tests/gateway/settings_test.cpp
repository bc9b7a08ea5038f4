/*
 * Checks how two gateway settings are read from text: the model transfer port, taken from the
 * process environment at each call, and a connection limit whose raw value the caller passes in.
 * Both take a whole number with at most one leading plus, and use the default for text that does
 * not fit.
 */
#include "gateway/settings.hpp"

#include "support/scoped.hpp"

#include <gtest/gtest.h>

namespace gpuz::gateway {
namespace {

TEST(ModelTransferPort, ReadAtEveryCall) {
  test::EnvGuard env;
  // 65535 is the largest value the 16-bit result holds; 65536 would wrap to 0 if narrowed
  // unchecked, so it has to give 8301.
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> rows = {
      {std::nullopt, 8301}, {"9000", 9000}, {"+9000", 9000}, {"0", 8301},     {"", 8301},
      {" 9000", 8301},      {"9000 ", 8301}, {"65536", 8301}, {"65535", 65535}, {"abc", 8301},
      {"++1", 8301},        {"\xff", 8301},
  };
  for (const auto& [value, port] : rows) {
    if (value) {
      env.set("GPUZ_MODEL_TRANSFER_PORT", *value);
    } else {
      env.unset("GPUZ_MODEL_TRANSFER_PORT");
    }
    EXPECT_EQ(configured_model_transfer_port(), port) << value.value_or("(unset)");
  }
}

TEST(ListenerLimit, RowsAndTheirWarnings) {
  struct Row {
    std::optional<std::string> value;
    std::uint64_t fallback, ceiling, expected;
    bool warns;
  };
  // A value above the ceiling is not clamped: 5000 against 4096 gives 256. Unset falls back
  // silently, while an empty value warns.
  const std::vector<Row> rows = {
      {std::nullopt, 256, 4096, 256, false}, {"0", 256, 4096, 256, true},    {"5000", 256, 4096, 256, true},
      {"4096", 256, 4096, 4096, false},      {"1", 256, 4096, 1, false},     {"", 256, 4096, 256, true},
      {"+12", 64, 1024, 12, false},          {"1025", 64, 1024, 64, true},   {"1024", 64, 1024, 1024, false},
      {" 12", 64, 1024, 64, true},           {"12x", 64, 1024, 64, true},    {"99999999999999999999", 64, 1024, 64, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    EXPECT_EQ(listener_limit_from_env("GPUZ_TEST_MAX_CONNS", row.value, row.fallback, row.ceiling), row.expected);
    // A value not taken is named at start-up with the default used and the ceiling.
    auto f = listener_limit_fallback("GPUZ_TEST_MAX_CONNS", row.value, row.fallback, row.ceiling);
    ASSERT_EQ(f.has_value(), row.warns);
    // Each row past this point has a value, which makes dereferencing it below valid.
    if (!f) continue;
    EXPECT_EQ(f->setting, "GPUZ_TEST_MAX_CONNS");
    EXPECT_EQ(f->value, *row.value);
    EXPECT_EQ(f->expected, "a whole number from 1 to " + std::to_string(row.ceiling));
    EXPECT_EQ(f->used, std::to_string(row.fallback));
  }
}

}  // namespace
}  // namespace gpuz::gateway
