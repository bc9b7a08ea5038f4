// The only code that touches the GPU boards' I2C adapters ("/dev/i2c-N" of the
// i2c-dev driver), and the error type of the whole RGB layer.
//
// Every transfer is exactly one I2C_RDWR request: a register read is one request of
// two messages (the register out, the value back, a repeated start between them),
// never two requests, because a stop in between lets some chips forget the register.
// All of it is blocking: callers run it on the blocking pool or on their own threads.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct i2c_msg;

namespace gpuz::rgb {

class RgbError {
 public:
  enum class Kind { NoController, I2c, InvalidColor, Unsupported };

  RgbError() : kind_(Kind::I2c) {}
  static RgbError no_controller(std::string text) { return RgbError(Kind::NoController, std::move(text)); }
  static RgbError i2c(std::string text) { return RgbError(Kind::I2c, std::move(text)); }
  static RgbError invalid_color(std::string text) { return RgbError(Kind::InvalidColor, std::move(text)); }
  static RgbError unsupported(std::string text) { return RgbError(Kind::Unsupported, std::move(text)); }

  Kind kind() const { return kind_; }
  // The text without the variant's prefix.
  const std::string& detail() const { return text_; }
  // The variant's fixed text around the detail, as operators read it.
  std::string message() const;

  bool operator==(const RgbError&) const = default;

 private:
  RgbError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using RgbResult = Result<T, RgbError>;

// One open I2C adapter. Dropping it closes the device. Drivers only ever see this
// interface, so tests hand them a simulated bus.
class I2cBus {
 public:
  virtual ~I2cBus() = default;

  // One message to the 7-bit address `address` carrying `bytes`.
  virtual RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) = 0;
  // One read message of `n` bytes; gives exactly `n` bytes.
  virtual RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address, std::size_t n) = 0;
  // `bytes` out, then `n` bytes back, in one request (repeated start, no stop).
  virtual RgbResult<std::vector<std::uint8_t>> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                          std::size_t n) = 0;
};

using I2cBusHandle = std::unique_ptr<I2cBus>;

// Opens "/dev/i2c-{adapter}" for reading and writing, close-on-exec.
// Error: I2c "open {path}: {system error text}".
RgbResult<I2cBusHandle> open_i2c_bus(std::uint32_t adapter);

// The one system call: I2C_RDWR with `count` messages on `fd`. A negative return is
// I2c "I2C_RDWR ioctl failed: {system error text}"; anything else is success.
RgbResult<void> i2c_rdwr(int fd, i2c_msg* messages, std::uint32_t count);

// The register conventions of most chips: a register read is `write_read` of the
// register byte with a one-byte answer; a register write is one message
// [register, value].
RgbResult<std::uint8_t> read_register(I2cBus& bus, std::uint8_t address, std::uint8_t reg);
RgbResult<void> write_register(I2cBus& bus, std::uint8_t address, std::uint8_t reg, std::uint8_t value);

}  // namespace gpuz::rgb
