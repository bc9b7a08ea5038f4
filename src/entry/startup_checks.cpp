#include "entry/startup_checks.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "config/switches.hpp"
#include "gateway/settings.hpp"
#include "handover/prepare.hpp"
#include "host/host_facts.hpp"
#include "node/manifest.hpp"
#include "workloads/docker_session.hpp"

#include "base/text/quote.hpp"

#include <fmt/format.h>

namespace gpuz {

namespace {
constexpr std::string_view kChecksLog = "gpu_zorvane_worker";
}  // namespace

void log_setting_fallbacks(const std::vector<SettingFallback>& fallbacks) {
  for (const auto& f : fallbacks) {
    log::warn(kChecksLog, "setting cannot be used as given",
              {{"setting", f.setting}, {"value", f.value}, {"expected", f.expected}, {"using", f.used}});
  }
}

std::vector<SettingFallback> label_fallbacks() {
  std::vector<SettingFallback> out;
  auto v = env_non_empty("NODE_LABELS");
  if (!v) return out;
  // The registration sends what `register_labels` keeps: a label it leaves out or
  // cuts is named here, once.
  const auto labels = parse_labels(*v);
  const auto sent = register_labels(labels);
  for (const auto& [key, value] : labels) {
    auto it = sent.find(key);
    if (it == sent.end()) {
      out.push_back({"NODE_LABELS", key, "label keys shorter than 64 characters",
                     fmt::format("label {} left out", quoted_literal(key))});
    } else if (it->second != value) {
      out.push_back({"NODE_LABELS", value, "label values of at most 253 characters",
                     fmt::format("label {} cut to its first 253 characters", quoted_literal(key))});
    }
  }
  return out;
}

std::vector<SettingFallback> daemon_setting_fallbacks() {
  std::vector<SettingFallback> out = worker_setting_fallbacks();
  for (auto& f : config::switch_setting_fallbacks()) out.push_back(std::move(f));
  for (auto& f : label_fallbacks()) out.push_back(std::move(f));
  for (auto& f : gateway::listener_limit_fallbacks()) out.push_back(std::move(f));
  // The listeners for other nodes read their ports anew when they start: named here
  // once, at the start-up.
  if (auto f = port_setting_fallback("GPUZ_MODEL_TRANSFER_PORT", gateway::kDefaultModelTransferPort, false)) {
    out.push_back(std::move(*f));
  }
  if (auto f = port_setting_fallback("GPUZ_HANDOVER_DATA_PORT", handover::kDefaultHandoverDataPort, false)) {
    out.push_back(std::move(*f));
  }
  for (auto& f : forward_allow_list_fallbacks()) out.push_back(std::move(f));
  return out;
}

std::optional<std::string> unreadable_manifest(const std::filesystem::path& path) {
  auto m = load_node_manifest(path);
  if (m || m.error().is_not_found()) return std::nullopt;
  return m.error().message();
}

void warn_unreadable_manifest(const std::filesystem::path& path, const std::optional<std::string>& error) {
  if (!error) return;
  log::warn(kChecksLog, "cannot read the node manifest; starting without it",
            {{"path", path.string()}, {"error", *error}});
}

void write_final_error(std::string_view text, int exit_code) {
  if (log::installed_format() == log::Format::Json) {
    // A log collector reading JSON lines gets the reason the process ended as one
    // of them, whatever the log filter lets through.
    log::Config c;
    c.format = log::Format::Json;
    std::string line = log::format_event(c, log::Level::Error, kChecksLog, text, {{"exit_code", exit_code}},
                                         log::timestamp_now());
    log::final_text(line);
    return;
  }
  log::final_text(fmt::format("[worker] {}", text));
}

awaitable<void> report_startup_fallbacks(std::filesystem::path manifest_path) {
  log_setting_fallbacks(daemon_setting_fallbacks());
  // Named before the await: a lambda made inside a co_await expression is destroyed
  // twice by this compiler.
  auto read = [path = manifest_path] { return unreadable_manifest(path); };
  auto error = co_await blocking(std::move(read));
  warn_unreadable_manifest(manifest_path, error);
}

}  // namespace gpuz
