/*
 * Brings PCI bus ids to one spelling so they can be compared as strings. The normalizer checks
 * only the number of parts, so "x:y:z" becomes "000x:y:z"; the sysfs variant then rejects it for
 * its characters.
 */
#include "gpu/pci_bus_id.hpp"

#include "base/text/ascii.hpp"
#include "config.hpp"

#include <vector>

namespace gpuz::gpu {

std::optional<std::string> normalized_pci_bus_id(std::string_view bus_id) {
  std::string s = ascii_lower(trim(bus_id));
  std::vector<std::string_view> pieces;
  // The pieces are views into s, which must stay unchanged until out is built.
  std::string_view rest = s;
  while (true) {
    std::size_t colon = rest.find(':');
    pieces.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (pieces.size() < 3) return std::nullopt;
  std::string_view domain = pieces[0];
  // Keeps the last four digits, "00000000" giving "0000", so the padding count below cannot go
  // negative.
  if (domain.size() > 4) domain = domain.substr(domain.size() - 4);
  std::string out(4 - domain.size(), '0');
  out.append(domain);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    out.push_back(':');
    out.append(pieces[i]);
  }
  return out;
}

std::optional<std::string> sysfs_pci_address_from_nvml(const std::optional<std::string>& bus_id) {
  if (!bus_id) return std::nullopt;
  auto out = normalized_pci_bus_id(*bus_id);
  if (!out) return std::nullopt;
  for (char c : *out) {
    bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
    if (!allowed) return std::nullopt;
  }
  return out;
}

}  // namespace gpuz::gpu
