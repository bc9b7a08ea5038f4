// The handover record file, the handover environment (four variables, NUL
// separated in the input) and the process stat line the handover reads.
#include "handover/env.hpp"
#include "handover/record.hpp"
#include "handover/state.hpp"

#include "../fuzz_input.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);
  (void)gpuz::handover::decode_handover_record(text);
  (void)gpuz::handover::parse_handover_state(text);
  (void)gpuz::handover::parse_stat_start_ticks(text);
  auto parts = gpuz::fuzz::split_parts(text, 4);
  const char* names[] = {gpuz::handover::kGenerationEnv, gpuz::handover::kTokenEnv, gpuz::handover::kGatewayPortEnv,
                         gpuz::handover::kOldPidEnv};
  for (int i = 0; i < 4; ++i) ::setenv(names[i], std::string(parts[i]).c_str(), 1);
  (void)gpuz::handover::read_handover_env();
  for (const char* n : names) ::unsetenv(n);
  return 0;
}
