// Emulators of the register-based and packet-based RGB controller families beside
// the ENE and Aura chips of i2c_world.hpp. Each takes exactly the writes its family's
// driver sends and NACKs (ENXIO) any other, so a wrong byte fails loudly.
//
// State JSON of these families (inside "devices", as in i2c_world.hpp):
//   {"family": "MsiGpu" | "MsiGpuV2" | "EvgaGpuV1" | "EvgaGpuV2" | "EvgaGp102" |
//              "PnyGpu" | "GalaxV1" | "GalaxV2",
//    "registers": {"0x00": "0x30", ...}}          // one-byte register file
//   {"family": "GigabyteFusionGpu" | "GigabyteFusion2Gpu" | "GigabyteFusion2Blackwell" |
//              "EvgaGpuV3" | "PnyLovelace" | "PnyArgbEpicX" | "Colorful",
//    "reply": "ab10"}                             // what reads answer, from the first
//                                                 // byte again after every write
// Register families answer register 0x00 (and MSI 0x22, GP102 0x04) from their file:
// Galax v1 0x30, Galax v2 0x80, GP102 0x04 = 0x91 unless the state says otherwise.
#pragma once

#include "i2c_world.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace gpuz::fake_i2c {

// One-byte registers: [r v] writes a writable register, [r] selects a readable one
// for the next read. MSI's second generation also takes [r B G R] at 0x27..0x29.
class RegisterDevice final : public Device {
 public:
  RegisterDevice(std::string family, std::set<std::uint8_t> writable, std::set<std::uint8_t> readable);
  std::string family() const override { return family_; }
  int on_write(std::span<const std::uint8_t> bytes) override;
  int on_read(std::span<std::uint8_t> out) override;
  std::uint8_t reg(std::uint8_t r) const { return regs_[r]; }
  void set_reg(std::uint8_t r, std::uint8_t v) { regs_[r] = v; }
  // The 4-byte colours of MSI's second generation, as written (blue, green, red).
  std::array<std::uint8_t, 3> colour4(std::uint8_t r) const { return colour4_[r]; }

 private:
  std::string family_;
  std::set<std::uint8_t> writable_;
  std::set<std::uint8_t> readable_;
  std::array<std::uint8_t, 256> regs_{};
  std::array<std::array<std::uint8_t, 3>, 256> colour4_{};
  std::optional<std::uint8_t> pending_;
};

// Packets: a write is taken when `accepts` says so and kept in `packets`; reads
// answer `reply` from its first byte again after every write (zeros past its end).
class PacketDevice final : public Device {
 public:
  using Accepts = bool (*)(std::span<const std::uint8_t>);
  PacketDevice(std::string family, Accepts accepts, std::vector<std::uint8_t> reply);
  std::string family() const override { return family_; }
  int on_write(std::span<const std::uint8_t> bytes) override;
  int on_read(std::span<std::uint8_t> out) override;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint8_t> reply;

 private:
  std::string family_;
  Accepts accepts_;
  std::size_t cursor_ = 0;
};

// The emulator of a family by its catalogue name; nullptr for a name it does not know.
std::unique_ptr<Device> make_family_device(const std::string& family);
// Applies the family's "registers" or "reply" keys of a state entry.
void configure_family_device(Device& device, const nlohmann::json& state);

}  // namespace gpuz::fake_i2c
