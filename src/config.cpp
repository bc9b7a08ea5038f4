/*
 * Turns environment variables into typed settings and, separately, reports values that were set
 * but not used as given. The readers quietly fall back on bad input; the functions that return a
 * list of `SettingFallback` apply the same tests again to name what was replaced, so a changed
 * rule in a reader needs the same change in its report. Ports avoid that by taking value and
 * report from one function. The node id is also kept on disk: it comes from the setting, else from
 * a file, else it is generated and written to that file.
 */
#include "config.hpp"

#include "base/text/ascii.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/files.hpp"
#include "base/text/hex.hpp"
#include "base/json_record.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <fmt/format.h>

#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace gpuz {

namespace {
// Where the node's files live unless the environment says otherwise.
constexpr const char* kDefaultIdentityDir = "/etc/gpu-zorvane/identity";
constexpr const char* kDefaultMachineIdFile = "/etc/gpu-zorvane/machine-id";
constexpr std::string_view kDefaultManifestPath = "/etc/gpu-zorvane/manifest.json";
constexpr const char* kRuntimeDirEnv = "GPUZ_RUNTIME_DIR";
constexpr const char* kDefaultRuntimeDir = "/run/gpu-zorvane";
}  // namespace

std::string_view trim(std::string_view s) { return trim_unicode_space(s); }

std::vector<std::string> env_entries() {
  std::vector<std::string> out;
  // The test of `e` itself covers a null `environ`, which is what `clearenv` leaves behind.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_non_empty(const char* name) {
  auto s = env_value(name);
  // A value of only blanks passes; callers that mind it trim it themselves.
  if (!s || s->empty() || !is_valid_utf8(*s)) return std::nullopt;
  return s;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Only one sign goes: "++5" then fails the digit test, and a lone "+" leaves an empty text,
  // which is refused. Leading zeros count towards the ten digits, so "00000000080" is refused
  // although its value is 80.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Ten digits cannot overflow the 64-bit sum below.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still exceed 32 bits: 4294967295 passes, 4294967296 does not.
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint16_t> parse_u16(std::string_view s) {
  auto v = parse_u32(s);
  // Checked before narrowing, as the cast would turn 65536 into 0.
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// Zero passes here, while `configured_data_port` refuses it.
std::uint16_t env_u16_or(const char* name, std::uint16_t fallback) { return read_port_setting(name, fallback, true).port; }

std::optional<std::string> containerd_socket_setting() {
  auto v = env_non_empty("GPUZ_CONTAINERD_SOCKET");
  if (!v || trim(*v).empty()) return std::nullopt;
  return v;
}

bool data_gateway_enabled() {
  auto v = env_value("GPUZ_DATA_GATEWAY");
  // Only a value of three bytes can be "off"; unset, empty or blank-padded ones leave the gateway
  // on.
  if (!v || v->size() != 3) return true;
  std::string lower;
  for (char c : *v) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower != "off";
}

std::uint16_t configured_data_port() { return read_port_setting("GPUZ_DATA_PORT", kDefaultDataPort, false).port; }

std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // With `<=`, a comma at the end leads to one more pass at `pos == s.size()`, where `substr`
  // gives an empty item that is skipped. "a, ,b," gives "a" and "b"; an empty text gives an empty
  // list.
  while (pos <= s.size()) {
    std::size_t comma = s.find(',', pos);
    std::string_view item = s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    item = trim(item);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::map<std::string, std::string> parse_labels(std::string_view s) {
  std::map<std::string, std::string> out;
  auto parsed = json::parse(s);
  if (!parsed || !parsed->is_object()) return {};
  const auto& j = *parsed;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // One value that is no string discards the labels already copied as well: {"a":"x","b":1}
    // gives none.
    if (!it.value().is_string()) return {};
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

std::filesystem::path node_id_file_path() {
  auto home = env_value("HOME");
  if (!home || !is_valid_utf8(*home)) return "/tmp/.gpu-zorvane-node-id";
  return *home + "/.gpu-zorvane-node-id";
}

std::string generate_node_id() {
  std::array<unsigned char, 16> b{};
  // When OpenSSL has no random bytes to give, the id is built from the clock, so that the call
  // still yields one: the milliseconds fill the first eight bytes, lowest first (0x0102 gives b[0]
  // = 2 and b[1] = 1), and the rest are zero.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::uint64_t ms = epoch_millis_now();
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * i));
    for (int i = 8; i < 16; ++i) b[i] = 0;
  }
  return uuid_v4_text(b);
}

namespace {

constexpr std::uint64_t kNodeIdFileLimit = 64 * 1024;

// The shared "/tmp" fallback is writable by everyone: a root process must not
// follow a planted link there, wait on a planted FIFO, or trust a file another
// user made or linked to. The home directory path is opened the same way; it
// costs nothing there.
bool trusted_inode(int fd) {
  struct stat st {};
  // Asks about the open descriptor, not the path, so the inode judged here is the very one the
  // caller goes on to read or write.
  if (::fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

std::optional<std::string> read_node_id_file(const std::filesystem::path& p) {
  // With `O_NONBLOCK`, opening a FIFO for reading returns at once instead of waiting for a writer;
  // `trusted_inode` then refuses it as no regular file.
  auto fd = open_nofollow(p, O_RDONLY | O_NONBLOCK);
  if (!fd || !trusted_inode(fd->get())) return std::nullopt;
  auto text = read_input_stream(fd->get(), kNodeIdFileLimit);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // A newline at the end of the file does not become part of the id, and a file of only blanks
  // counts as having none.
  auto t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void write_node_id_file(const std::filesystem::path& p, const std::string& id) {
  // Opened without `O_TRUNC`: the file is emptied only after `trusted_inode` has accepted it, so a
  // refused file keeps its content.
  auto fd = open_nofollow(p, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
  if (!fd || !trusted_inode(fd->get())) return;
  if (::ftruncate(fd->get(), 0) != 0) return;
  (void)write_all_fd(fd->get(), id);
}

}  // namespace

namespace {

// A node id names the node in the operator's logs; one longer than a host name may
// be is a paste gone wrong.
constexpr std::size_t kNodeIdMaxChars = 253;

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: a two-byte letter stored
  // as C3 A9 adds one, for its C3.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// "NODE_ID" when it can name the node: not only blanks (those are no id), at most
// `kNodeIdMaxChars` characters. Used unchanged, blanks around it included.
std::optional<std::string> usable_node_id_setting() {
  auto v = env_non_empty("NODE_ID");
  if (!v || trim(*v).empty() || utf8_chars(*v) > kNodeIdMaxChars) return std::nullopt;
  return v;
}

}  // namespace

std::string resolve_node_id() {
  // A usable setting leaves the file alone, neither read nor written, so removing the setting
  // later brings back the id kept there.
  if (auto v = usable_node_id_setting()) return *v;
  return resolve_node_id_at(node_id_file_path());
}

std::string resolve_node_id_at(const std::filesystem::path& path) {
  if (auto id = read_node_id_file(path)) return *id;
  auto id = generate_node_id();
  // Best effort: a failed write is not reported and the new id is used all the same, but a later
  // start that finds no readable file generates a different one.
  write_node_id_file(path, id);
  return id;
}

std::string absolute_in_working_dir(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return path;
  // The parts are joined without being normalised: "../id" in "/srv/a" gives "/srv/a/../id".
  return (cwd / path).string();
}

NodePaths read_node_paths() {
  NodePaths p;
  p.identity_dir = absolute_in_working_dir(env_non_empty("GPUZ_IDENTITY_DIR").value_or(kDefaultIdentityDir));
  p.machine_id_file = absolute_in_working_dir(env_non_empty("GPUZ_MACHINE_ID_FILE").value_or(kDefaultMachineIdFile));
  p.manifest_path =
      absolute_in_working_dir(env_non_empty("GPUZ_MANIFEST_PATH").value_or(std::string(kDefaultManifestPath)));
  // Read with `env_value`, so unlike the three paths above, a value that is not valid UTF-8 is
  // taken here.
  auto runtime = env_value(kRuntimeDirEnv);
  p.runtime_dir = runtime && !runtime->empty() ? std::filesystem::path(absolute_in_working_dir(*runtime))
                                               : std::filesystem::path(kDefaultRuntimeDir);
  return p;
}

RuntimeSettings read_runtime_settings() {
  // The initialisers go by position: they must follow the order of the members, and since all
  // three have the same type, a swap would still compile.
  return RuntimeSettings{env_value("GPUZ_WORKER_THREADS"), env_value("GPUZ_LOG"), env_value("GPUZ_LOG_FORMAT")};
}

WorkerConfig read_worker_config() {
  WorkerConfig c;
  if (auto v = env_non_empty("GPUZ_CONTROLLER_URLS")) c.controller_urls = split_list(*v);
  if (auto v = env_non_empty("NODE_LABELS")) c.labels = parse_labels(*v);
  if (auto v = env_non_empty("DISCOVERY_ENABLED")) {
    c.discovery_enabled = *v != "false";
  } else {
    // Needs `controller_urls` filled above. With the switch unset, discovery is on only when no
    // address was listed; a list of only commas counts as none.
    c.discovery_enabled = c.controller_urls.empty();
  }
  // A blank name is no cluster a controller serves: the default, as unset.
  if (auto v = env_non_empty("GPUZ_CLUSTER"); v && !trim(*v).empty()) c.cluster = *v;
  c.discovery_port = env_u16_or("GPUZ_DISCOVERY_PORT", kDefaultDiscoveryPort);
  c.display_name = env_non_empty("NODE_DISPLAY_NAME");
  c.health_port = env_u16_or("GPUZ_WORKER_HEALTH_PORT", kDefaultHealthPort);
  if (auto v = env_non_empty("GPUZ_HEALTH_BIND")) c.health_bind = *v;
  if (auto v = env_non_empty("GPUZ_SELF_ENROLL_FILE")) {
    c.self_enroll_file = std::filesystem::path(absolute_in_working_dir(*v));
  }
  // May create the node-id file, so reading the configuration can write to disk.
  c.node_id = resolve_node_id();
  c.paths = read_node_paths();
  return c;
}

// The port and its report come from one decision and cannot disagree. With a fallback of 8300 and
// zero refused, "8400" gives 8400 and no report, "0" and "70000" give 8300 and a report, and an
// unset or empty variable gives 8300 without one.
PortSetting read_port_setting(const char* name, std::uint16_t fallback, bool zero_allowed) {
  auto v = env_value(name);
  if (!v || v->empty()) return {fallback, std::nullopt};
  auto port = is_valid_utf8(*v) ? parse_u16(*v) : std::nullopt;
  if (port && (zero_allowed || *port != 0)) return {*port, std::nullopt};
  return {fallback, SettingFallback{name, *v,
                                    zero_allowed ? "a port number from 0 to 65535" : "a port number from 1 to 65535",
                                    std::to_string(fallback)}};
}

std::optional<SettingFallback> port_setting_fallback(const char* name, std::uint16_t fallback, bool zero_allowed) {
  return read_port_setting(name, fallback, zero_allowed).fallback;
}

namespace {

void check_port_setting(std::vector<SettingFallback>& out, const char* name, std::uint16_t fallback,
                        bool zero_allowed) {
  if (auto f = port_setting_fallback(name, fallback, zero_allowed)) out.push_back(std::move(*f));
}

}  // namespace

std::vector<SettingFallback> runtime_setting_fallbacks(const RuntimeSettings& settings, unsigned cpu_threads) {
  std::vector<SettingFallback> out;
  if (const auto& v = settings.worker_threads; v && !v->empty() && !parse_thread_count(v->c_str())) {
    out.push_back({"GPUZ_WORKER_THREADS", *v, fmt::format("a whole number from 1 to {}", kMaxSchedulerThreads),
                   fmt::format("{} (one per CPU)", cpu_threads)});
  }
  // An empty filter is not skipped as an empty thread count is: `filter_from_setting` decides
  // whether it stands as given.
  if (const auto& v = settings.log_filter; v && !log::filter_from_setting(v->c_str()).as_given) {
    out.push_back({"GPUZ_LOG", *v,
                   "comma-separated directives, each a level (trace, debug, info, warn, error, off) or "
                   "target=level",
                   "info"});
  }
  if (const auto& v = settings.log_format; v && !log::format_from_setting(v->c_str()).as_given) {
    out.push_back({"GPUZ_LOG_FORMAT", *v, "json or text", "text"});
  }
  return out;
}

std::vector<SettingFallback> worker_setting_fallbacks() {
  std::vector<SettingFallback> out;
  if (auto v = env_value("NODE_LABELS"); v && !v->empty()) {
    // The same reading as the configuration's, told apart from an object that is
    // simply empty.
    bool usable = false;
    // Text that is not valid UTF-8 is reported too; `read_worker_config` treats it as unset and so
    // has no labels either.
    if (is_valid_utf8(*v)) {
      auto parsed = json::parse(*v);
      usable = parsed && parsed->is_object();
      if (usable) {
        for (auto it = parsed->begin(); it != parsed->end(); ++it) usable = usable && it.value().is_string();
      }
    }
    if (!usable) out.push_back({"NODE_LABELS", *v, "a JSON object of strings, such as {\"rack\":\"a1\"}", "no labels"});
  }
  if (auto v = env_value("DISCOVERY_ENABLED"); v && !v->empty() && *v != "true" && *v != "false") {
    // Only the exact word "false" turns discovery off: "FALSE", "0" or "no" leave it on.
    out.push_back({"DISCOVERY_ENABLED", *v, "true or false (lower case)", "true"});
  }
  // The last argument must match what the readers of these ports pass, or a port in use would be
  // reported as replaced, or a replaced one go unnamed.
  check_port_setting(out, "GPUZ_DISCOVERY_PORT", kDefaultDiscoveryPort, true);
  check_port_setting(out, "GPUZ_WORKER_HEALTH_PORT", kDefaultHealthPort, true);
  check_port_setting(out, "GPUZ_DATA_PORT", kDefaultDataPort, false);
  // True for a value such as ", ,", which holds separators but no item.
  if (auto v = env_non_empty("GPUZ_CONTROLLER_URLS"); v && split_list(*v).empty()) {
    out.push_back({"GPUZ_CONTROLLER_URLS", *v, "comma-separated wss://host:port addresses",
                   "no controller address, as when unset"});
  }
  // The value is already known to be non-empty and valid UTF-8, so it fails here only for being
  // blank or too long.
  if (auto v = env_non_empty("NODE_ID"); v && !usable_node_id_setting()) {
    out.push_back({"NODE_ID", *v, fmt::format("a node id of 1 to {} characters, not only blanks", kNodeIdMaxChars),
                   fmt::format("the node id kept in {}", node_id_file_path().string())});
  }
  if (auto v = env_non_empty("GPUZ_CLUSTER"); v && trim(*v).empty()) {
    out.push_back({"GPUZ_CLUSTER", *v, "a cluster name (not only blanks)", "default"});
  }
  // A relative path would name a different place for a process started elsewhere
  // (the daemon under systemd runs in "/").
  if (auto v = env_value(kRuntimeDirEnv); v && !v->empty() && !v->starts_with('/')) {
    // The path is still used, joined to the working directory. That directory is looked up anew at
    // this call, so changing it after `read_node_paths` would make the report name another place
    // than the one in use.
    out.push_back({kRuntimeDirEnv, *v, "an absolute path", absolute_in_working_dir(*v)});
  }
  // Read through `env_non_empty`, as their readers do: a value that is not valid UTF-8 counts as
  // unset and is not named here.
  for (const char* name : {"GPUZ_MANIFEST_PATH", "GPUZ_IDENTITY_DIR", "GPUZ_MACHINE_ID_FILE", "GPUZ_SELF_ENROLL_FILE"}) {
    if (auto v = env_non_empty(name); v && !v->starts_with('/')) {
      out.push_back({name, *v, "an absolute path", absolute_in_working_dir(*v)});
    }
  }
  return out;
}

// A value that is neither of the two words is named by `switch_setting_fallbacks`, not by
// `worker_setting_fallbacks`.
std::string engine_runtime_name() {
  auto v = env_value("GPUZ_ENGINE_RUNTIME");
  return (v && ascii_iequals(*v, "process")) ? "process" : "docker";
}

}  // namespace gpuz
