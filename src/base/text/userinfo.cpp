#include "base/text/userinfo.hpp"

namespace gpuz {

std::string hide_userinfo(std::string_view address) {
  std::size_t start = address.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  std::size_t at = address.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start));
  out += "***";
  out += address.substr(start + at);
  return out;
}

}  // namespace gpuz
