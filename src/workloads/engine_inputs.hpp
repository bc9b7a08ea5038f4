// What an engine start hands the engine: each argument and each environment entry
// reaches it as one C string, so a NUL would cut it short and a "=" inside a
// variable's name would set another variable than the one named. A launch checks
// every argument and variable here before any engine starts, and refuses what the
// engine would not receive as named.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gpuz::workloads {

// Why `text`, named by `what` in the answer (`recipe parameter "model"`), cannot be
// one engine argument: it holds a NUL. Nothing when it can.
std::optional<std::string> engine_argument_problem(std::string_view what, std::string_view text);

// Why the variable `name` set to `value` cannot be one environment entry of an
// engine: the name is empty or holds "=", or either holds a NUL. Nothing when it
// can.
std::optional<std::string> engine_variable_problem(std::string_view what, std::string_view name,
                                                   std::string_view value);

}  // namespace gpuz::workloads
