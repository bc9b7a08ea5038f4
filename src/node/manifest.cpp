/*
 * Reads, checks, changes and writes the node manifest, a JSON file that describes the containers,
 * disks and ports of one node. Loading parses the text into a typed record and lifts schema 1 to
 * the current version in memory. A patch is merged into the JSON form of the record, then read
 * back and validated, so it meets the same reader as a file. Saving goes through a temporary file
 * and a rename. Loading, patching and saving take no lock by themselves: a caller that reads,
 * changes and writes must hold the one from lock_node_manifest throughout.
 */
#include "node/manifest.hpp"

#include "config.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz {

namespace fs = std::filesystem;
using json::Need;
using json::Node;
using json::ReadError;
using json::ReadResult;
using json::RecordSpec;
using json::UnknownKeys;
using json::Value;

namespace {

using Status = Result<void, ReadError>;

// ---- reading --------------------------------------------------------------------

ReadResult<Gpus> read_gpus(const Node& n) {
  // A string is taken as it stands; its content is not checked here.
  if (n->is_string()) return Gpus(n->get<std::string>());
  if (n->is_array()) {
    std::vector<std::uint32_t> indices;
    // One element that is not a 32-bit unsigned number rejects the whole array. Its own error is
    // dropped in favour of the shared message below, which covers wrong types as well. An empty
    // array is accepted as an empty list.
    bool all_fit = true;
    for (const auto& e : *n) {
      auto idx = json::read_u32(n.child(e));
      if (!idx) {
        all_fit = false;
        break;
      }
      indices.push_back(*idx);
    }
    if (all_fit) return Gpus(std::move(indices));
  }
  return Err{n.error_at_end("data did not match any variant of untagged enum Gpus")};
}

ReadResult<CacheDisk> read_cache_disk(const Node& n) {
  static const RecordSpec spec{"struct CacheDisk",
                               {{"hostPath", Need::Required},
                                {"label"},
                                {"containerPath"},
                                {"budgetGb"},
                                {"readOnly"}}};
  CacheDisk d;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(d.hostPath, json::read_string(v));
      case 1: return json::into(d.label, json::read_optional(v, json::read_string));
      case 2: return json::into(d.containerPath, json::read_optional(v, json::read_string));
      case 3: return json::into(d.budgetGb, json::read_optional(v, json::read_f64));
      default: return json::into(d.readOnly, json::read_bool(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return d;
}

// Used both to pick the variant and to read its fields, so the two steps agree on the tag key. The
// order of the names gives the variant index: "path" is 0 and "nfs" is 1.
const json::TaggedSpec& shared_origin_tags() {
  static const json::TaggedSpec spec{"internally tagged enum SharedOrigin", "kind", {"path", "nfs"}};
  return spec;
}

ReadResult<SharedOrigin> read_shared_origin(const Node& n) {
  auto variant = json::read_tag(n, shared_origin_tags());
  if (!variant) return Err{std::move(variant).error()};
  if (*variant == 0) {
    static const RecordSpec spec{"struct variant SharedOrigin::Path", {{"hostPath", Need::Required}}};
    SharedOriginPath p;
    // The field number is ignored because this variant has a single field besides its tag.
    auto r = json::read_variant_fields(n, shared_origin_tags(), spec,
                                       [&](std::size_t, const Node& v) { return json::into(p.hostPath, json::read_string(v)); });
    if (!r) return Err{std::move(r).error()};
    return SharedOrigin(std::move(p));
  }
  static const RecordSpec spec{"struct variant SharedOrigin::Nfs",
                               {{"host", Need::Required},
                                {"export", Need::Required},
                                {"subpath"},
                                {"nfsPort"},
                                {"mountPort"},
                                {"uid"},
                                {"gid"}}};
  SharedOriginNfs o;
  auto r = json::read_variant_fields(n, shared_origin_tags(), spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(o.host, json::read_string(v));
      // The member carries an underscore because export is a C++ keyword; the JSON key has none.
      case 1: return json::into(o.export_, json::read_string(v));
      case 2: return json::into(o.subpath, json::read_optional(v, json::read_string));
      case 3: return json::into(o.nfsPort, json::read_optional(v, json::read_u16));
      case 4: return json::into(o.mountPort, json::read_optional(v, json::read_u16));
      case 5: return json::into(o.uid, json::read_optional(v, json::read_u32));
      default: return json::into(o.gid, json::read_optional(v, json::read_u32));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return SharedOrigin(std::move(o));
}

ReadResult<PeerServe> read_peer_serve(const Node& n) {
  static const RecordSpec spec{"struct PeerServe",
                               {{"enabled"}, {"aggregateMiBps", Need::Default, "aggregateMibps"}, {"maxSessions"}}};
  PeerServe p;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(p.enabled, json::read_bool(v));
      case 1: return json::into(p.aggregateMiBps, json::read_u32(v));
      default: return json::into(p.maxSessions, json::read_u32(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}

ReadResult<EvictionPolicy> read_eviction(const Node& n) {
  static const RecordSpec spec{"struct EvictionPolicy", {{"allowUnmanaged"}, {"freeSpaceFloorGb"}}};
  EvictionPolicy e;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    if (field == 0) return json::into(e.allowUnmanaged, json::read_bool(v));
    return json::into(e.freeSpaceFloorGb, json::read_optional(v, json::read_f64));
  });
  if (!r) return Err{std::move(r).error()};
  return e;
}

ReadResult<std::map<std::string, std::string>> read_string_map(const Node& n) {
  return json::read_map(n, json::read_string);
}

ReadResult<ProxyContainer> read_proxy(const Node& n) {
  static const RecordSpec spec{"struct ProxyContainer",
                               {{"containerName"}, {"listenPort", Need::Required}, {"drainTimeoutSecs"}, {"env"}},
                               UnknownKeys::Refuse};
  ProxyContainer p;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(p.containerName, json::read_string(v));
      case 1: return json::into(p.listenPort, json::read_u16(v));
      case 2: return json::into(p.drainTimeoutSecs, json::read_u64(v));
      default: return json::into(p.env, read_string_map(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return p;
}

// The order of this list is the numbering used by the switch in manifest_from_node. That switch
// handles the last key, "proxy", in its default branch, so a key appended here without a case of
// its own would be read as the proxy.
const RecordSpec& manifest_spec() {
  static const RecordSpec spec{"struct Manifest",
                               {{"schemaVersion"},
                                {"image", Need::Required},
                                {"containerName"},
                                {"mode"},
                                {"cluster"},
                                {"networkMode"},
                                {"gpus"},
                                {"restartPolicy"},
                                {"dataRoot", Need::Required},
                                {"cacheDisks"},
                                {"sharedOrigin"},
                                {"sharedOriginInventory"},
                                {"ports"},
                                {"env"},
                                {"secretsRef"},
                                {"ledBinary"},
                                {"peerServe"},
                                {"eviction"},
                                {"externalRental"},
                                {"proxy"}},
                               UnknownKeys::Refuse};
  return spec;
}

// ---- writing --------------------------------------------------------------------

Value cache_disk_value(const CacheDisk& d) {
  Value v = Value::object();
  v["hostPath"] = d.hostPath;
  v["label"] = json::optional_value(d.label);
  v["containerPath"] = json::optional_value(d.containerPath);
  v["budgetGb"] = json::float_value(d.budgetGb);
  v["readOnly"] = d.readOnly;
  return v;
}

Value cache_disks_value(const std::vector<CacheDisk>& disks) {
  Value v = Value::array();
  for (const auto& d : disks) v.push_back(cache_disk_value(d));
  return v;
}

Value shared_origin_value(const SharedOrigin& o) {
  Value v = Value::object();
  if (const auto* p = std::get_if<SharedOriginPath>(&o)) {
    v["kind"] = "path";
    v["hostPath"] = p->hostPath;
    return v;
  }
  // The path variant has returned by now. With a further alternative in the type, std::get would
  // throw here until a branch for it is added.
  const auto& n = std::get<SharedOriginNfs>(o);
  v["kind"] = "nfs";
  v["host"] = n.host;
  v["export"] = n.export_;
  v["subpath"] = json::optional_value(n.subpath);
  v["nfsPort"] = json::optional_value(n.nfsPort);
  v["mountPort"] = json::optional_value(n.mountPort);
  v["uid"] = json::optional_value(n.uid);
  v["gid"] = json::optional_value(n.gid);
  return v;
}

// Keeps the shape that was read: a string stays a string and a list becomes an array, so read_gpus
// accepts the result.
Value gpus_value(const Gpus& g) {
  if (const auto* s = std::get_if<std::string>(&g)) return Value(*s);
  Value v = Value::array();
  for (auto i : std::get<std::vector<std::uint32_t>>(g)) v.push_back(i);
  return v;
}

Value peer_serve_value(const PeerServe& p) {
  Value v = Value::object();
  v["enabled"] = p.enabled;
  v["aggregateMiBps"] = p.aggregateMiBps;
  v["maxSessions"] = p.maxSessions;
  return v;
}

Value eviction_value(const EvictionPolicy& e) {
  Value v = Value::object();
  v["allowUnmanaged"] = e.allowUnmanaged;
  v["freeSpaceFloorGb"] = json::float_value(e.freeSpaceFloorGb);
  return v;
}

Value proxy_value(const std::optional<ProxyContainer>& p) {
  // An absent proxy is written as null, not left out. In patch_node_manifest the existing value is
  // then not an object, so a patch that adds a proxy sets it whole instead of merging members.
  if (!p) return Value(nullptr);
  Value v = Value::object();
  v["containerName"] = p->containerName;
  v["listenPort"] = p->listenPort;
  v["drainTimeoutSecs"] = p->drainTimeoutSecs;
  v["env"] = json::map_value(p->env);
  return v;
}

}  // namespace

// Converts only; neither the schema upgrade nor the rules of validate_node_manifest run here. Both
// the text and the value entry points below go through this function.
json::ReadResult<Manifest> manifest_from_node(const Node& n) {
  Manifest m;
  auto r = json::read_record(n, manifest_spec(), [&](std::size_t field, const Node& v) -> Status {
    switch (field) {
      case 0: return json::into(m.schemaVersion, json::read_u32(v));
      case 1: return json::into(m.image, json::read_string(v));
      case 2: return json::into(m.containerName, json::read_string(v));
      case 3: return json::into(m.mode, json::read_string(v));
      case 4: return json::into(m.cluster, json::read_string(v));
      case 5: return json::into(m.networkMode, json::read_string(v));
      case 6: return json::into(m.gpus, read_gpus(v));
      case 7: return json::into(m.restartPolicy, json::read_string(v));
      case 8: return json::into(m.dataRoot, json::read_string(v));
      case 9: return json::into(m.cacheDisks, json::read_list(v, read_cache_disk));
      case 10: return json::into(m.sharedOrigin, json::read_optional(v, read_shared_origin));
      case 11: return json::into(m.sharedOriginInventory, json::read_bool(v));
      case 12: return json::into(m.ports, json::read_map(v, json::read_u16));
      case 13: return json::into(m.env, read_string_map(v));
      case 14: return json::into(m.secretsRef, read_string_map(v));
      case 15: return json::into(m.ledBinary, json::read_optional(v, json::read_string));
      case 16: return json::into(m.peerServe, read_peer_serve(v));
      case 17: return json::into(m.eviction, read_eviction(v));
      case 18: return json::into(m.externalRental, json::read_bool(v));
      default: return json::into(m.proxy, json::read_optional(v, read_proxy));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return m;
}

json::ReadResult<Manifest> manifest_from_value(const Value& v) { return manifest_from_node(Node(v)); }

json::ReadResult<Manifest> manifest_from_text(std::string_view text) {
  return json::read_text(text, manifest_from_node);
}

// Must write each key the reader knows. The patch reads its result back from this object and
// saving uses it as the file's content, so a key left out here would lose its value on the next
// patch or save.
Value manifest_to_value(const Manifest& m) {
  Value v = Value::object();
  v["schemaVersion"] = m.schemaVersion;
  v["image"] = m.image;
  v["containerName"] = m.containerName;
  v["mode"] = m.mode;
  v["cluster"] = m.cluster;
  v["networkMode"] = m.networkMode;
  v["gpus"] = gpus_value(m.gpus);
  v["restartPolicy"] = m.restartPolicy;
  v["dataRoot"] = m.dataRoot;
  v["cacheDisks"] = cache_disks_value(m.cacheDisks);
  v["sharedOrigin"] = m.sharedOrigin ? shared_origin_value(*m.sharedOrigin) : Value(nullptr);
  v["sharedOriginInventory"] = m.sharedOriginInventory;
  v["ports"] = json::map_value(m.ports);
  v["env"] = json::map_value(m.env);
  v["secretsRef"] = json::map_value(m.secretsRef);
  v["ledBinary"] = json::optional_value(m.ledBinary);
  v["peerServe"] = peer_serve_value(m.peerServe);
  v["eviction"] = eviction_value(m.eviction);
  v["externalRental"] = m.externalRental;
  v["proxy"] = proxy_value(m.proxy);
  return v;
}

bool is_non_blank(std::string_view text) { return !trim(text).empty(); }

// The mode is compared exactly: a manifest with an image and the mode "Worker" counts as a
// controller, one with "worker" does not. A blank image makes the mode irrelevant.
bool manifest_declares_app_container(const Manifest& m) { return is_non_blank(m.image) && m.mode != "worker"; }

// Stops at the first rule that fails and returns its message. The version comes first, so a
// manifest of another schema is told to be regenerated before any of its fields are judged. Schema
// 1 passes only after the upgrade done on loading.
Result<void, std::string> validate_node_manifest(const Manifest& m) {
  if (m.schemaVersion != kManifestSchemaVersion) {
    return Err{fmt::format("manifest.schemaVersion is {}, this worker reads version {}; regenerate it explicitly "
                           "with: gpuz install --reset-manifest",
                           m.schemaVersion, kManifestSchemaVersion)};
  }
  if (!is_non_blank(m.dataRoot)) return Err{std::string("manifest.dataRoot is empty")};
  if (!is_non_blank(m.containerName)) return Err{std::string("manifest.containerName is empty")};
  if (m.peerServe.maxSessions == 0) return Err{std::string("manifest.peerServe.maxSessions must be positive")};
  bool controller = manifest_declares_app_container(m);
  // A proxy and an application container come together or not at all. Without a proxy, a worker
  // manifest is finished here; with one, a worker manifest is refused below.
  if (!m.proxy) {
    if (controller) return Err{std::string("a controller manifest declares its proxy container (manifest.proxy)")};
    return {};
  }
  if (!controller) {
    return Err{std::string(
        "manifest.proxy belongs to a controller manifest only (an image and a mode other than worker)")};
  }
  const ProxyContainer& p = *m.proxy;
  // Both names are trimmed before the comparison, so "app" and "app " count as the same container.
  if (!is_non_blank(p.containerName) || trim(p.containerName) == trim(m.containerName)) {
    return Err{std::string("manifest.proxy.containerName must be set and differ from the app container's")};
  }
  // The port is a 16-bit number, so zero is the only value outside the range.
  if (p.listenPort == 0) return Err{std::string("manifest.proxy.listenPort must be a port in 1..65535")};
  if (p.drainTimeoutSecs == 0) return Err{std::string("manifest.proxy.drainTimeoutSecs must be positive")};
  for (const auto& [key, value] : p.env) {
    // Key names are matched exactly, including letter case.
    if (key == "GPUZ_ROLE" || key == "GPUZ_LISTEN_ADDR" || key == "GPUZ_STATE_DIR" || key == "GPUZ_READY_FILE" ||
        key == "GPUZ_TOKEN") {
      return Err{fmt::format("manifest.proxy.env cannot set {}: the worker derives it", key)};
    }
  }
  return {};
}

Value manifest_public_view(const Manifest& m) {
  // The writer's form without what stays on the node: the secret values (only
  // their names are shown, in their place), the environment, the shared origin and
  // the restart and eviction settings. A field the writer gains shows here unless
  // it is added to this list.
  static constexpr std::string_view kKeptOnTheNode[] = {"restartPolicy", "sharedOrigin", "sharedOriginInventory",
                                                        "env", "eviction"};
  Value full = manifest_to_value(m);
  Value v = Value::object();
  for (auto& [key, value] : full.items()) {
    if (key == "secretsRef") {
      // The names come from the manifest itself and the stored references are not copied, so no
      // value of this map reaches the view.
      Value names = Value::array();
      for (const auto& [name, ref] : m.secretsRef) names.push_back(name);
      v["secretKeys"] = std::move(names);
    } else if (std::find(std::begin(kKeptOnTheNode), std::end(kKeptOnTheNode), key) == std::end(kKeptOnTheNode)) {
      // Moving out of the value is harmless to the manifest, because full is a local copy built
      // for this call.
      v[key] = std::move(value);
    }
  }
  return v;
}

// ---- file -----------------------------------------------------------------------

namespace {

constexpr std::string_view kTempNameFallback = "manifest.json";

// Counts the writes of this process. Together with the process id it keeps the temporary names of
// concurrent writes apart.
std::atomic<std::uint64_t>& write_sequence() {
  static std::atomic<std::uint64_t> seq{0};
  return seq;
}

std::mutex& manifest_mutex() {
  // Never freed, so a lock that is still held during exit does not refer to a destroyed mutex.
  static auto* m = new std::mutex();
  return *m;
}

std::optional<std::uint16_t> port_from_text(std::string_view text) { return parse_u16(trim(text)); }

// A schema-1 controller manifest named its proxy port in several places; the
// first one that reads as a port wins.
std::uint16_t derive_proxy_port(const Manifest& m) {
  std::optional<std::uint16_t> port;
  // A value that does not read as a port leaves port empty and the search goes on: "abc" here and
  // "host:9000" as the listen address give 9000.
  if (auto it = m.env.find("GPUZ_PROXY_PUBLIC_PORT"); it != m.env.end()) port = port_from_text(it->second);
  if (!port) {
    if (auto it = m.env.find("GPUZ_LISTEN_ADDR"); it != m.env.end()) {
      std::string_view addr = it->second;
      // The last colon is the one before the port, even when the host is an IPv6 address with
      // colons of its own. Text without a colon is tried as a bare port.
      auto colon = addr.rfind(':');
      port = port_from_text(colon == std::string_view::npos ? addr : addr.substr(colon + 1));
    }
  }
  if (!port) {
    if (auto it = m.ports.find("8200"); it != m.ports.end()) port = it->second;
  }
  if (!port) {
    if (auto it = m.ports.find("8200/tcp"); it != m.ports.end()) port = it->second;
  }
  // Zero reads as a port, so it ends the search and then turns into the default. With "0" as the
  // public port the result is 8200, even if a later source names 9000.
  if (!port || *port == 0) return 8200;
  return *port;
}

// Does nothing for other versions; an unknown one stays as it is and is refused by
// validate_node_manifest. A schema-1 worker manifest, or one that already has a proxy, only gets
// the new version number.
void upgrade_schema_1(Manifest& m) {
  if (m.schemaVersion != 1) return;
  if (manifest_declares_app_container(m) && !m.proxy) {
    // Must run before the erasures below, since the listen address and the two port entries are
    // among its sources. Once the proxy holds the port they are dropped from the application
    // container's settings.
    std::uint16_t port = derive_proxy_port(m);
    m.env.erase("GPUZ_LISTEN_ADDR");
    m.ports.erase("8200");
    m.ports.erase("8200/tcp");
    ProxyContainer p;
    p.containerName = "gpu-zorvane-proxy";
    p.listenPort = port;
    // 900 seconds is 15 minutes.
    p.drainTimeoutSecs = 900;
    m.proxy = std::move(p);
  }
  m.schemaVersion = kManifestSchemaVersion;
}

}  // namespace

std::string manifest_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  // A path such as "/opt/node/" has an empty last part. The fallback keeps the lock and temporary
  // names from being built on nothing, on a dot or on bytes that are not valid UTF-8.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::string(kTempNameFallback);
  return name;
}

fs::path manifest_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare file name lives in the current directory, so "manifest.json" gives "." and its lock
  // becomes "./manifest.json.lock".
  return parent.empty() ? fs::path(".") : parent;
}

fs::path manifest_lock_path(const fs::path& path) { return manifest_dir(path) / (manifest_file_name(path) + ".lock"); }

// With process id 4242 and sequence 7, "/opt/node/manifest.json" gives
// "/opt/node/.manifest.json.4242.7.tmp". It lies beside the target because rename cannot cross
// file systems.
fs::path manifest_temp_path(const fs::path& path, std::uint64_t seq) {
  return manifest_dir(path) / fmt::format(".{}.{}.{}.tmp", manifest_file_name(path), ::getpid(), seq);
}

// Only looks at the counter. The number is not reserved, so a write in another thread may use it
// first.
std::uint64_t next_manifest_write_sequence() { return write_sequence().load(); }

Result<std::string, IoError> read_manifest_bytes(const fs::path& path) {
  auto bytes = read_input_file(path, kManifestReadLimit);
  if (bytes) return std::move(bytes).value();
  const InputFileError& e = bytes.error();
  // Operating system errors keep their code, so a caller can tell a missing file from other
  // failures; a refusal by the reader itself becomes an invalid-input error.
  if (e.kind == InputFileError::Kind::Os) return Err{IoError::from_os(e.os)};
  return Err{IoError::invalid_input(e.message())};
}

Result<Manifest, IoError> load_node_manifest(const fs::path& path) {
  auto bytes = read_manifest_bytes(path);
  if (!bytes) return Err{std::move(bytes).error()};
  auto m = manifest_from_text(*bytes);
  if (!m) return Err{IoError::invalid_data(std::move(m).error().message)};
  // The upgrade changes the record in memory only; the file keeps schema 1 until someone saves the
  // manifest. The result is not validated here.
  upgrade_schema_1(*m);
  return std::move(m).value();
}

// The same load with the error flattened to text, for callers that only report it.
Result<Manifest, std::string> read_node_manifest(const fs::path& path) {
  auto m = load_node_manifest(path);
  if (!m) return Err{fmt::format("cannot read manifest: {}", m.error().message())};
  return std::move(m).value();
}

Result<ManifestLock, IoError> lock_node_manifest(const fs::path& path) {
  // Threads of this process queue on the mutex first, and only its holder goes on to wait for
  // other processes on the file lock. Both are handed over together in the returned object.
  std::unique_lock guard(manifest_mutex());
  fs::path lock_path = manifest_lock_path(path);
  // The lock file decides who may write the node's configuration: it is never
  // followed through a link, and only a private file of ours is trusted. Without
  // that, anyone able to open it could hold the lock and stall every writer.
  auto opened = open_nofollow(lock_path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!opened) return Err{IoError::from_os(opened.error())};
  UniqueFd fd = std::move(opened).value();
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks below concern the very file that
  // will be locked, even if the name is switched meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Err{IoError::from_os(last_error())};
  auto untrusted = [&] {
    return IoError::invalid_data(
        fmt::format("manifest lock file {} must be a private, singly-linked regular file owned by root or the "
                    "effective user",
                    lock_path.string()));
  };
  // A link count other than 1 means the file has another name or has been removed since it was
  // opened. Root's files are accepted beside those of the effective user.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    return Err{untrusted()};
  }
  if ((st.st_mode & 07777) != 0600) {
    // Created under an unusual umask, or loosened by hand: make it private again.
    if (::fchmod(fd.get(), 0600) != 0) return Err{untrusted()};
  }
  // Waits without a time limit while another process holds the lock. A signal only restarts the
  // wait; other errors end it and release the mutex and the descriptor.
  for (;;) {
    if (::flock(fd.get(), LOCK_EX) == 0) break;
    if (errno == EINTR) continue;
    return Err{IoError::from_os(last_error())};
  }
  // The file lock belongs to the open descriptor, so the returned object has to be kept for as
  // long as the manifest is being changed.
  return ManifestLock(std::move(fd), std::move(guard));
}

// Merges one level deep. With env {"A": "1", "B": "2"}, the patch {"env": {"A": null, "C": "3"}}
// leaves B and C. The caller's manifest is assigned only after reading and validation succeed, so
// a refused patch changes nothing.
Result<void, std::string> patch_node_manifest(Manifest& m, const Value& patch) {
  if (!patch.is_object()) return Err{std::string("patch must be a JSON object")};
  // Refused by the presence of the key, whatever its value, before any merging.
  if (patch.contains("secretsRef")) return Err{std::string("secretsRef cannot be modified via patch")};
  Value base = manifest_to_value(m);
  if (!base.is_object()) return Err{std::string("internal: manifest did not serialize to an object")};
  for (const auto& [key, value] : patch.items()) {
    auto it = base.find(key);
    if (it != base.end() && it->is_object() && value.is_object()) {
      for (const auto& [member, member_value] : value.items()) {
        if (member_value.is_null()) {
          // Null removes a member only inside such a merge. At the top level, null replaces the
          // whole value of the key.
          it->erase(member);
        } else {
          (*it)[member] = member_value;
        }
      }
    } else {
      // Arrays, strings and numbers are replaced whole: a patch with one cache disk drops the
      // others. A key the manifest does not have is also inserted here and left to the reader
      // below to judge.
      base[key] = value;
    }
  }
  // Wrong types surface here, as the merge itself looks at nothing but object shapes; rules
  // between fields follow in the validation.
  auto merged = manifest_from_value(base);
  if (!merged) return Err{std::move(merged).error().message};
  if (auto v = validate_node_manifest(*merged); !v) return Err{std::move(v).error()};
  m = std::move(merged).value();
  return {};
}

// The order is write, sync, close, rename, sync the directory. Until the rename the old manifest
// stays complete under its name, so a reader sees either the old or the new content. The manifest
// is written as given, without validation.
Result<void, IoError> persist_node_manifest(const Manifest& m, const fs::path& path) {
  auto text = json::dump_pretty(manifest_to_value(m));
  if (!text) return Err{IoError::invalid_data(text.error())};
  fs::path dir = manifest_dir(path);
  // Taking and advancing the number is one atomic step, so two threads cannot get the same
  // temporary name.
  fs::path temp = manifest_temp_path(path, write_sequence().fetch_add(1));
  auto fail = [&](std::error_code ec) -> Result<void, IoError> {
    // Also when the creation failed: a stale file of this name would block the next write.
    ::unlink(temp.c_str());
    return Err{IoError::from_os(ec)};
  };
  // With O_EXCL an existing file of this name makes the creation fail instead of being written
  // into.
  auto opened = open_nofollow(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened) return fail(opened.error());
  UniqueFd fd = std::move(opened).value();
  // The umask can remove bits from the mode given at creation; this sets exactly 0600 before any
  // content is written.
  if (::fchmod(fd.get(), 0600) != 0) return fail(last_error());
  if (auto w = write_all_fd(fd.get(), *text); !w) return fail(w.error());
  // The content must reach the disk before the rename does. Otherwise a crash could leave the
  // manifest's name on an empty or partial file.
  if (auto synced = fsync_fd(fd.get()); !synced) return fail(synced.error());
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());
  // Does not go through fail, because the temporary name is gone after the rename. An error here
  // means the new manifest is in place but may not survive a power loss.
  if (auto d = fsync_dir(dir); !d) return Err{IoError::from_os(d.error())};
  return {};
}

}  // namespace gpuz
