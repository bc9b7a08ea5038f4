/*
 * Works out from sysfs links and id files which I2C adapters hang off an NVIDIA or AMD card. Each
 * adapter entry is resolved to its real path, the nearest PCI address on that path is taken as the
 * owner, and the owner's vendor file decides whether the adapter is kept. Failures are absorbed on
 * the spot: an unreadable or malformed item becomes an absent value or a skipped entry.
 */
#include "rgb/gpu_adapters.hpp"

#include "base/files.hpp"
#include "base/text/utf8.hpp"

#include <charconv>
#include <sstream>
#include <system_error>

namespace gpuz::rgb {

namespace fs = std::filesystem;

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "i2c-12" gives 12; "i2c-" and the "1-0050" form that client devices have in the same directory
// give nothing.
std::optional<std::uint32_t> adapter_number(std::string_view name) {
  if (!is_valid_utf8(name) || !name.starts_with("i2c-")) return std::nullopt;
  const std::string_view digits = name.substr(4);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  // Only digits get this far, so what fails here is a number beyond 32 bits, such as 4294967296.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The PCI function closest to the adapter: walking from the end of the canonical
// path, the first component with a PCI address's shape. Walking from the root would
// find the upstream bridge or root port first.
std::optional<std::string> owning_pci_device(const fs::path& canonical) {
  std::vector<std::string> parts;
  for (const auto& c : canonical) {
    const std::string s = c.string();
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    parts.push_back(s);
  }
  // For .../0000:00:01.0/0000:01:00.0/i2c-3 this passes over i2c-3 and returns 0000:01:00.0, not
  // the bridge before it.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (is_pci_address_component(*it)) return *it;
  }
  return std::nullopt;
}

std::string pci_device_dir(const fs::path& sysfs, const std::string& pci_address) {
  return (sysfs / "bus/pci/devices" / pci_address).string();
}

}  // namespace

bool is_pci_address_component(std::string_view s) {
  if (s.size() != 12) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 4 || i == 7) {
      if (s[i] != ':') return false;
    } else if (i == 10) {
      if (s[i] != '.') return false;
    } else if (!is_hex_digit(s[i])) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint16_t> read_sysfs_hex_u16(const fs::path& file) {
  // A device that goes away fails the read itself: no id, never an exception out
  // of the stream library.
  auto text = read_file(file);
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode_space(*text);
  // std::from_chars does not accept a "0x" prefix in base 16, so it has to go first.
  if (t.starts_with("0x")) t.remove_prefix(2);
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  std::uint16_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  // Catches values too wide for 16 bits: "0x10000" gives no id rather than a truncated 0.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint16_t> read_pci_vendor(const std::string& pci_address, const fs::path& sysfs) {
  return read_sysfs_hex_u16(pci_device_dir(sysfs, pci_address) + "/vendor");
}

GpuPciIds read_gpu_pci_ids(const std::string& pci_address, const fs::path& sysfs) {
  const std::string base = pci_device_dir(sysfs, pci_address);
  GpuPciIds ids;
  ids.subsystem_vendor = read_sysfs_hex_u16(base + "/subsystem_vendor");
  ids.subsystem_device = read_sysfs_hex_u16(base + "/subsystem_device");
  ids.vendor = read_pci_vendor(pci_address, sysfs);
  ids.device = read_sysfs_hex_u16(base + "/device");
  return ids;
}

std::vector<GpuI2cAdapter> list_gpu_i2c_adapters(const fs::path& sysfs) {
  std::vector<GpuI2cAdapter> out;
  std::error_code ec;
  fs::directory_iterator it(sysfs / "bus/i2c/devices", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that breaks off midway still returns the adapters collected so far.
    if (ec) break;
    const fs::path entry = it->path();
    const auto n = adapter_number(entry.filename().string());
    if (!n) continue;
    std::error_code cec;
    // Entries are links into the device tree; the resolved path is what contains the PCI parents
    // that owning_pci_device looks for.
    const fs::path canonical = fs::canonical(entry, cec);
    if (cec) continue;
    const auto owner = owning_pci_device(canonical);
    if (!owner) continue;
    const auto vendor = read_pci_vendor(*owner, sysfs);
    // An absent vendor differs from both constants, so an adapter whose owner's vendor file cannot
    // be read is dropped too.
    if (vendor != kPciVendorNvidia && vendor != kPciVendorAmd) continue;
    out.push_back(GpuI2cAdapter{*n, *owner});
  }
  return out;
}

}  // namespace gpuz::rgb
