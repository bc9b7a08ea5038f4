// A stand-in for the NVIDIA management library, built as "libnvidia-ml.so.1", for
// machines without NVIDIA GPUs. It answers from a JSON state file named by
// GPUZ_FAKE_NVML_STATE, re-read whenever the file changes (tests replace it
// atomically, so a running daemon sees GPUs change), and appends one JSON line per
// hardware write to the file named by GPUZ_FAKE_NVML_WRITE_LOG.
//
// State file (every key optional; a value the card lacks answers "not supported"):
// {
//   "driver_version": "550.54.15",
//   "errors": {"nvmlInit_v2": 9, "nvmlDeviceGetCount_v2": 15, ...},   // every GPU
//   "init_delay_ms": 1500,                      // nvmlInit_v2 takes this long, like a driver waking its GPUs
//   "gpus": [                                   // in device index order
//     {"uuid": "GPU-...", "name": "NVIDIA H100" | {"hex": "ff41"}, "pci_bus_id": "00000000:17:00.0",
//      "serial": "...", "memory": {"total": B, "used": B, "reserved": B, "free": B},
//      "utilization": {"gpu": 37, "memory": 12}, "temperature": 45,
//      "power_usage_mw": 123456, "power_limit_mw": 300000, "enforced_power_limit_mw": 300000,
//      "enforced_power_cap_mw": 298500,        // the most the card enforces after a write
//      "power_limit_constraints_mw": [100000, 350000],
//      "clocks": {"sm": 1980, "graphics": 1980, "memory": 2619}, "max_clocks": {...},
//      "applications_clocks": {"graphics": 1755, "memory": 2619},
//      "compute_capability": [9, 0], "throttle_reasons": 4,
//      "ecc": {"corrected_aggregate": 3, "uncorrected_aggregate": 0},
//      "retired_pages": {"single_bit": 2, "double_bit": 0, "pending": 0},
//      "pcie_replay_counter": 0, "pcie": {"gen": 4, "gen_max": 5, "width": 16, "width_max": 16},
//      "fan_speed": 30, "processes": [1234, {"pid": 5678, "used_memory": B}],
//      "mig_parent": 0,                        // this device is a MIG device of GPU 0
//      "nvlinks": [{"state": 1, "remote_pci_bus_id": "..."}, {"state": 0}],
//      "field_values": {"82": {"type": 1, "value": 71} | {"return": 3}},
//      "supported_events": 31,                 // event-type bits; the default 31 includes the critical Xid (8)
//      "errors": {"nvmlDeviceGetName": 3, "nvmlDeviceGetComputeRunningProcesses_v3#2": 999}}
//   ],
//   "events": [                                 // delivered by nvmlEventSetWait_v2, in order, each once
//     {"gpu": 0, "type": 8, "data": 79},        // a critical Xid 79 on GPU 0
//     {"gpu": "unreadable", "type": 8, "data": 13}  // a device whose UUID cannot be read
//   ]
// }
// Events form an append-only list: a test adds to it by rewriting the file, and the
// library remembers (per process) how many it has delivered already.
// Error injection: "errors" maps a function name to the code it returns, for one GPU
// (inside the GPU) or for every call; "name#1" applies only to the sizing call of a
// two-step query (no buffer given) and "name#2" only to the call that fills a buffer.
// Writes (persistence mode, locked clocks, power limit) answer "no permission" when
// the caller's effective user is not root, exactly as the driver does.
#include "gpu/nvml_api.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz::gpu::nvml;
using json = nlohmann::json;

// Puts a symbol in the library's dynamic symbol table even in a build that hides symbols by
// default. It appears only on the declarations generated below; each definition further down takes
// the visibility over from its earlier declaration.
#define FAKE_EXPORT __attribute__((visibility("default")))

// Every function is declared with the backend's own signatures, so a definition
// below that differs from them does not compile.
extern "C" {
#define FAKE_DECLARE(name, params) FAKE_EXPORT Return name params;
// The function list calls the macro it is given with each function's name and parameter list, so
// this one line declares the whole set. A function added to that list is then declared here too
// and needs a definition below.
GPUZ_NVML_FUNCTIONS(FAKE_DECLARE)
#undef FAKE_DECLARE
}

namespace {

// A device handle is this base plus the GPU's index and points at no memory: GPU 0 is 0x6e76000,
// GPU 2 is 0x6e76002. The base being nonzero keeps GPU 0's handle from being null.
constexpr std::uintptr_t kHandleBase = 0x6e76000;
constexpr const char* kStateEnv = "GPUZ_FAKE_NVML_STATE";
constexpr const char* kWriteLogEnv = "GPUZ_FAKE_NVML_WRITE_LOG";

struct Link {
  int state = 0;
  std::optional<std::string> remote_bus_id;
};

// One answer of nvmlDeviceGetFieldValues. The type says which member of the value union holds the
// number, so type and value have to be set together.
struct Field {
  int type = kValueUnsignedInt;
  Value value{};
  Return ret = kSuccess;
};

// One card as the state file describes it. An empty optional means the file lacks the key, and the
// getters turn that into "not supported" rather than zero, so a value of 0 in the file stays
// distinct from a missing one.
struct Gpu {
  // Empty when the file gives none; nvmlDeviceGetUUID then answers "not supported".
  std::string uuid;
  std::optional<std::string> name, pci_bus_id, serial;
  std::optional<MemoryV2> memory;
  std::optional<Utilization> utilization;
  std::optional<unsigned> temperature, power_usage_mw, power_limit_mw, enforced_power_limit_mw, enforced_power_cap_mw;
  std::optional<std::pair<unsigned, unsigned>> power_constraints_mw;
  // Keyed by the kClock constants, which the callers of the clock getters pass as the clock
  // number. A clock missing from a map is one the card does not report.
  std::map<int, unsigned> clocks, max_clocks, applications_clocks;
  std::optional<std::pair<int, int>> compute_capability;
  std::optional<unsigned long long> throttle_reasons, ecc_corrected, ecc_uncorrected;
  std::optional<std::pair<unsigned, unsigned>> retired_pages;  // single-bit, double-bit counts
  std::optional<int> retired_pending;
  std::optional<unsigned> pcie_replay, pcie_gen, pcie_gen_max, pcie_width, pcie_width_max, fan_speed;
  std::vector<ProcessInfo> processes;
  // An index into State::gpus. Its presence alone makes this device a MIG device; whether the
  // index is in range is checked only when the parent's handle is asked for.
  std::optional<unsigned> mig_parent;
  std::optional<std::vector<Link>> nvlinks;
  std::map<unsigned, Field> fields;
  unsigned long long supported_events = 31;
  // Function name, with or without a "#1" or "#2" suffix, to the code it returns for this GPU.
  // These win over the entries in State::errors.
  std::map<std::string, Return> errors;
};

struct QueuedEvent {
  std::optional<unsigned> gpu;  // none: a device whose UUID cannot be read
  unsigned long long type = 0;
  unsigned long long data = 0;
};

// The heap object behind an EventSet handle: created by nvmlEventSetCreate and deleted by
// nvmlEventSetFree.
struct FakeEventSet {
  std::map<unsigned, unsigned long long> registered;  // device index -> event types
};

// What this process's writes changed; dropped whenever the state file is re-read.
struct Written {
  // Once set, it takes the place of both power limits from the state file when they are read back.
  std::optional<unsigned> power_limit_mw;
};

// Everything read from one version of the state file. refresh_locked replaces it as a whole, so a
// pointer, reference or iterator into it is good only while g_mu stays held.
struct State {
  Return load_error = kSuccess;  // answered by every call while the state is unusable
  unsigned init_delay_ms = 0;
  std::optional<std::string> driver_version;
  std::map<std::string, Return> errors;
  std::vector<Gpu> gpus;
  std::vector<QueuedEvent> events;
  std::map<unsigned, Written> written;
};

// Identity of the state file as last loaded. A file renamed into place brings another inode, an
// edit in place moves the size or the times, and ctime also moves when somebody sets mtime back,
// so the fields together notice more than mtime alone would.
struct FileId {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  // Stays -1 when stat fails, a size no real file has. A missing file thus equals itself on the
  // next call and is not tried again, while its appearance counts as a change.
  off_t size = -1;
  timespec mtime{}, ctime{};
  bool operator==(const FileId& o) const {
    return path == o.path && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Never destroyed: a caller's thread may still be inside a call (an event wait,
// say) while the process runs its exit handlers, and must not find the state gone.
// Once the library is unloaded nothing points at them any more; the leak check is
// told they are kept on purpose.
template <class T>
T& kept(T* object) {
#if defined(__SANITIZE_ADDRESS__)
  // The object is reachable only through a reference into the library, so the leak checker could
  // report it after an unload.
  __lsan_ignore_object(object);
#endif
  return *object;
}
// Guards all the globals below. It is not recursive: code that holds it, including anything run
// with a live Call, must not call one of the exported functions, or the thread blocks on itself.
std::mutex& g_mu = kept(new std::mutex);
State& g_state = kept(new State);
std::optional<FileId>& g_loaded = kept(new std::optional<FileId>);
bool g_loaded_once = false;
// Successful nvmlInit_v2 calls not yet matched by nvmlShutdown. While it is 0, the device calls
// answer "uninitialized".
int g_init_count = 0;
// Index of the next entry of State::events to deliver, one counter for the whole process. After 2
// of 2 events are delivered, rewriting the file with 3 entries makes the third one due. Entries
// must therefore be added at the end: one inserted earlier shifts the list and an old event is
// delivered again.
std::size_t g_events_delivered = 0;  // survives re-reads of the state file

// Reads a text given either as a JSON string or as {"hex": ...}. The hex form can carry bytes that
// are not valid UTF-8, which a JSON string cannot.
std::string text_value(const json& v) {
  if (v.is_object() && v.contains("hex")) {
    std::string hex = v.at("hex").get<std::string>();
    std::string out;
    // Two digits make one byte: "ff41" gives 0xff and then 0x41, the letter A. The bound i + 1 <
    // size leaves out a last unpaired digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  return v.get<std::string>();
}

// Treats an explicit null like a missing key. A value of the wrong type throws instead, and
// refresh_locked then refuses the whole file.
template <class T>
std::optional<T> opt(const json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<T>();
}

// Keys are kept as written, suffix included, because injected() builds the suffixed name itself
// when it looks one up. A misspelled function name is accepted and simply has no effect.
std::map<std::string, Return> parse_errors(const json& j) {
  std::map<std::string, Return> out;
  if (j.contains("errors")) {
    for (auto& [k, v] : j.at("errors").items()) out[k] = v.get<Return>();
  }
  return out;
}

// Each of the three clocks is optional by itself, so a card can report its memory clock and still
// answer "not supported" for the others.
std::map<int, unsigned> parse_clocks(const json& j, const char* key) {
  std::map<int, unsigned> out;
  if (!j.contains(key)) return out;
  const json& c = j.at(key);
  if (c.contains("graphics")) out[kClockGraphics] = c.at("graphics").get<unsigned>();
  if (c.contains("sm")) out[kClockSm] = c.at("sm").get<unsigned>();
  if (c.contains("memory")) out[kClockMem] = c.at("memory").get<unsigned>();
  return out;
}

// Builds a Gpu from its JSON object. Missing keys leave the defaults, while a value of the wrong
// type throws and makes the whole state file unusable, not just this GPU.
Gpu parse_gpu(const json& j) {
  Gpu g;
  g.uuid = j.value("uuid", std::string());
  if (j.contains("name")) g.name = text_value(j.at("name"));
  if (j.contains("pci_bus_id")) g.pci_bus_id = text_value(j.at("pci_bus_id"));
  if (j.contains("serial")) g.serial = text_value(j.at("serial"));
  if (j.contains("memory")) {
    const json& m = j.at("memory");
    MemoryV2 mem{};
    mem.total = m.value("total", 0ull);
    mem.used = m.value("used", 0ull);
    mem.reserved = m.value("reserved", 0ull);
    // Without a "free" key the rest of the total is used: total 100, used 30 and reserved 10 give
    // 60. The subtraction is unsigned, so used plus reserved must not exceed the total when "free"
    // is left out.
    mem.free = m.contains("free") ? m.at("free").get<unsigned long long>() : mem.total - mem.used - mem.reserved;
    g.memory = mem;
  }
  if (j.contains("utilization")) {
    g.utilization = Utilization{j.at("utilization").value("gpu", 0u), j.at("utilization").value("memory", 0u)};
  }
  g.temperature = opt<unsigned>(j, "temperature");
  g.power_usage_mw = opt<unsigned>(j, "power_usage_mw");
  g.power_limit_mw = opt<unsigned>(j, "power_limit_mw");
  g.enforced_power_limit_mw = opt<unsigned>(j, "enforced_power_limit_mw");
  g.enforced_power_cap_mw = opt<unsigned>(j, "enforced_power_cap_mw");
  if (j.contains("power_limit_constraints_mw")) {
    const json& c = j.at("power_limit_constraints_mw");
    // Lowest limit first, then the highest. at() throws when the array has fewer than two entries,
    // where operator[] on a const array would be undefined.
    g.power_constraints_mw = std::pair{c.at(0).get<unsigned>(), c.at(1).get<unsigned>()};
  }
  g.clocks = parse_clocks(j, "clocks");
  g.max_clocks = parse_clocks(j, "max_clocks");
  g.applications_clocks = parse_clocks(j, "applications_clocks");
  if (j.contains("compute_capability")) {
    const json& c = j.at("compute_capability");
    g.compute_capability = std::pair{c.at(0).get<int>(), c.at(1).get<int>()};
  }
  g.throttle_reasons = opt<unsigned long long>(j, "throttle_reasons");
  if (j.contains("ecc")) {
    // The two counters are separate optionals, so a card can report one of them and answer "not
    // supported" for the other.
    g.ecc_corrected = opt<unsigned long long>(j.at("ecc"), "corrected_aggregate");
    g.ecc_uncorrected = opt<unsigned long long>(j.at("ecc"), "uncorrected_aggregate");
  }
  if (j.contains("retired_pages")) {
    const json& r = j.at("retired_pages");
    // Giving the object at all makes both counts known, with 0 for one left out. The pending
    // status stays unknown unless it is given itself.
    g.retired_pages = std::pair{r.value("single_bit", 0u), r.value("double_bit", 0u)};
    g.retired_pending = opt<int>(r, "pending");
  }
  g.pcie_replay = opt<unsigned>(j, "pcie_replay_counter");
  if (j.contains("pcie")) {
    const json& p = j.at("pcie");
    g.pcie_gen = opt<unsigned>(p, "gen");
    g.pcie_gen_max = opt<unsigned>(p, "gen_max");
    g.pcie_width = opt<unsigned>(p, "width");
    g.pcie_width_max = opt<unsigned>(p, "width_max");
  }
  g.fan_speed = opt<unsigned>(j, "fan_speed");
  if (j.contains("processes")) {
    for (const json& p : j.at("processes")) {
      ProcessInfo info{};
      // A bare number is a process ID whose memory use stays 0; the object form can also say how
      // much memory the process uses.
      if (p.is_number()) {
        info.pid = p.get<unsigned>();
      } else {
        info.pid = p.at("pid").get<unsigned>();
        info.used_gpu_memory = p.value("used_memory", 0ull);
      }
      g.processes.push_back(info);
    }
  }
  g.mig_parent = opt<unsigned>(j, "mig_parent");
  if (j.contains("nvlinks")) {
    std::vector<Link> links;
    for (const json& l : j.at("nvlinks")) {
      Link link;
      link.state = l.value("state", 0);
      if (l.contains("remote_pci_bus_id")) link.remote_bus_id = text_value(l.at("remote_pci_bus_id"));
      links.push_back(link);
    }
    // An empty array still sets the optional: the card then supports NVLink queries but every link
    // number is out of range. Leaving the key out makes the same queries "not supported".
    g.nvlinks = std::move(links);
  }
  if (j.contains("field_values")) {
    for (auto& [k, v] : j.at("field_values").items()) {
      Field f;
      // With only "return" given, the value stays zero and the field reports the failure code;
      // with only "value" given, the code is success and the type is unsigned int.
      f.ret = v.value("return", kSuccess);
      f.type = v.value("type", kValueUnsignedInt);
      if (v.contains("value")) {
        const json& x = v.at("value");
        // The number has to go into the union member that the type names, because a caller picks
        // the member to read by that type. Types without a case of their own are stored as
        // unsigned long long.
        switch (f.type) {
          case kValueDouble: f.value.d = x.get<double>(); break;
          case kValueUnsignedInt: f.value.ui = x.get<unsigned>(); break;
          case kValueUnsignedLong: f.value.ul = x.get<unsigned long>(); break;
          case kValueSignedLongLong: f.value.sll = x.get<long long>(); break;
          default: f.value.ull = x.get<unsigned long long>(); break;
        }
      }
      // JSON object keys are text, so "82" becomes field number 82. A key that does not start with
      // a number throws and makes the file unusable.
      g.fields[static_cast<unsigned>(std::stoul(k))] = f;
    }
  }
  if (j.contains("supported_events")) g.supported_events = j.at("supported_events").get<unsigned long long>();
  g.errors = parse_errors(j);
  return g;
}

// Builds a fresh State without touching g_state, so a parse that throws halfway leaves nothing
// half-filled behind. The result's written map is empty, which is how a re-read drops earlier
// writes.
State parse_state(const json& j) {
  State s;
  s.driver_version = opt<std::string>(j, "driver_version");
  s.init_delay_ms = j.value("init_delay_ms", 0u);
  s.errors = parse_errors(j);
  if (j.contains("gpus")) {
    for (const json& g : j.at("gpus")) s.gpus.push_back(parse_gpu(g));
  }
  if (j.contains("events")) {
    for (const json& e : j.at("events")) {
      QueuedEvent q;
      // Anything but a number, such as "unreadable", leaves the index empty. A missing "gpu" key
      // throws.
      if (e.at("gpu").is_number()) q.gpu = e.at("gpu").get<unsigned>();
      q.type = e.value("type", 8ull);
      q.data = e.value("data", 0ull);
      s.events.push_back(q);
    }
  }
  return s;
}

// Re-reads the state file when its name or the file changed. Without a state file
// the fake behaves like a host whose driver is not loaded.
void refresh_locked() {
  // Read on each call rather than once at load, so a test can point the same process at another
  // state file between calls.
  const char* path = std::getenv(kStateEnv);
  if (!path || !*path) {
    g_state = State{};
    g_state.load_error = kErrorDriverNotLoaded;
    // Forgetting the loaded file makes the next path count as new, even if it is the same one as
    // before, so its events then start from the first again.
    g_loaded.reset();
    g_loaded_once = false;
    return;
  }
  FileId id;
  id.path = path;
  struct stat st {};
  // Taken before the content is read. If the file is replaced in between, the new content is
  // stored under the old identity, and the next call sees a difference and reads once more; the
  // other order could keep old content under the new identity.
  if (stat(path, &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
  }
  if (g_loaded_once && g_loaded && *g_loaded == id) return;
  // A state file of another name is another test: its events start from the first.
  if (!g_loaded || g_loaded->path != id.path) g_events_delivered = 0;
  // Recorded before parsing, so a file that cannot be used is reported on standard error once and
  // then answers with the stored load error, instead of being parsed and reported again on each
  // call.
  g_loaded = id;
  g_loaded_once = true;
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  try {
    if (!in) throw std::runtime_error("cannot read the file");
    g_state = parse_state(json::parse(buf.str()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake libnvidia-ml: unusable state file %s: %s\n", path, e.what());
    // The previous good state is dropped, GPUs included, so a broken file shows up as errors
    // rather than as old readings.
    g_state = State{};
    g_state.load_error = kErrorUnknown;
  }
}

// Looks for the step's own entry first and falls back to the plain name. For
// nvmlDeviceGetComputeRunningProcesses_v3 at step 2 it tries the name with "#2", then without.
// Step 0 means the call has no steps, and suffixed entries are then not looked at.
std::optional<Return> injected(const std::map<std::string, Return>& errors, const std::string& fn, int step) {
  if (step > 0) {
    auto it = errors.find(fn + "#" + std::to_string(step));
    if (it != errors.end()) return it->second;
  }
  auto it = errors.find(fn);
  if (it != errors.end()) return it->second;
  return std::nullopt;
}

// An injected code for `fn` on `gpu` (or on no GPU), step-specific entries first.
std::optional<Return> injected_for(const char* fn, const Gpu* gpu, int step = 0) {
  if (gpu) {
    // The GPU's own table is searched completely before the table for every call, so a plain name
    // inside the GPU wins even over a "#2" entry outside it.
    if (auto r = injected(gpu->errors, fn, step)) return r;
  }
  return injected(g_state.errors, fn, step);
}

Device handle_of(std::size_t index) { return reinterpret_cast<Device>(kHandleBase + index); }

// A handle no GPU answers to: every device call on it fails.
constexpr std::size_t kUnreadableIndex = 0xfffff;

// Common prologue of every device call: state fresh, library initialised, handle
// valid, no injected failure. Gives the GPU or a return code.
struct Call {
  // Held from begin() until the Call is destroyed, which is what keeps gpu valid and the state
  // unchanged while the caller copies values out.
  std::unique_lock<std::mutex> lock;
  Gpu* gpu = nullptr;
  unsigned index = 0;
  Return code = kSuccess;
};

// The order decides which error a caller sees: uninitialized first, then an unusable state, then a
// bad handle, and an injected code last, since a GPU's own errors can be looked up only once the
// GPU is known. Callers must check code before they use gpu.
Call begin(const char* fn, Device device, int step = 0) {
  Call c{std::unique_lock(g_mu)};
  refresh_locked();
  if (g_init_count == 0) {
    c.code = kErrorUninitialized;
    return c;
  }
  if (g_state.load_error != kSuccess) {
    c.code = g_state.load_error;
    return c;
  }
  auto raw = reinterpret_cast<std::uintptr_t>(device);
  // The first test also protects the subtraction: a null or foreign handle below the base would
  // wrap to a huge index. A handle that was valid can fail here later, when the file is rewritten
  // with fewer GPUs.
  if (raw < kHandleBase || raw - kHandleBase >= g_state.gpus.size()) {
    c.code = kErrorInvalidArgument;
    return c;
  }
  c.index = static_cast<unsigned>(raw - kHandleBase);
  c.gpu = &g_state.gpus[c.index];
  // gpu stays set although the call fails. write_call needs it to log the failed write, and the
  // process query to report the needed size.
  if (auto r = injected_for(fn, c.gpu, step)) c.code = *r;
  return c;
}

// A value the card lacks is reported before a missing buffer is. On any failure the buffer is left
// untouched.
Return put_text(const std::optional<std::string>& text, char* out, unsigned length) {
  if (!text) return kErrorNotSupported;
  if (!out) return kErrorInvalidArgument;
  // The terminating zero has to fit too: "NVIDIA H100" has 11 characters, so a length of 11 is
  // refused and 12 is enough.
  if (text->size() + 1 > length) return kErrorInsufficientSize;
  std::memcpy(out, text->data(), text->size());
  out[text->size()] = '\0';
  return kSuccess;
}

Return put_uint(const std::optional<unsigned>& v, unsigned* out) {
  if (!v) return kErrorNotSupported;
  if (!out) return kErrorInvalidArgument;
  *out = *v;
  return kSuccess;
}

Return put_clock(const std::map<int, unsigned>& clocks, int clock, unsigned* out) {
  auto it = clocks.find(clock);
  return put_uint(it == clocks.end() ? std::nullopt : std::optional<unsigned>(it->second), out);
}

Return fill_pci(const std::optional<std::string>& bus_id, PciInfo* pci) {
  if (!bus_id) return kErrorNotSupported;
  if (!pci) return kErrorInvalidArgument;
  std::memset(pci, 0, sizeof(*pci));
  // A bus ID that is too long is cut to fit instead of refused, unlike in put_text. The memset
  // above supplies the terminating zero for both copies.
  std::size_t n = std::min(bus_id->size(), sizeof(pci->bus_id) - 1);
  std::memcpy(pci->bus_id, bus_id->data(), n);
  std::memcpy(pci->bus_id_legacy, bus_id->data(), std::min(n, sizeof(pci->bus_id_legacy) - 1));
  return kSuccess;
}

// Gives the limit set by a write in this process, else the one in the state file. The flag tells a
// card without a limit from one whose limit is 0, as both return 0. It reads g_state, so the Call
// must still hold the lock.
unsigned management_limit(const Call& c, bool* known) {
  auto w = g_state.written.find(c.index);
  if (w != g_state.written.end() && w->second.power_limit_mw) {
    *known = true;
    return *w->second.power_limit_mw;
  }
  *known = c.gpu->power_limit_mw.has_value();
  return c.gpu->power_limit_mw.value_or(0);
}

// One line per write, in the order the calls arrived.
void log_write(const char* fn, const Call& c, const json& args, Return result) {
  const char* path = std::getenv(kWriteLogEnv);
  if (!path || !*path) return;
  json line;
  line["fn"] = fn;
  line["index"] = c.index;
  line["uuid"] = c.gpu ? c.gpu->uuid : "";
  line["args"] = args;
  line["result"] = result;
  std::string text = line.dump() + "\n";
  // Opened and closed for each line, so a test may move or delete the log between writes. Append
  // mode puts each line at the current end of the file, also when several processes log to it. A
  // log that cannot be opened leaves the write's own result as it is.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

// Shared path of the four writes: handle, injection, root check, then the change.
template <class Apply>
Return write_call(const char* fn, Device device, const json& args, Apply apply) {
  // The lock stays held to the end of the function, so the change and its log line belong together
  // and the log order matches the order in which changes were made. The apply function runs under
  // that lock.
  Call c = begin(fn, device);
  Return r = c.code;
  // Checked after the injected code, so an injected failure shows even without root, and before
  // the change, so a refused write alters nothing.
  if (r == kSuccess && geteuid() != 0) r = kErrorNoPermission;
  if (r == kSuccess) r = apply(c);
  // Refused and failed writes are logged as well, with their result code. A call that found no
  // GPU, for example one with a bad handle or before initialisation, leaves no line.
  if (c.gpu) log_write(fn, c, args, r);
  return r;
}

// The caller must have checked that retired_pages is set and that the cause is one of the two
// known ones; any other cause would read the double-bit count.
unsigned retired_count(const Gpu& g, int cause) {
  return cause == kRetirementMultipleSingleBit ? g.retired_pages->first : g.retired_pages->second;
}

Return retired_pages(const char* fn, Device device, int cause, unsigned* count, unsigned long long* addresses,
                     unsigned long long* timestamps) {
  // A call without an address buffer counts as the sizing call, so "#1" and "#2" entries apply to
  // the two halves of the query.
  Call c = begin(fn, device, addresses ? 2 : 1);
  if (c.code != kSuccess) return c.code;
  if (!c.gpu->retired_pages) return kErrorNotSupported;
  if (!count || (cause != kRetirementMultipleSingleBit && cause != kRetirementDoubleBit)) return kErrorInvalidArgument;
  unsigned n = retired_count(*c.gpu, cause);
  // With 2 pages and a count of 0, the call stores 2 and answers "insufficient size", and the
  // caller repeats it with room for 2. With no pages the sizing call succeeds at once.
  if (*count < n) {
    *count = n;
    return kErrorInsufficientSize;
  }
  for (unsigned k = 0; k < n; ++k) {
    // The addresses are made up from the position: 0x1000, 0x2000 and so on. The state file gives
    // only counts.
    if (addresses) addresses[k] = 0x1000ull * (k + 1);
    if (timestamps) timestamps[k] = 1700000000ull + k;
  }
  *count = n;
  return kSuccess;
}

}  // namespace

extern "C" {

Return nvmlInit_v2() {
  std::unique_lock lk(g_mu);
  refresh_locked();
  if (unsigned delay = g_state.init_delay_ms) {
    // The lock is let go during the sleep so that other threads' calls are not stalled with it.
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    lk.lock();
    // The file may have changed while the lock was free, so the checks below have to look at the
    // current state.
    refresh_locked();
  }
  if (auto r = injected_for("nvmlInit_v2", nullptr)) return *r;
  if (g_state.load_error != kSuccess) return g_state.load_error;
  // Reached only on success: a failed init must not be paired with a shutdown.
  ++g_init_count;
  return kSuccess;
}

Return nvmlSystemGetDriverVersion(char* version, unsigned length) {
  std::lock_guard lk(g_mu);
  refresh_locked();
  if (g_init_count == 0) return kErrorUninitialized;
  if (g_state.load_error != kSuccess) return g_state.load_error;
  if (auto r = injected_for("nvmlSystemGetDriverVersion", nullptr)) return *r;
  return put_text(g_state.driver_version, version, length);
}

Return nvmlDeviceGetCount_v2(unsigned* count) {
  std::lock_guard lk(g_mu);
  refresh_locked();
  if (g_init_count == 0) return kErrorUninitialized;
  if (g_state.load_error != kSuccess) return g_state.load_error;
  if (auto r = injected_for("nvmlDeviceGetCount_v2", nullptr)) return *r;
  if (!count) return kErrorInvalidArgument;
  *count = static_cast<unsigned>(g_state.gpus.size());
  return kSuccess;
}

Return nvmlDeviceGetHandleByIndex_v2(unsigned index, Device* device) {
  std::lock_guard lk(g_mu);
  refresh_locked();
  if (g_init_count == 0) return kErrorUninitialized;
  if (g_state.load_error != kSuccess) return g_state.load_error;
  if (!device || index >= g_state.gpus.size()) return kErrorInvalidArgument;
  // Comes after the range check because it takes the address of that GPU's entry.
  if (auto r = injected_for("nvmlDeviceGetHandleByIndex_v2", &g_state.gpus[index])) return *r;
  *device = handle_of(index);
  return kSuccess;
}

Return nvmlDeviceGetHandleByUUID(const char* uuid, Device* device) {
  std::lock_guard lk(g_mu);
  refresh_locked();
  if (g_init_count == 0) return kErrorUninitialized;
  if (g_state.load_error != kSuccess) return g_state.load_error;
  if (!uuid || !device) return kErrorInvalidArgument;
  for (std::size_t i = 0; i < g_state.gpus.size(); ++i) {
    if (g_state.gpus[i].uuid == uuid) {
      if (auto r = injected_for("nvmlDeviceGetHandleByUUID", &g_state.gpus[i])) return *r;
      *device = handle_of(i);
      return kSuccess;
    }
  }
  // No GPU matched, so only an entry that applies to every call can override "not found".
  if (auto r = injected_for("nvmlDeviceGetHandleByUUID", nullptr)) return *r;
  return kErrorNotFound;
}

Return nvmlDeviceGetMemoryInfo_v2(Device device, MemoryV2* memory) {
  Call c = begin("nvmlDeviceGetMemoryInfo_v2", device);
  if (c.code != kSuccess) return c.code;
  if (!memory) return kErrorInvalidArgument;
  // The driver checks the record version so an older caller is not overrun.
  constexpr Return kArgumentVersionMismatch = 25;
  if (memory->version != kMemoryV2Version) return kArgumentVersionMismatch;
  if (!c.gpu->memory) return kErrorNotSupported;
  // The copy below overwrites the whole record, and parse_gpu sets no version in the stored one,
  // so the caller's version is saved here and put back afterwards.
  unsigned version = memory->version;
  *memory = *c.gpu->memory;
  memory->version = version;
  return kSuccess;
}

Return nvmlDeviceGetUtilizationRates(Device device, Utilization* utilization) {
  Call c = begin("nvmlDeviceGetUtilizationRates", device);
  if (c.code != kSuccess) return c.code;
  if (!c.gpu->utilization) return kErrorNotSupported;
  if (!utilization) return kErrorInvalidArgument;
  *utilization = *c.gpu->utilization;
  return kSuccess;
}

Return nvmlDeviceGetTemperature(Device device, int sensor, unsigned* temperature) {
  Call c = begin("nvmlDeviceGetTemperature", device);
  if (c.code != kSuccess) return c.code;
  if (sensor != kTemperatureGpu) return kErrorInvalidArgument;
  return put_uint(c.gpu->temperature, temperature);
}

Return nvmlDeviceGetPowerUsage(Device device, unsigned* milliwatts) {
  Call c = begin("nvmlDeviceGetPowerUsage", device);
  if (c.code != kSuccess) return c.code;
  return put_uint(c.gpu->power_usage_mw, milliwatts);
}

Return nvmlDeviceGetEnforcedPowerLimit(Device device, unsigned* milliwatts) {
  Call c = begin("nvmlDeviceGetEnforcedPowerLimit", device);
  if (c.code != kSuccess) return c.code;
  bool known = false;
  unsigned mgmt = management_limit(c, &known);
  std::optional<unsigned> enforced;
  auto w = g_state.written.find(c.index);
  // A limit written by this process comes first, then the file's enforced limit, then its
  // management limit. Without the first case a write would have no effect here on a card whose
  // file gives an enforced limit.
  if (w != g_state.written.end() && w->second.power_limit_mw) {
    enforced = mgmt;
  } else if (c.gpu->enforced_power_limit_mw) {
    enforced = c.gpu->enforced_power_limit_mw;
  } else if (known) {
    enforced = mgmt;
  }
  // With a cap of 298500, writing 300000 makes this call report 298500 while
  // nvmlDeviceGetPowerManagementLimit still reports 300000. The cap alone does not make a limit
  // known.
  if (enforced && c.gpu->enforced_power_cap_mw) enforced = std::min(*enforced, *c.gpu->enforced_power_cap_mw);
  return put_uint(enforced, milliwatts);
}

Return nvmlDeviceGetPowerManagementLimit(Device device, unsigned* milliwatts) {
  Call c = begin("nvmlDeviceGetPowerManagementLimit", device);
  if (c.code != kSuccess) return c.code;
  bool known = false;
  unsigned mgmt = management_limit(c, &known);
  return put_uint(known ? std::optional<unsigned>(mgmt) : std::nullopt, milliwatts);
}

Return nvmlDeviceGetPowerManagementLimitConstraints(Device device, unsigned* min_mw, unsigned* max_mw) {
  Call c = begin("nvmlDeviceGetPowerManagementLimitConstraints", device);
  if (c.code != kSuccess) return c.code;
  if (!c.gpu->power_constraints_mw) return kErrorNotSupported;
  if (!min_mw || !max_mw) return kErrorInvalidArgument;
  *min_mw = c.gpu->power_constraints_mw->first;
  *max_mw = c.gpu->power_constraints_mw->second;
  return kSuccess;
}

Return nvmlDeviceGetClockInfo(Device device, int clock, unsigned* mhz) {
  Call c = begin("nvmlDeviceGetClockInfo", device);
  if (c.code != kSuccess) return c.code;
  return put_clock(c.gpu->clocks, clock, mhz);
}

Return nvmlDeviceGetMaxClockInfo(Device device, int clock, unsigned* mhz) {
  Call c = begin("nvmlDeviceGetMaxClockInfo", device);
  if (c.code != kSuccess) return c.code;
  return put_clock(c.gpu->max_clocks, clock, mhz);
}

Return nvmlDeviceGetApplicationsClock(Device device, int clock, unsigned* mhz) {
  Call c = begin("nvmlDeviceGetApplicationsClock", device);
  if (c.code != kSuccess) return c.code;
  return put_clock(c.gpu->applications_clocks, clock, mhz);
}

Return nvmlDeviceGetName(Device device, char* name, unsigned length) {
  Call c = begin("nvmlDeviceGetName", device);
  if (c.code != kSuccess) return c.code;
  return put_text(c.gpu->name, name, length);
}

Return nvmlDeviceGetUUID(Device device, char* uuid, unsigned length) {
  Call c = begin("nvmlDeviceGetUUID", device);
  if (c.code != kSuccess) return c.code;
  return put_text(c.gpu->uuid.empty() ? std::nullopt : std::optional<std::string>(c.gpu->uuid), uuid, length);
}

Return nvmlDeviceGetSerial(Device device, char* serial, unsigned length) {
  Call c = begin("nvmlDeviceGetSerial", device);
  if (c.code != kSuccess) return c.code;
  return put_text(c.gpu->serial, serial, length);
}

Return nvmlDeviceGetPciInfo_v3(Device device, PciInfo* pci) {
  Call c = begin("nvmlDeviceGetPciInfo_v3", device);
  if (c.code != kSuccess) return c.code;
  return fill_pci(c.gpu->pci_bus_id, pci);
}

Return nvmlDeviceGetCudaComputeCapability(Device device, int* major, int* minor) {
  Call c = begin("nvmlDeviceGetCudaComputeCapability", device);
  if (c.code != kSuccess) return c.code;
  if (!c.gpu->compute_capability) return kErrorNotSupported;
  if (!major || !minor) return kErrorInvalidArgument;
  *major = c.gpu->compute_capability->first;
  *minor = c.gpu->compute_capability->second;
  return kSuccess;
}

Return nvmlDeviceIsMigDeviceHandle(Device device, unsigned* is_mig) {
  Call c = begin("nvmlDeviceIsMigDeviceHandle", device);
  if (c.code != kSuccess) return c.code;
  if (!is_mig) return kErrorInvalidArgument;
  *is_mig = c.gpu->mig_parent ? 1 : 0;
  return kSuccess;
}

Return nvmlDeviceGetDeviceHandleFromMigDeviceHandle(Device mig_device, Device* device) {
  Call c = begin("nvmlDeviceGetDeviceHandleFromMigDeviceHandle", mig_device);
  if (c.code != kSuccess) return c.code;
  // A device that is not a MIG device, or whose parent index lies outside the list, is answered as
  // an invalid argument rather than "not supported".
  if (!c.gpu->mig_parent || !device || *c.gpu->mig_parent >= g_state.gpus.size()) return kErrorInvalidArgument;
  *device = handle_of(*c.gpu->mig_parent);
  return kSuccess;
}

Return nvmlDeviceGetCurrentClocksThrottleReasons(Device device, unsigned long long* reasons) {
  Call c = begin("nvmlDeviceGetCurrentClocksThrottleReasons", device);
  if (c.code != kSuccess) return c.code;
  if (!c.gpu->throttle_reasons) return kErrorNotSupported;
  if (!reasons) return kErrorInvalidArgument;
  *reasons = *c.gpu->throttle_reasons;
  return kSuccess;
}

Return nvmlDeviceGetTotalEccErrors(Device device, int error_type, int counter_type, unsigned long long* count) {
  Call c = begin("nvmlDeviceGetTotalEccErrors", device);
  if (c.code != kSuccess) return c.code;
  // The state file holds aggregate counters only, so any other counter type is refused.
  if (!count || counter_type != kEccCounterAggregate) return kErrorInvalidArgument;
  const auto& v = error_type == kMemoryErrorCorrected ? c.gpu->ecc_corrected : c.gpu->ecc_uncorrected;
  if (!v) return kErrorNotSupported;
  *count = *v;
  return kSuccess;
}

Return nvmlDeviceGetRetiredPages(Device device, int cause, unsigned* page_count, unsigned long long* addresses) {
  return retired_pages("nvmlDeviceGetRetiredPages", device, cause, page_count, addresses, nullptr);
}

Return nvmlDeviceGetRetiredPages_v2(Device device, int cause, unsigned* page_count, unsigned long long* addresses,
                                    unsigned long long* timestamps) {
  return retired_pages("nvmlDeviceGetRetiredPages_v2", device, cause, page_count, addresses, timestamps);
}

Return nvmlDeviceGetRetiredPagesPendingStatus(Device device, int* is_pending) {
  Call c = begin("nvmlDeviceGetRetiredPagesPendingStatus", device);
  if (c.code != kSuccess) return c.code;
  if (!c.gpu->retired_pending) return kErrorNotSupported;
  if (!is_pending) return kErrorInvalidArgument;
  *is_pending = *c.gpu->retired_pending;
  return kSuccess;
}

Return nvmlDeviceGetPcieReplayCounter(Device device, unsigned* value) {
  Call c = begin("nvmlDeviceGetPcieReplayCounter", device);
  if (c.code != kSuccess) return c.code;
  return put_uint(c.gpu->pcie_replay, value);
}

Return nvmlDeviceGetComputeRunningProcesses_v3(Device device, unsigned* count, ProcessInfo* infos) {
  Call c = begin("nvmlDeviceGetComputeRunningProcesses_v3", device, infos ? 2 : 1);
  // Tested before the result code, because the count may be written even when the call fails.
  if (!count) return kErrorInvalidArgument;
  // gpu is null when begin() failed before it found the card, for example before initialisation.
  auto n = static_cast<unsigned>(c.gpu ? c.gpu->processes.size() : 0);
  if (c.code == kErrorInsufficientSize) *count = n;  // an injected shortage still reports the need
  if (c.code != kSuccess) return c.code;
  // With 2 processes, a count of 0 and no buffer, the caller gets "insufficient size" and a count
  // of 2. With no processes the sizing call already succeeds with 0 and no second call is needed.
  if (*count < n || (n > 0 && !infos)) {
    *count = n;
    return kErrorInsufficientSize;
  }
  for (unsigned k = 0; k < n; ++k) infos[k] = c.gpu->processes[k];
  *count = n;
  return kSuccess;
}

Return nvmlDeviceGetFieldValues(Device device, int count, FieldValue* values) {
  Call c = begin("nvmlDeviceGetFieldValues", device);
  if (c.code != kSuccess) return c.code;
  if (count < 0 || (count > 0 && !values)) return kErrorInvalidArgument;
  // Each entry carries its own result, so one unknown field does not fail the others, and the call
  // as a whole succeeds. A caller has to check nvml_return before it reads a value.
  for (int k = 0; k < count; ++k) {
    FieldValue& v = values[k];
    auto it = c.gpu->fields.find(v.field_id);
    if (it == c.gpu->fields.end()) {
      // Only the code is set; type, value and timestamp keep what the caller had there.
      v.nvml_return = kErrorNotSupported;
      continue;
    }
    v.nvml_return = it->second.ret;
    v.value_type = it->second.type;
    v.value = it->second.value;
    v.timestamp = 1700000000000000ll;
  }
  return kSuccess;
}

Return nvmlDeviceGetCurrPcieLinkGeneration(Device device, unsigned* generation) {
  Call c = begin("nvmlDeviceGetCurrPcieLinkGeneration", device);
  if (c.code != kSuccess) return c.code;
  return put_uint(c.gpu->pcie_gen, generation);
}

Return nvmlDeviceGetMaxPcieLinkGeneration(Device device, unsigned* generation) {
  Call c = begin("nvmlDeviceGetMaxPcieLinkGeneration", device);
  if (c.code != kSuccess) return c.code;
  return put_uint(c.gpu->pcie_gen_max, generation);
}

Return nvmlDeviceGetCurrPcieLinkWidth(Device device, unsigned* width) {
  Call c = begin("nvmlDeviceGetCurrPcieLinkWidth", device);
  if (c.code != kSuccess) return c.code;
  return put_uint(c.gpu->pcie_width, width);
}

Return nvmlDeviceGetMaxPcieLinkWidth(Device device, unsigned* width) {
  Call c = begin("nvmlDeviceGetMaxPcieLinkWidth", device);
  if (c.code != kSuccess) return c.code;
  return put_uint(c.gpu->pcie_width_max, width);
}

Return nvmlDeviceGetFanSpeed_v2(Device device, unsigned fan, unsigned* speed) {
  Call c = begin("nvmlDeviceGetFanSpeed_v2", device);
  if (c.code != kSuccess) return c.code;
  // The state file describes one fan, number 0.
  if (fan != 0) return kErrorInvalidArgument;
  return put_uint(c.gpu->fan_speed, speed);
}

Return nvmlDeviceGetNvLinkState(Device device, unsigned link, int* is_active) {
  Call c = begin("nvmlDeviceGetNvLinkState", device);
  if (c.code != kSuccess) return c.code;
  if (!c.gpu->nvlinks) return kErrorNotSupported;
  if (!is_active || link >= c.gpu->nvlinks->size()) return kErrorInvalidArgument;
  *is_active = (*c.gpu->nvlinks)[link].state;
  return kSuccess;
}

Return nvmlDeviceGetNvLinkRemotePciInfo_v2(Device device, unsigned link, PciInfo* pci) {
  Call c = begin("nvmlDeviceGetNvLinkRemotePciInfo_v2", device);
  if (c.code != kSuccess) return c.code;
  if (!c.gpu->nvlinks) return kErrorNotSupported;
  if (link >= c.gpu->nvlinks->size()) return kErrorInvalidArgument;
  // A link without a remote bus ID in the file answers "not supported" here, although its state
  // can still be read.
  return fill_pci((*c.gpu->nvlinks)[link].remote_bus_id, pci);
}

// Only the argument is checked: the mode is not stored, so a test sees this write in the log and
// not by reading it back. The two locked-clock calls below work the same way.
Return nvmlDeviceSetPersistenceMode(Device device, int mode) {
  return write_call("nvmlDeviceSetPersistenceMode", device, json{{"mode", mode}}, [&](Call&) {
    return mode == kFeatureEnabled || mode == kFeatureDisabled ? kSuccess : kErrorInvalidArgument;
  });
}

Return nvmlDeviceSetGpuLockedClocks(Device device, unsigned min_mhz, unsigned max_mhz) {
  return write_call("nvmlDeviceSetGpuLockedClocks", device, json{{"min_mhz", min_mhz}, {"max_mhz", max_mhz}},
                    [&](Call&) { return min_mhz <= max_mhz ? kSuccess : kErrorInvalidArgument; });
}

Return nvmlDeviceResetGpuLockedClocks(Device device) {
  return write_call("nvmlDeviceResetGpuLockedClocks", device, json::object(), [](Call&) { return kSuccess; });
}

Return nvmlDeviceSetPowerManagementLimit(Device device, unsigned milliwatts) {
  return write_call("nvmlDeviceSetPowerManagementLimit", device, json{{"milliwatts", milliwatts}}, [&](Call& c) {
    // Both ends of the range are allowed: with [100000, 350000], 100000 and 350000 pass and 99999
    // is refused. Without constraints in the state file any limit is accepted.
    if (c.gpu->power_constraints_mw &&
        (milliwatts < c.gpu->power_constraints_mw->first || milliwatts > c.gpu->power_constraints_mw->second)) {
      return kErrorInvalidArgument;
    }
    // Kept under the GPU's index for the power-limit getters, in this process only. The state file
    // itself is not changed.
    g_state.written[c.index].power_limit_mw = milliwatts;
    return kSuccess;
  });
}

Return nvmlShutdown() {
  std::lock_guard lk(g_mu);
  refresh_locked();
  // An unusable state is not checked here, so a caller can still undo its init after the state
  // file went bad. An injected failure returns before the count goes down, which leaves the
  // library initialised.
  if (auto r = injected_for("nvmlShutdown", nullptr)) return *r;
  if (g_init_count == 0) return kErrorUninitialized;
  --g_init_count;
  return kSuccess;
}

Return nvmlEventSetCreate(EventSet* set) {
  std::lock_guard lk(g_mu);
  refresh_locked();
  if (g_init_count == 0) return kErrorUninitialized;
  if (g_state.load_error != kSuccess) return g_state.load_error;
  if (auto r = injected_for("nvmlEventSetCreate", nullptr)) return *r;
  if (!set) return kErrorInvalidArgument;
  *set = reinterpret_cast<EventSet>(new FakeEventSet());
  return kSuccess;
}

Return nvmlEventSetFree(EventSet set) {
  std::lock_guard lk(g_mu);
  refresh_locked();
  // An injected failure returns before the delete, so the set still exists and still belongs to
  // the caller. Initialisation is not required, so a set can be freed after nvmlShutdown.
  if (auto r = injected_for("nvmlEventSetFree", nullptr)) return *r;
  if (!set) return kErrorInvalidArgument;
  delete reinterpret_cast<FakeEventSet*>(set);
  return kSuccess;
}

Return nvmlDeviceGetSupportedEventTypes(Device device, unsigned long long* types) {
  Call c = begin("nvmlDeviceGetSupportedEventTypes", device);
  if (c.code != kSuccess) return c.code;
  if (!types) return kErrorInvalidArgument;
  *types = c.gpu->supported_events;
  return kSuccess;
}

Return nvmlDeviceRegisterEvents(Device device, unsigned long long types, EventSet set) {
  Call c = begin("nvmlDeviceRegisterEvents", device);
  if (c.code != kSuccess) return c.code;
  if (!set) return kErrorInvalidArgument;
  // One unsupported bit refuses the whole request. With the default 31, asking for 8 leaves
  // nothing after the mask and passes, while asking for 40 leaves 32 and is refused.
  if ((types & ~c.gpu->supported_events) != 0) return kErrorNotSupported;
  // Added to what was registered before, so registering one GPU twice with different types keeps
  // both.
  reinterpret_cast<FakeEventSet*>(set)->registered[c.index] |= types;
  return kSuccess;
}

// Delivers the next queued event, polling the state file until the timeout passes.
Return nvmlEventSetWait_v2(EventSet set, EventData* data, unsigned timeout_ms) {
  constexpr Return kTimeout = 10;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      // The lock covers only this block and is free during the sleep below, so other threads can
      // go on calling while one waits. The checks are repeated each round, so a shutdown, a broken
      // file or a newly injected error ends a wait already under way.
      std::lock_guard lk(g_mu);
      refresh_locked();
      if (g_init_count == 0) return kErrorUninitialized;
      if (g_state.load_error != kSuccess) return g_state.load_error;
      if (auto r = injected_for("nvmlEventSetWait_v2", nullptr)) return *r;
      if (!set || !data) return kErrorInvalidArgument;
      if (g_events_delivered < g_state.events.size()) {
        // The counter moves on under the lock, so two threads waiting at once do not get the same
        // event.
        const QueuedEvent& e = g_state.events[g_events_delivered++];
        std::memset(data, 0, sizeof(*data));
        // An event without a GPU gets a handle far past the end of the list, so asking that device
        // for its UUID fails in begin() with "invalid argument".
        data->device = handle_of(e.gpu ? *e.gpu : kUnreadableIndex);
        data->event_type = e.type;
        data->event_data = e.data;
        return kSuccess;
      }
    }
    // Tested after the queue was looked at, so a timeout of 0 still delivers an event that is
    // already waiting.
    if (std::chrono::steady_clock::now() >= deadline) return kTimeout;
    // Sets how soon an event added to the file is noticed: about 5 ms at the latest, plus
    // scheduling delay. The wait can run past its timeout by about as much.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // extern "C"
