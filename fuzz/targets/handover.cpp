// The handover record file, the handover environment (four variables, NUL
// separated in the input) and the process stat line the handover reads. The old
// and the new generation exchange the record through a file: a record one of them
// decodes must encode, and read back as the same record, or the other acts on a
// different one; and every field must hold what the file says of it.
#include "handover/env.hpp"
#include "handover/record.hpp"
#include "handover/state.hpp"

#include "base/text/utf8.hpp"

#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <cstdlib>
#include <string>

namespace {

namespace ho = gpuz::handover;
using gpuz::fuzz::or_null;
using gpuz::fuzz::Tree;

// The record's fields under the keys of the file, read straight from the record.
Tree seen(const ho::HandoverRecord& r) {
  return Tree{{"generation", r.generation},
              {"token", r.token},
              {"expectedArtifactSha256", r.expectedArtifactSha256},
              {"oldPid", r.oldPid},
              {"oldStartTicks", r.oldStartTicks},
              {"replacementPid", or_null(r.replacementPid)},
              {"replacementStartTicks", or_null(r.replacementStartTicks)},
              {"gatewayPort", r.gatewayPort},
              {"oldGatewayPort", r.oldGatewayPort},
              {"activeStreams", r.activeStreams},
              {"systemdBarrierFailures", r.systemdBarrierFailures},
              {"createdAtMs", r.createdAtMs},
              {"expiresAtMs", r.expiresAtMs},
              {"state", std::string(ho::handover_state_wire_name(r.state))}};
}

const gpuz::fuzz::Shape& handover_shape() {
  static const auto shape = gpuz::fuzz::record_shape(
      {"generation", "token", "expectedArtifactSha256", "oldPid", "oldStartTicks",
       gpuz::fuzz::optional_member("replacementPid"), gpuz::fuzz::optional_member("replacementStartTicks"),
       "gatewayPort", "oldGatewayPort", "activeStreams", "systemdBarrierFailures",
       "createdAtMs", "expiresAtMs", "state"},
      /*array_form=*/false);
  return shape;
}

// A port or pid as the old generation may write it: "+" once in front, at most
// ten decimal digits, not 0 and not past `max`.
std::optional<std::uint32_t> plain_decimal(std::string_view s, std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v == 0 || v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// What the replacement must make of the four values given, worked out from each
// value itself: all four set (a value ends at its first NUL), UTF-8 and not empty;
// generation and token trimmed and still not empty.
std::optional<ho::HandoverEnv> env_given(const std::string (&given)[4]) {
  std::string_view set[4];
  for (int i = 0; i < 4; ++i) {
    set[i] = given[i].c_str();
    if (set[i].empty() || !gpuz::is_valid_utf8(set[i])) return std::nullopt;
  }
  ho::HandoverEnv env;
  env.generation = std::string(gpuz::trim_unicode_space(set[0]));
  env.token = std::string(gpuz::trim_unicode_space(set[1]));
  const auto port = plain_decimal(set[2], 65535);
  const auto pid = plain_decimal(set[3], 0xFFFFFFFFu);
  if (env.generation.empty() || env.token.empty() || !port || !pid) return std::nullopt;
  env.gatewayPort = static_cast<std::uint16_t>(*port);
  env.oldPid = *pid;
  return env;
}

// The 22nd field of a stat line, the 20th item after the last ") ": at most 20
// decimal digits whose value fits 64 bits, worked out on the digits' text.
std::optional<std::uint64_t> stat_start_ticks(std::string_view line) {
  const auto close = line.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 2);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::string_view item;
  for (int i = 0; i < 20; ++i) {
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::size_t n = 0;
    while (n < rest.size() && !blank(rest[n])) ++n;
    item = rest.substr(0, n);
    rest.remove_prefix(n);
  }
  if (item.empty() || item.size() > 20) return std::nullopt;
  for (char c : item)
    if (c < '0' || c > '9') return std::nullopt;
  // Past 2^64 - 1 only a twenty-digit number can be, and then its text compares
  // above the greatest one's.
  if (item.size() == 20 && item > std::string_view("18446744073709551615")) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : item) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

void set_env(const char* const (&names)[4], const std::string (&values)[4]) {
  for (int i = 0; i < 4; ++i) ::setenv(names[i], values[i].c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);

  if (auto record = ho::decode_handover_record(text)) {
    auto input = gpuz::fuzz::input_tree(text);
    GPUZ_FUZZ_CHECK(input.has_value());
    gpuz::fuzz::check_read(*input, seen(*record), handover_shape());
    // Without any one of its required keys the same file is no record.
    gpuz::fuzz::check_required_refused(*input, handover_shape(),
                                       [](std::string_view t) { return ho::decode_handover_record(t).ok(); });
    auto encoded = ho::encode_handover_record(*record);
    GPUZ_FUZZ_CHECK(encoded.ok());
    auto again = ho::decode_handover_record(*encoded);
    GPUZ_FUZZ_CHECK(again.ok());
    GPUZ_FUZZ_CHECK(*again == *record);
    auto reencoded = ho::encode_handover_record(*again);
    GPUZ_FUZZ_CHECK(reencoded.ok() && *reencoded == *encoded);
  }

  if (auto state = ho::parse_handover_state(text)) {
    GPUZ_FUZZ_CHECK(ho::handover_state_wire_name(*state) == text);
  }

  // The start time is the 20th item after the command name, however that name
  // reads: held against the line's own text, and against lines made here with
  // the greatest start time there is and the first one past it.
  GPUZ_FUZZ_CHECK(ho::parse_stat_start_ticks(text) == stat_start_ticks(text));
  if (const auto close = text.rfind(") "); close != std::string_view::npos) {
    std::string line(text.substr(0, close + 2));
    for (int field = 3; field < 22; ++field) line += "7 ";
    for (const char* start : {"18446744073709551615", "18446744073709551616", "36893488147419103232",
                              "99999999999999999999", "00000000000000000001", "000000000000000000001"}) {
      const std::string whole = line + start + " 0 0";
      GPUZ_FUZZ_CHECK(ho::parse_stat_start_ticks(whole) == stat_start_ticks(whole));
    }
  }

  auto parts = gpuz::fuzz::split_parts(text, 4);
  const char* const names[] = {ho::kGenerationEnv, ho::kTokenEnv, ho::kGatewayPortEnv, ho::kOldPidEnv};
  const std::string given[] = {std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                               std::string(parts[3])};
  set_env(names, given);
  // Each field is read from its own variable: held against the values given, not
  // against a second reading.
  const auto env = ho::read_handover_env();
  GPUZ_FUZZ_CHECK(env == env_given(given));
  if (env) {
    // What the old generation sets for the replacement it starts reads back as itself.
    GPUZ_FUZZ_CHECK(!env->generation.empty() && !env->token.empty() && env->gatewayPort != 0 && env->oldPid != 0);
    const std::string written[] = {env->generation, env->token, std::to_string(env->gatewayPort),
                                   std::to_string(env->oldPid)};
    set_env(names, written);
    GPUZ_FUZZ_CHECK(ho::read_handover_env() == env);
  }
  for (const char* n : names) ::unsetenv(n);
  return 0;
}
