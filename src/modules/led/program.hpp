// The node's own LED program: a node whose boards the worker cannot drive names a
// program in the manifest's "ledBinary", and the controller runs it with a few
// plain arguments. The worker only finds and starts it, checks the arguments and
// reads back its exit state and output.
#pragma once

#include "module.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::modules::led {

// Present and not blank after trimming.
bool led_binary_configured(const std::optional<std::string>& led_binary);

// 1 to 64 bytes of ASCII letters, digits and "#,-.=_".
bool led_argument_allowed(std::string_view arg);

// The text elements of the payload's "args" array in order; anything else gives
// none.
std::vector<std::string> led_program_args(const Json& payload);

// The bytes of each output stream the answer keeps: the last ones.
inline constexpr std::size_t kLedProgramOutputTail = 64 * 1024;

// Reads the manifest afresh, checks the arguments and runs the program (no shell,
// standard input empty, no time limit, the last `kLedProgramOutputTail` bytes of
// each stream kept). The reply holds "ok", "code" (null after a signal), "stdout"
// and "stderr". An abort of the awaiting task kills the program and its process
// group.

awaitable<ModuleResult> run_led_program(Json payload, std::filesystem::path manifest_path);

}  // namespace gpuz::modules::led
