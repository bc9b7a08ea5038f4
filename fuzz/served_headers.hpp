// Looking into the head a listener answered with.
#pragma once

#include "net/server/http_serve.hpp"

#include <string>
#include <string_view>

namespace gpuz::fuzz {

// The value of the first header named exactly `name`, or null.
inline const std::string* find_header(const net::HeaderList& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.first == name) return &h.second;
  return nullptr;
}

}  // namespace gpuz::fuzz
