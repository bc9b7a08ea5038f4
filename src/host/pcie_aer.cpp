/*
 * Reads the PCIe error counters that sysfs keeps per device, for the GPUs in the backend's
 * inventory, and reports them as JSON. A bus id is turned into a sysfs address, checked, and used
 * to find the device directory, whose three counter files are parsed into name and value lists. A
 * snapshot is then summed from that report, not from the files, so the field names written by the
 * reading half are a contract with the summing half. Sources that cannot be read are marked or
 * skipped and do not stop the rest.
 */
#include "host/pcie_aer.hpp"

#include "base/files.hpp"
#include "base/saturating.hpp"
#include "base/text/utf8.hpp"
#include "gpu/pci_bus_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <sys/stat.h>

namespace gpuz {

namespace {

// Sixteen characters fit an address with an eight-digit domain, such as "00000000:00:00.0".
constexpr std::size_t kMaxSysfsAddressLength = 16;
// JSON key first, sysfs file name second. The order matters: sums are indexed by position here and
// passed to AerSnapshot in the same order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kCounterFiles = {{
    {"correctable", "aer_dev_correctable"},
    {"nonfatal", "aer_dev_nonfatal"},
    {"fatal", "aer_dev_fatal"},
}};

// A "/" is not accepted, so the address stays a single component of the path built from it.
bool allowed_address_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

bool valid_sysfs_address(std::string_view a) {
  if (a.empty() || a.size() > kMaxSysfsAddressLength) return false;
  for (char c : a) {
    if (!allowed_address_char(c)) return false;
  }
  return true;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits, such as 18446744073709551616, is reported as out of range and
  // gives nothing instead of a wrapped value.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  // Entries in the sysfs list of PCI devices are symbolic links, so the check needs stat, which
  // follows them; lstat would see a link and no directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A line "RxErr 3" becomes the pair ("RxErr", 3); lines with fewer than two tokens or a
// non-numeric second one are skipped. A readable file with no usable line gives an empty list,
// which is distinct from the empty optional of an unreadable file.
std::optional<AerCounters> parse_aer_counter_file(const std::string& path) {
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  AerCounters out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto tokens = split_whitespace(line);
    if (tokens.size() < 2) continue;
    auto value = parse_u64(tokens[1]);
    if (!value) continue;
    out.emplace_back(std::string(tokens[0]), *value);
  }
  return out;
}

Json aer_counter_json(const std::optional<AerCounters>& counters) {
  Json j = Json::object();
  if (!counters) {
    j["available"] = false;
    return j;
  }
  std::uint64_t total = 0;
  // Every name in order of first appearance with its last value; zeros left out
  // only at the end, so a name's place never depends on its values.
  Json last = Json::object();
  for (const auto& [name, value] : *counters) {
    // Each occurrence of a repeated name is added, though details keep only its last value: A 2, A
    // 0, B 3 gives total 5 and details with B alone. The sum stays at the 64-bit maximum when it
    // would overflow.
    total = saturating_add(total, value);
    last[name] = value;
  }
  Json details = Json::object();
  for (auto it = last.begin(); it != last.end(); ++it) {
    if (it.value().get<std::uint64_t>() != 0) details[it.key()] = it.value();
  }
  j["available"] = true;
  j["total"] = total;
  j["details"] = std::move(details);
  return j;
}

Json read_aer_counters(const gpu::GpuBackend& backend, std::string_view base) {
  auto inventory = backend.gpu_inventory();
  Json gpus = Json::array();
  if (inventory) {
    for (const auto& entry : *inventory) {
      Json e = Json::object();
      auto address = gpu::sysfs_pci_address_from_nvml(entry.pci_bus_id);
      // No address could be derived from the bus id, so the entry carries only its index and no
      // "exists" field; the snapshot passes over it for that reason.
      if (!address) {
        e["index"] = entry.index;
        e["available"] = false;
        gpus.push_back(std::move(e));
        continue;
      }
      e["bdf"] = *address;
      if (!valid_sysfs_address(*address)) {
        e["exists"] = false;
        e["error"] = "invalid PCI address";
      } else {
        std::string dir = fmt::format("{}/{}", base, *address);
        if (!is_directory(dir)) {
          e["exists"] = false;
        } else {
          e["exists"] = true;
          for (const auto& [key, file] : kCounterFiles) {
            // The files are judged separately, so a missing one marks only its own key as
            // unavailable.
            e[key] = aer_counter_json(parse_aer_counter_file(fmt::format("{}/{}", dir, file)));
          }
        }
      }
      e["index"] = entry.index;
      // In an entry this says that the bus id gave an address; whether the device was found is
      // told by "exists".
      e["available"] = true;
      gpus.push_back(std::move(e));
    }
  }
  Json report = Json::object();
  report["available"] = true;
  report["gpus"] = std::move(gpus);
  return report;
}

std::optional<AerSnapshot> aer_snapshot_of_report(const Json& report, const std::vector<std::uint64_t>& indices) {
  // An empty sum means no device reported that counter, which is kept apart from a reported 0.
  std::array<std::optional<std::uint64_t>, 3> sums;
  auto it = report.find("gpus");
  if (it != report.end() && it->is_array()) {
    for (const Json& entry : *it) {
      // An empty list of indices selects every GPU in the report.
      if (!indices.empty()) {
        auto idx = entry.find("index");
        if (idx == entry.end() || !idx->is_number_unsigned()) continue;
        if (std::find(indices.begin(), indices.end(), idx->get<std::uint64_t>()) == indices.end()) continue;
      }
      auto exists = entry.find("exists");
      if (exists == entry.end() || *exists != true) continue;
      for (std::size_t k = 0; k < kCounterFiles.size(); ++k) {
        auto counter = entry.find(kCounterFiles[k].first);
        if (counter == entry.end() || !counter->is_object()) continue;
        auto total = counter->find("total");
        // An unavailable counter has no "total", so it adds nothing and does not turn an empty sum
        // into 0.
        if (total == counter->end() || !total->is_number_unsigned()) continue;
        auto v = total->get<std::uint64_t>();
        // The first value starts the sum and later ones are added with saturation.
        sums[k] = sums[k] ? saturating_add(*sums[k], v) : v;
      }
    }
  }
  if (!sums[0] && !sums[1] && !sums[2]) return std::nullopt;
  auto clamp = [](const std::optional<std::uint64_t>& v) -> std::optional<std::uint32_t> {
    if (!v) return std::nullopt;
    // The minimum is taken before the narrowing: 5000000000 becomes 4294967295, where a bare cast
    // would wrap to 705032704.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::uint32_t>::max()));
  };
  return AerSnapshot{clamp(sums[0]), clamp(sums[1]), clamp(sums[2])};
}

std::optional<AerSnapshot> snapshot_aer_counters(const gpu::GpuBackend& backend,
                                                 const std::vector<std::uint64_t>& indices) {
  return aer_snapshot_of_report(read_aer_counters(backend, kSysfsPciDevices), indices);
}

}  // namespace gpuz
