/*
 * Describes the machine for registration from environment variables, /proc, uname and the
 * scheduler. The parsers work on text alone, and thin readers feed them the /proc files, so the
 * parsing does not depend on the machine it runs on. collect_host_facts joins the results and puts
 * a fallback where a source is missing, so it has no error to return. The text helpers at the end
 * measure and cut strings in UTF-16 units, which is how label limits are counted.
 */
#include "host/host_facts.hpp"

#include "base/files.hpp"
#include "config.hpp"

#include <cmath>
#include <cstdlib>
#include <set>

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace gpuz {

namespace {

// The reason for a failed read is dropped, as the callers here only choose a fallback.
std::optional<std::string> read_text(const char* path) {
  auto r = read_file(path);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// kB to GiB as a whole number of tenths; std::round rounds half away from zero.
double kb_to_gib_1dp(double kb) { return std::round(kb / 1048576.0 * 10.0) / 10.0; }

// The value of a meminfo line's text after the ":", "1234 kB" or "1234"; a value
// that does not read as a decimal number counts 0.
double meminfo_number(std::string_view v) {
  v = trim(v);
  // Tested after the outer trim, so "   1234 kB" becomes "1234"; the unit must be spelled exactly
  // like this.
  if (v.size() >= 3 && v.substr(v.size() - 3) == " kB") v = trim(v.substr(0, v.size() - 3));
  if (v.empty()) return 0;
  // strtod needs a terminated string, which a view into the middle of the file is not.
  std::string s(v);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "12x" counts 0. strtod also accepts words such as "inf"
  // and "nan", which the finite test turns away.
  if (end != s.c_str() + s.size() || !std::isfinite(d)) return 0;
  return d;
}

}  // namespace

HostMemory parse_meminfo(std::string_view text) {
  double total = 0, available = 0, free = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trim(line.substr(0, colon));
    // A later line of the same key replaces an earlier one.
    if (key == "MemTotal") {
      total = meminfo_number(line.substr(colon + 1));
    } else if (key == "MemAvailable") {
      available = meminfo_number(line.substr(colon + 1));
    } else if (key == "MemFree") {
      free = meminfo_number(line.substr(colon + 1));
    }
  }
  // Kernels that do not report MemAvailable leave it at 0, and MemFree stands in.
  double avail = available > 0 ? available : free;
  // Each figure is rounded on its own, so used and free need not add up to total: 1048576 kB with
  // 262144 available gives total 1.0, used 0.8 (from 0.75) and free 0.3 (from 0.25).
  return HostMemory{kb_to_gib_1dp(total), kb_to_gib_1dp(total - avail), kb_to_gib_1dp(avail)};
}

HostMemory read_host_memory() {
  auto t = read_text("/proc/meminfo");
  return t ? parse_meminfo(*t) : HostMemory{};
}

CpuDescription parse_cpuinfo(std::string_view text, std::uint32_t logical) {
  CpuDescription d;
  bool have_model = false;
  // Core ids repeat from one socket to the next, and hardware threads of one core share both ids.
  // Two sockets of four cores with two threads each give 16 blocks but 8 distinct pairs.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // Past the end by one, because the loop condition admits pos equal to the size; setting it to
    // the size here would loop forever.
    pos = eol == std::string_view::npos ? text.size() + 1 : eol + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // Without the reset, a block lacking a "physical id" would inherit the socket of the block
      // before it.
      if (trim(line).empty()) physical.clear();  // a blank line ends one processor block
      continue;
    }
    auto key = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    if (key == "model name" && !have_model) {
      d.model = std::string(value);
      have_model = true;
    } else if (key == "physical id") {
      physical = std::string(value);
    } else if (key == "core id") {
      // Uses the socket seen so far in this block, so "physical id" has to come before "core id",
      // as it does in the kernel's x86 output.
      cores.emplace(physical, std::string(value));
    }
  }
  d.cores = cores.empty() ? logical : static_cast<std::uint32_t>(cores.size());
  return d;
}

CpuDescription read_cpu_description(std::uint32_t logical) {
  auto t = read_text("/proc/cpuinfo");
  if (!t) return CpuDescription{{}, logical};
  return parse_cpuinfo(*t, logical);
}

std::uint32_t logical_cpu_count() {
  cpu_set_t set;
  // The affinity mask comes first because it reflects limits set on this process. The call fails
  // when the kernel's mask is larger than cpu_set_t, and then the count of online processors is
  // used.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

std::optional<std::string> trimmed_nonblank(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> env_trimmed_nonblank(const char* name) {
  auto v = env_value(name);
  if (!v) return std::nullopt;
  std::string_view s(*v);
  if (!is_valid_utf8(s) || trim(s).empty()) return std::nullopt;
  return std::string(s);
}

ServerInfo collect_host_facts(std::optional<std::string> vendor, std::optional<std::string> driver) {
  ServerInfo info;
  // A source that is not UTF-8 is passed over like a blank one: the name goes into
  // JSON messages (registration, LAN enrollment), which cannot carry such bytes.
  auto usable = [](std::optional<std::string_view> text) -> std::optional<std::string> {
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return trimmed_nonblank(text);
  };
  std::optional<std::string> host;
  // HOST_HOSTNAME overrides the kernel's name; HOSTNAME is asked only when both gave nothing
  // usable.
  if (auto v = env_value("HOST_HOSTNAME")) host = usable(std::string_view(*v));
  if (!host) {
    auto t = read_text("/proc/sys/kernel/hostname");
    if (t) host = usable(std::string_view(*t));
  }
  if (!host) {
    if (auto v = env_value("HOSTNAME")) host = usable(std::string_view(*v));
  }
  info.hostname = host.value_or("unknown");

  auto release = read_text("/proc/sys/kernel/osrelease");
  std::string os = "Linux " + std::string(release ? trim(*release) : std::string_view());
  // With no readable release the text is "Linux " and the trim leaves "Linux".
  info.os = std::string(trim(os));

  // The machine's own architecture (the kernel's name for it).
  struct utsname u {};
  info.arch = uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");

  info.cpu_cores_logical = logical_cpu_count();
  // The logical count doubles as the fallback for physical cores, so it must be set before this
  // call.
  auto cpu = read_cpu_description(info.cpu_cores_logical);
  info.cpu_model = std::move(cpu.model);
  info.cpu_cores_physical = cpu.cores;
  info.ram = read_host_memory();
  // A vendor without a driver is dropped, while a driver without a vendor is kept.
  if (driver) {
    info.gpu_driver = std::move(driver);
    info.gpu_vendor = std::move(vendor);
  }
  return info;
}

// Expects valid UTF-8. Bytes 61, C3 A9, F0 9F 98 80 count 1 + 1 + 2 = 4 units.
std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    n += (c >= 0xF0) ? 2 : 1;          // four-byte sequences are surrogate pairs
  }
  return n;
}

std::string truncate_utf16(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t w = c >= 0xF0 ? 2 : 1;
    // Stops before a character that would not fit whole, so a surrogate pair is never split: two
    // ASCII letters and a four-byte character with limit 3 give just the two letters.
    if (units + w > limit) break;
    units += w;
    i = std::min(text.size(), i + len);
  }
  return std::string(text.substr(0, i));
}

std::map<std::string, std::string> register_labels(const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : labels) {
    // An overlong key drops the whole label, whereas an overlong value is only cut; shortening
    // keys could make two labels collide. A key of 63 units passes, one of 64 does not.
    if (utf16_length(k) >= 64) continue;
    out.emplace(k, truncate_utf16(v, 253));
  }
  return out;
}

}  // namespace gpuz
