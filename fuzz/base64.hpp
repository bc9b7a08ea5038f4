// Standard base64 with padding, as the registry's Basic credentials and release
// signature files carry it; the worker only ever decodes this form.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace gpuz::fuzz {

inline std::string base64_padded(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace gpuz::fuzz
