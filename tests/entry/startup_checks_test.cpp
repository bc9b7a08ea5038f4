// Settings that cannot be used as given fall back as before, and each is named once
// at start-up with its value and what is used instead; a manifest that exists but
// cannot be read is named with its path.
#include "entry/startup_checks.hpp"

#include "config.hpp"

#include "base/log.hpp"
#include "support/log_capture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

using namespace gpuz;

namespace {

// Every variable the checks read, unset, so that the machine's own do not count.
const char* const kChecked[] = {"NODE_LABELS",
                                "DISCOVERY_ENABLED",
                                "GPUZ_DISCOVERY_PORT",
                                "GPUZ_WORKER_HEALTH_PORT",
                                "GPUZ_DATA_PORT",
                                "GPUZ_HTTP_FORWARD_ALLOWED_HOSTS",
                                "GPUZ_DATA_GATEWAY",
                                "GPUZ_ENGINE_RUNTIME",
                                "GPUZ_CACHE_HOST_PATH",
                                "GPUZ_DATA_GATEWAY_MAX_CONNS",
                                "GPUZ_MODEL_TRANSFER_MAX_CONNS",
                                "GPUZ_MODEL_TRANSFER_PORT",
                                "GPUZ_HANDOVER_DATA_PORT",
                                "HF_HOME",
                                "GPUZ_RUNTIME_DIR",
                                "GPUZ_MANIFEST_PATH",
                                "GPUZ_IDENTITY_DIR",
                                "GPUZ_MACHINE_ID_FILE",
                                "GPUZ_ENGINE_BIND_IP",
                                "GPUZ_CLUSTER",
                                "GPUZ_CONTROLLER_URLS",
                                "NODE_ID",
                                "GPUZ_SELF_ENROLL_FILE"};

struct Row {
  std::string setting;
  std::string value;
  std::optional<std::string> used;  // nothing: the value is used as given
  // What the warning names when it is not the whole value (one label of several).
  std::optional<std::string> named = std::nullopt;
};

std::vector<SettingFallback> fallbacks_with(const std::string& setting, const std::string& value) {
  test::EnvGuard env;
  for (const char* name : kChecked) env.unset(name);
  env.set(setting.c_str(), value);
  if (setting == "GPUZ_WORKER_THREADS" || setting.starts_with("GPUZ_LOG")) {
    RuntimeSettings s;
    if (setting == "GPUZ_WORKER_THREADS") s.worker_threads = value;
    if (setting == "GPUZ_LOG") s.log_filter = value;
    if (setting == "GPUZ_LOG_FORMAT") s.log_format = value;
    return runtime_setting_fallbacks(s, 8);
  }
  return daemon_setting_fallbacks();
}

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

// The table of settings and the fallback each names (an empty `used`: no warning).
TEST(StartupChecks, EachUnusableSettingIsNamedWithWhatIsUsedInstead) {
  const Row rows[] = {
      {"GPUZ_WORKER_THREADS", "0", "8 (one per CPU)"},
      {"GPUZ_WORKER_THREADS", "-1", "8 (one per CPU)"},
      {"GPUZ_WORKER_THREADS", "abc", "8 (one per CPU)"},
      {"GPUZ_WORKER_THREADS", "99999", "8 (one per CPU)"},
      {"GPUZ_WORKER_THREADS", "+4", "8 (one per CPU)"},
      {"GPUZ_WORKER_THREADS", "4", std::nullopt},
      {"GPUZ_WORKER_THREADS", "4096", std::nullopt},
      {"GPUZ_WORKER_THREADS", "", std::nullopt},  // empty counts as unset
      {"GPUZ_LOG", "warning", "info"},
      {"GPUZ_LOG", "verbose", "info"},
      {"GPUZ_LOG", "1", "info"},
      {"GPUZ_LOG", "none", "info"},
      {"GPUZ_LOG", "", "info"},
      {"GPUZ_LOG", " , ", "info"},
      {"GPUZ_LOG", "info,gpu_zorvane_worker=shout", "info"},
      {"GPUZ_LOG", "warn", std::nullopt},
      {"GPUZ_LOG", "off", std::nullopt},
      {"GPUZ_LOG", "info,gpu_zorvane_worker::connection=debug", std::nullopt},
      {"GPUZ_LOG", "gpu_zorvane_worker::connection", std::nullopt},
      {"GPUZ_LOG_FORMAT", "xml", "text"},
      {"GPUZ_LOG_FORMAT", "jsonl", "text"},
      {"GPUZ_LOG_FORMAT", " JSON ", std::nullopt},
      {"GPUZ_LOG_FORMAT", "text", std::nullopt},
      {"GPUZ_LOG_FORMAT", "", std::nullopt},
      {"GPUZ_WORKER_HEALTH_PORT", "abc", "8001"},
      {"GPUZ_WORKER_HEALTH_PORT", "70000", "8001"},
      {"GPUZ_WORKER_HEALTH_PORT", " 8002", "8001"},
      {"GPUZ_WORKER_HEALTH_PORT", "+8002", std::nullopt},
      {"GPUZ_WORKER_HEALTH_PORT", "0", std::nullopt},
      {"GPUZ_DISCOVERY_PORT", "0x10", "48700"},
      {"GPUZ_DATA_PORT", "0", "8300"},
      {"GPUZ_DATA_PORT", "8310", std::nullopt},
      {"NODE_LABELS", "rack=a1", "no labels"},
      {"NODE_LABELS", "[\"a\"]", "no labels"},
      {"NODE_LABELS", "{\"rack\":1}", "no labels"},
      {"NODE_LABELS", "{\"rack\":\"a1\"} x", "no labels"},
      {"NODE_LABELS", "{\"rack\":\"a1\"}", std::nullopt},
      {"NODE_LABELS", "{}", std::nullopt},
      {"DISCOVERY_ENABLED", "FALSE", "true"},
      {"DISCOVERY_ENABLED", "0", "true"},
      {"DISCOVERY_ENABLED", "no", "true"},
      {"DISCOVERY_ENABLED", "false", std::nullopt},
      {"DISCOVERY_ENABLED", "true", std::nullopt},
      {"GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "host:99999", "host \"host:99999\" on every port"},
      {"GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "[::1", "host \"[::1\" on every port"},
      {"GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "[::1]:port", "host \"::1\" on every port"},
      {"GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "Api.Example:8443, [::1]:80 ,[fe80::1],10.0.0.1,::1", std::nullopt},
      // An item written as a URL is a host that no request names; a password in it
      // is never shown.
      {"GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "http://api.example:8080", "host \"http://api.example:8080\" on every port"},
      {"GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "https://fwd:secret@api.example",
       "host \"https://***@api.example\" on every port", "https://***@api.example"},
      // Only "off" turns the gateway off.
      {"GPUZ_DATA_GATEWAY", "false", "on: the data gateway listens on every interface"},
      {"GPUZ_DATA_GATEWAY", "0", "on: the data gateway listens on every interface"},
      {"GPUZ_DATA_GATEWAY", "no", "on: the data gateway listens on every interface"},
      {"GPUZ_DATA_GATEWAY", " off", "on: the data gateway listens on every interface"},
      {"GPUZ_DATA_GATEWAY", "off", std::nullopt},
      {"GPUZ_DATA_GATEWAY", "OFF", std::nullopt},
      {"GPUZ_DATA_GATEWAY", "On", std::nullopt},
      {"GPUZ_DATA_GATEWAY", "", std::nullopt},
      {"GPUZ_ENGINE_RUNTIME", "proces", "docker"},
      {"GPUZ_ENGINE_RUNTIME", "process ", "docker"},
      {"GPUZ_ENGINE_RUNTIME", "containers", "docker"},
      {"GPUZ_ENGINE_RUNTIME", "Process", std::nullopt},
      {"GPUZ_ENGINE_RUNTIME", "docker", std::nullopt},
      {"GPUZ_ENGINE_RUNTIME", "", std::nullopt},
      {"GPUZ_CACHE_HOST_PATH", "models", (std::filesystem::current_path() / "models").string()},
      {"GPUZ_CACHE_HOST_PATH", "./models", (std::filesystem::current_path() / "./models").string()},
      {"GPUZ_CACHE_HOST_PATH", "/srv/models", std::nullopt},
      {"GPUZ_CACHE_HOST_PATH", "", std::nullopt},
      // The other paths are taken under the working directory the same way: every
      // later reader, a replacement process and a bind mount see the same folder.
      {"HF_HOME", "hf", (std::filesystem::current_path() / "hf").string()},
      {"HF_HOME", "/srv/hf", std::nullopt},
      {"HF_HOME", "", std::nullopt},
      {"GPUZ_RUNTIME_DIR", "run", (std::filesystem::current_path() / "run").string()},
      {"GPUZ_RUNTIME_DIR", "/run/gz", std::nullopt},
      {"GPUZ_RUNTIME_DIR", "", std::nullopt},
      {"GPUZ_MANIFEST_PATH", "node/manifest.json", (std::filesystem::current_path() / "node/manifest.json").string()},
      {"GPUZ_MANIFEST_PATH", "/srv/node/manifest.json", std::nullopt},
      {"GPUZ_MANIFEST_PATH", "", std::nullopt},
      // The node's key and installation id above all stay where the next start
      // looks for them, whatever folder it starts in.
      {"GPUZ_IDENTITY_DIR", "identity", (std::filesystem::current_path() / "identity").string()},
      {"GPUZ_IDENTITY_DIR", "/srv/identity", std::nullopt},
      {"GPUZ_IDENTITY_DIR", "", std::nullopt},
      {"GPUZ_MACHINE_ID_FILE", "machine-id", (std::filesystem::current_path() / "machine-id").string()},
      {"GPUZ_MACHINE_ID_FILE", "/srv/machine-id", std::nullopt},
      {"GPUZ_MACHINE_ID_FILE", "", std::nullopt},
      // Engine ports are published on an address, not on a name or a padded text.
      {"GPUZ_ENGINE_BIND_IP", "notanip", "127.0.0.1"},
      {"GPUZ_ENGINE_BIND_IP", " 10.0.0.5", "127.0.0.1"},
      {"GPUZ_ENGINE_BIND_IP", "10.0.0.256", "127.0.0.1"},
      {"GPUZ_ENGINE_BIND_IP", "localhost", "127.0.0.1"},
      {"GPUZ_ENGINE_BIND_IP", "[::1]", "127.0.0.1"},
      {"GPUZ_ENGINE_BIND_IP", "10.0.0.5", std::nullopt},
      {"GPUZ_ENGINE_BIND_IP", "0.0.0.0", std::nullopt},
      {"GPUZ_ENGINE_BIND_IP", "::1", std::nullopt},
      {"GPUZ_ENGINE_BIND_IP", "", std::nullopt},
      // A blank cluster name matches no controller's cluster.
      {"GPUZ_CLUSTER", " ", "default"},
      {"GPUZ_CLUSTER", "\t \u3000", "default"},
      {"GPUZ_CLUSTER", "lab", std::nullopt},
      {"GPUZ_CLUSTER", " lab ", std::nullopt},
      {"GPUZ_CLUSTER", "", std::nullopt},
      // 0 is taken, but no controller answers on it.
      {"GPUZ_DISCOVERY_PORT", "0", "0, where no controller answers (DISCOVERY_ENABLED=false turns discovery off)"},
      {"GPUZ_DISCOVERY_PORT", "+0", "0, where no controller answers (DISCOVERY_ENABLED=false turns discovery off)"},
      {"GPUZ_DISCOVERY_PORT", "48701", std::nullopt},
      // The registration leaves out a key of 64 characters or more and cuts a value
      // past 253 (both counted in UTF-16 units).
      {"NODE_LABELS", "{\"" + std::string(64, 'k') + "\":\"a1\",\"rack\":\"a1\"}",
       "label \"" + std::string(64, 'k') + "\" left out", std::string(64, 'k')},
      {"NODE_LABELS", "{\"" + repeat("\xf0\x9d\x84\x9e", 32) + "\":\"a1\"}",
       "label \"" + repeat("\xf0\x9d\x84\x9e", 32) + "\" left out", repeat("\xf0\x9d\x84\x9e", 32)},
      {"NODE_LABELS", "{\"rack\":\"" + std::string(254, 'v') + "\"}", "label \"rack\" cut to its first 253 characters",
       std::string(254, 'v')},
      {"NODE_LABELS", "{\"" + std::string(63, 'k') + "\":\"" + std::string(253, 'v') + "\"}", std::nullopt},
      // A log target that no event carries would silence every line.
      {"GPUZ_LOG", "gpu_zorvane_worker::enrol", "info"},
      {"GPUZ_LOG", "info,gpu_zorvane_worker::enrol=debug", "info"},
      {"GPUZ_LOG", "gpu_zorvane_worker::stag=debug", "info"},
      {"GPUZ_LOG", "gpuz=debug", "info"},
      {"GPUZ_LOG", "gpu_zorvane_worker::enroll", std::nullopt},
      {"GPUZ_LOG", "info,gpu_zorvane_worker::staging=debug", std::nullopt},
      {"GPUZ_LOG", "gpu_zorvane_worker=debug", std::nullopt},
      // A token file under the working folder, as the other relative paths: the
      // daemon under systemd runs in "/", where "tok.txt" is no file of the operator's.
      {"GPUZ_SELF_ENROLL_FILE", "tok.txt", (std::filesystem::current_path() / "tok.txt").string()},
      {"GPUZ_SELF_ENROLL_FILE", "/run/gz/tok.txt", std::nullopt},
      {"GPUZ_SELF_ENROLL_FILE", "", std::nullopt},
      // A list without any address is no list: the daemon goes on as without one.
      {"GPUZ_CONTROLLER_URLS", " ", "no controller address, as when unset"},
      {"GPUZ_CONTROLLER_URLS", " , ,", "no controller address, as when unset"},
      {"GPUZ_CONTROLLER_URLS", "wss://controller:8443", std::nullopt},
      {"GPUZ_CONTROLLER_URLS", "", std::nullopt},
      // A blank node id names nothing; one past 253 characters is a paste gone wrong.
      {"NODE_ID", " ", "the node id kept in " + node_id_file_path().string()},
      {"NODE_ID", "\t\u3000", "the node id kept in " + node_id_file_path().string()},
      {"NODE_ID", std::string(1000, 'n'), "the node id kept in " + node_id_file_path().string()},
      {"NODE_ID", std::string(254, 'n'), "the node id kept in " + node_id_file_path().string()},
      {"NODE_ID", std::string(253, 'n'), std::nullopt},
      {"NODE_ID", repeat("\u00e9", 253), std::nullopt},
      {"NODE_ID", " node 7 ", std::nullopt},
      {"NODE_ID", "", std::nullopt},
      // The listeners' connection limits.
      {"GPUZ_DATA_GATEWAY_MAX_CONNS", "0", "256"},
      {"GPUZ_DATA_GATEWAY_MAX_CONNS", "5000", "256"},
      {"GPUZ_DATA_GATEWAY_MAX_CONNS", "", "256"},
      {"GPUZ_DATA_GATEWAY_MAX_CONNS", "4096", std::nullopt},
      {"GPUZ_MODEL_TRANSFER_MAX_CONNS", "1025", "64"},
      {"GPUZ_MODEL_TRANSFER_MAX_CONNS", "1", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting + "=" + row.value);
    auto got = fallbacks_with(row.setting, row.value);
    if (!row.used) {
      EXPECT_TRUE(got.empty()) << got.front().setting << " " << got.front().used;
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].setting, row.setting);
    EXPECT_EQ(got[0].value, row.named.value_or(row.value));
    EXPECT_EQ(got[0].used, *row.used);
    EXPECT_FALSE(got[0].expected.empty());
  }
}

// Several bad items of one list are each named; the good ones are not.
TEST(StartupChecks, EveryBadAllowListItemIsNamed) {
  auto got = fallbacks_with("GPUZ_HTTP_FORWARD_ALLOWED_HOSTS", "ok.example, host:99999,[::1]:8080, [::1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, "host:99999");
  EXPECT_EQ(got[1].value, "[::1");
}

// The fallbacks the log setting gives are the ones the pipeline then uses.
TEST(StartupChecks, AnUnusableLogFilterLetsInfoThrough) {
  for (const char* v : {"warning", "verbose", "1", "none", "", ","}) {
    SCOPED_TRACE(v);
    auto s = log::filter_from_setting(v);
    EXPECT_FALSE(s.as_given);
    EXPECT_TRUE(s.filter.enabled(log::Level::Info, "gpu_zorvane_worker"));
    EXPECT_FALSE(s.filter.enabled(log::Level::Debug, "gpu_zorvane_worker"));
  }
  auto off = log::filter_from_setting("off");
  EXPECT_TRUE(off.as_given);
  EXPECT_FALSE(off.filter.enabled(log::Level::Error, "gpu_zorvane_worker"));
  // A bare target of this program is let through at every level, others keep theirs.
  auto target = log::filter_from_setting("warn,gpu_zorvane_worker::connection");
  EXPECT_TRUE(target.as_given);
  EXPECT_TRUE(target.filter.enabled(log::Level::Trace, "gpu_zorvane_worker::connection"));
  EXPECT_FALSE(target.filter.enabled(log::Level::Info, "gpu_zorvane_worker::health"));
  EXPECT_TRUE(log::filter_from_setting(nullptr).as_given);
  EXPECT_EQ(log::format_from_setting(" Json ").format, log::Format::Json);
  EXPECT_FALSE(log::format_from_setting("xml").as_given);
  EXPECT_EQ(log::format_from_setting("xml").format, log::Format::Text);
}

TEST(StartupChecks, FallbacksAreLoggedOneLineEach) {
  test::LogCapture logs("info");
  log_setting_fallbacks({{"GPUZ_WORKER_HEALTH_PORT", "70000", "a port number from 0 to 65535", "8001"},
                         {"NODE_LABELS", "rack=a1", "a JSON object of strings", "no labels"}});
  EXPECT_EQ(logs.count({" WARN ", "setting cannot be used as given", "setting=GPUZ_WORKER_HEALTH_PORT", "value=70000",
                        "using=8001"}),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count({"setting cannot be used as given", "setting=NODE_LABELS", "value=rack=a1", "using=no labels"}),
            1u)
      << logs.text();
}

TEST(StartupChecks, AManifestThatCannotBeReadIsNamed) {
  test::TempDir dir;
  auto path = dir.path / "manifest.json";
  EXPECT_FALSE(unreadable_manifest(path).has_value());  // none at all: nothing to say
  std::ofstream(path) << "{\"image\": \"\", \"dataRoot\": \"/srv\",}";
  auto error = unreadable_manifest(path);
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  {
    test::LogCapture logs("info");
    warn_unreadable_manifest(path, error);
    EXPECT_EQ(logs.count({" WARN ", "cannot read the node manifest; starting without it", "path=" + path.string()}), 1u)
        << logs.text();
  }
  std::ofstream(path, std::ios::trunc) << "{\"image\": \"\", \"dataRoot\": \"/srv\"}";
  EXPECT_FALSE(unreadable_manifest(path).has_value());
}
