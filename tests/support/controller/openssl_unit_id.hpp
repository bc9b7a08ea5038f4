// Import unit ids as an outside tool computes them, for tests to compare with the
// worker's: `openssl dgst -sha256` over the bytes `printf` writes (the domain tag, a
// NUL byte, then per text its 8-byte big-endian length as octal escapes and its
// bytes, given to printf as an argument so that nothing in it is interpreted).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace gpuz::test {

inline std::string openssl_unit_id(const std::vector<std::string>& texts) {
  std::string script = "{ printf 'gpu-zorvane-model-import-unit-v1\\000'";
  for (const auto& t : texts) {
    std::uint64_t n = t.size();
    std::string escapes;
    for (int shift = 56; shift >= 0; shift -= 8) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>((n >> shift) & 0xff));
      escapes += buf;
    }
    std::string quoted;
    for (char c : t) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    script += "; printf '" + escapes + "'; printf '%s' '" + quoted + "'";
  }
  script += "; } | openssl dgst -sha256 -r";
  FILE* p = ::popen(script.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char out[128] = {};
  std::size_t got = std::fread(out, 1, sizeof out - 1, p);
  ::pclose(p);
  return std::string(out, std::min<std::size_t>(got, 64));
}

}  // namespace gpuz::test
