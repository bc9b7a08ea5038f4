/*
 * Runs the LED program named in the node manifest and turns its end state into a JSON reply. The
 * manifest is read on the blocking pool, then the program name and each argument are checked
 * before a command is built. Nothing is started if a check fails.
 */
#include "modules/led/program.hpp"

#include "base/process.hpp"
#include "base/text/utf8.hpp"
#include "config.hpp"
#include "node/manifest.hpp"

#include <fmt/format.h>

#include <limits>

namespace gpuz::modules::led {

bool led_binary_configured(const std::optional<std::string>& led_binary) {
  return led_binary && !trim(*led_binary).empty();
}

bool led_argument_allowed(std::string_view arg) {
  // Length is counted in bytes. Spaces, slashes, quotes and non-ASCII bytes all fail the test
  // below.
  if (arg.empty() || arg.size() > 64) return false;
  for (char c : arg) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#' ||
                    c == ',' || c == '-' || c == '.' || c == '=' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> led_program_args(const Json& payload) {
  std::vector<std::string> out;
  auto it = payload.find("args");
  if (it == payload.end() || !it->is_array()) return out;
  for (const auto& a : *it) {
    if (a.is_string()) out.push_back(a.get<std::string>());
  }
  return out;
}

awaitable<ModuleResult> run_led_program(Json payload, std::filesystem::path manifest_path) {
  auto read = [manifest_path] { return read_node_manifest(manifest_path); };
  auto manifest = co_await blocking(std::move(read));
  if (!manifest) co_return Err{ModuleError::failed(manifest.error())};
  // Checked before the arguments, so a node without a program answers unavailable even when the
  // arguments are bad too.
  if (!led_binary_configured(manifest->ledBinary)) {
    co_return Err{ModuleError::unavailable("no ledBinary configured in the manifest")};
  }
  std::vector<std::string> args = led_program_args(payload);
  // One refused argument stops the run; none is dropped or altered.
  for (const auto& a : args) {
    if (!led_argument_allowed(a)) {
      co_return Err{ModuleError::bad_payload("led argument contains characters that are not allowed")};
    }
  }
  CommandSpec spec;
  // Started as written: the operator's name, spaces and all.
  spec.argv.push_back(*manifest->ledBinary);
  for (auto& a : args) spec.argv.push_back(std::move(a));
  // A program that writes without end must not make one answer of it: its last
  // words are what tell how it went.
  spec.output_cap = kLedProgramOutputTail;
  spec.keep_tail = true;
  auto ran = co_await run_command_killed_on_abort(std::move(spec));
  if (!ran) co_return Err{ModuleError::failed(fmt::format("failed to exec led binary: {}", ran.error().message()))};
  Json r = Json::object();
  // Exit code 3 gives ok false and code 3, while death by signal gives ok false and code null.
  const bool exited = ran->term_signal == 0 && ran->exit_code >= 0;
  r["ok"] = exited && ran->exit_code == 0;
  r["code"] = exited ? Json(ran->exit_code) : Json(nullptr);
  // Output may be in any encoding, and keeping only the tail can split a character, but JSON text
  // must be valid UTF-8.
  r["stdout"] = utf8_lossy(ran->out);
  r["stderr"] = utf8_lossy(ran->err);
  co_return r;
}

}  // namespace gpuz::modules::led
