// Incremental message digests (SHA-256, SHA-1) over OpenSSL, written out as
// lower-case hexadecimal text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace gpuz {

class Digest {
 public:
  enum class Algorithm { Sha256, Sha1 };
  explicit Digest(Algorithm a = Algorithm::Sha256);
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace gpuz
