// The simulated I2C world behind both doors of the stand-in: the in-process bus
// double of tests/support/fake_i2c.hpp and the preloaded "libfake_i2c_dev.so".
//
// A world holds adapters by number; each adapter holds devices by 7-bit address,
// one emulator per controller family, written from what each family's driver must
// send: its register file, its identification answers and the protocol bytes it
// accepts. An unknown command byte, a read with nothing selected, or an address
// without a device is NACKed (ENXIO), so a driver sending a wrong byte fails
// loudly. Every transfer (one I2C_RDWR request) is recorded with its result.
//
// State JSON (what GPUZ_FAKE_I2C_STATE names; every key optional):
// {
//   "adapters": {
//     "3": {
//       "open_error": "EACCES",               // open("/dev/i2c-3") fails with this errno
//       "faults": [{"address": "0x67", "transfer": 18, "error": "EIO"}],
//                                             // the 18th transfer (1-based) that carries a
//                                             // message to 0x67 fails whole with EIO (or ENXIO)
//       "devices": {
//         "0x67": {"family": "EneGpu", "chip_name": "AUMA0-E6K5-0107",
//                  "chip_name_hex": "ff41",    // raw name bytes instead of chip_name
//                  "config": "0004...",        // up to 64 configuration bytes, hex
//                  "ident": "000102...0f",     // answers of registers 0xA0..0xAF
//                  "registers": {"0x8021": 5}},
//         "0x29": {"family": "AuraGpuDirect", "registers": {"0x21": "0x88"}},
//         "0x50": {"family": "answer"}        // acks everything, reads 0x00
//         // and the other families of family_devices.hpp
//       }
//     }
//   }
// }
// Numbers (adapters, addresses, registers, values) are JSON integers or texts in
// decimal or with a "0x" prefix.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gpuz::fake_i2c {

// One message of a transfer. For a read, `bytes` holds what the device answered
// (zeros when the transfer failed before it).
struct Message {
  std::uint16_t address = 0;
  bool read = false;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Message&) const = default;
};

struct Transfer {
  std::uint32_t bus = 0;
  std::vector<Message> messages;
  int result = 0;  // 0, or the errno the request failed with
  bool operator==(const Transfer&) const = default;
};

// One device on a bus. Each call answers 0 (ack) or an errno.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::string family() const = 0;
  virtual int on_write(std::span<const std::uint8_t> bytes) = 0;
  virtual int on_read(std::span<std::uint8_t> out) = 0;
};

// The ENE 6K5 chip: 16-bit registers behind select [00 hi lo], read [81], write
// [01 v], block write [03 n bytes...]; identification registers 0xA0..0xAF read as
// single-byte register reads. Only the control and colour registers 0x8000..0x81FF
// take writes.
class EneGpuDevice final : public Device {
 public:
  EneGpuDevice();
  std::string family() const override { return "EneGpu"; }
  int on_write(std::span<const std::uint8_t> bytes) override;
  int on_read(std::span<std::uint8_t> out) override;

  void set_name(std::span<const std::uint8_t> name);  // up to 16 bytes
  void set_config(std::span<const std::uint8_t> config);  // up to 64 bytes
  std::uint8_t reg(std::uint16_t r) const { return regs_[r]; }
  void set_reg(std::uint16_t r, std::uint8_t v) { regs_[r] = v; }
  std::array<std::uint8_t, 16> ident{};  // what 0xA0..0xAF answer; 0..15 by default

 private:
  enum class Pending { None, Register, Ident };
  std::vector<std::uint8_t> regs_;
  std::uint16_t pointer_ = 0;
  Pending pending_ = Pending::None;
  std::uint8_t ident_index_ = 0;
};

// The Aura direct-register chip: one-byte registers, [r v] writes the colour and
// mode registers 0x04..0x07, [r] selects one of those or the identification pair
// 0x20/0x21 (0x15, 0x89) for the following read.
class AuraGpuDirectDevice final : public Device {
 public:
  AuraGpuDirectDevice();
  std::string family() const override { return "AuraGpuDirect"; }
  int on_write(std::span<const std::uint8_t> bytes) override;
  int on_read(std::span<std::uint8_t> out) override;
  std::uint8_t reg(std::uint8_t r) const { return regs_[r]; }
  void set_reg(std::uint8_t r, std::uint8_t v) { regs_[r] = v; }

 private:
  std::array<std::uint8_t, 256> regs_{};
  std::optional<std::uint8_t> pending_;
};

// Acknowledges everything and reads 0x00.
class AnswerDevice final : public Device {
 public:
  std::string family() const override { return "answer"; }
  int on_write(std::span<const std::uint8_t>) override { return 0; }
  int on_read(std::span<std::uint8_t> out) override;
};

struct Fault {
  std::uint16_t address = 0;
  unsigned transfer = 0;  // 1-based count of transfers carrying a message to `address`
  int error = 0;
};

struct Adapter {
  int open_errno = 0;
  std::map<std::uint16_t, std::unique_ptr<Device>> devices;
  std::vector<Fault> faults;
  std::map<std::uint16_t, unsigned> transfer_counts;
};

class World {
 public:
  World() = default;
  // Throws std::runtime_error naming what is wrong in the state.
  static std::unique_ptr<World> from_json(const nlohmann::json& state);

  Adapter& add_adapter(std::uint32_t n);
  Adapter* adapter(std::uint32_t n);
  template <class D>
  D& add_device(std::uint32_t bus, std::uint16_t address) {
    auto d = std::make_unique<D>();
    D& ref = *d;
    add_adapter(bus).devices[address] = std::move(d);
    return ref;
  }
  template <class D>
  D* device(std::uint32_t bus, std::uint16_t address) {
    Adapter* a = adapter(bus);
    if (!a) return nullptr;
    auto it = a->devices.find(address);
    return it == a->devices.end() ? nullptr : dynamic_cast<D*>(it->second.get());
  }
  void add_fault(std::uint32_t bus, Fault f) { add_adapter(bus).faults.push_back(f); }

  // The errno open("/dev/i2c-N") fails with: ENOENT for an adapter the world does
  // not have, the adapter's open error, or 0.
  int open_errno(std::uint32_t bus);

  // One I2C_RDWR request: read messages come in with their length in `bytes` and go
  // out filled. Messages reach their devices in order; the first NACK or fault ends
  // the request. Gives 0 or the errno, and records the transfer.
  int transfer(std::uint32_t bus, std::vector<Message>& messages);

  std::vector<Transfer> record() const;
  void clear_record();

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, Adapter> adapters_;
  std::vector<Transfer> record_;
};

// errno names the state and the log use ("EIO", "ENXIO", "EACCES", ...).
std::optional<int> errno_from_name(const std::string& name);
std::string errno_name(int err);

// {"bus", "msgs": [{"addr", "read", "hex"}], "result": "ok" | errno name}
nlohmann::json transfer_json(const Transfer& t);
// Short form for test tables: messages joined by spaces, a write as "w" and its
// bytes, a read as "r" and the bytes answered, e.g. "w81 r05"; a failed transfer
// ends in " !EIO".
std::string transfer_text(const Transfer& t);

std::string to_hex(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> from_hex(const std::string& hex);

}  // namespace gpuz::fake_i2c
