/*
 * Carries I2C transfers to the kernel and turns failures into RgbError values. The bus class
 * builds one or two kernel messages that point into the caller's bytes or a local buffer and
 * passes them to the single ioctl wrapper, whose error comes back unchanged. The register helpers
 * sit on the abstract bus, so they work with any implementation of it.
 */
#include "rgb/i2c_bus.hpp"

#include "base/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace gpuz::rgb {

std::string RgbError::message() const {
  switch (kind_) {
    case Kind::NoController:
      return fmt::format("no controllable RGB controller for {}", text_);
    case Kind::I2c:
      return fmt::format("i2c error: {}", text_);
    case Kind::InvalidColor:
      return fmt::format("invalid color: {}", text_);
    case Kind::Unsupported:
      return fmt::format("unsupported: {}", text_);
  }
  return text_;
}

namespace {

// The message borrows the bytes, so they must stay alive until the ioctl has returned.
i2c_msg write_message(std::uint8_t address, std::span<const std::uint8_t> bytes) {
  i2c_msg m{};
  m.addr = address;
  m.flags = 0;
  m.len = static_cast<__u16>(bytes.size());
  // The kernel only reads a write message's buffer.
  m.buf = const_cast<__u8*>(bytes.data());
  return m;
}

// The size of `into` is the number of bytes requested; it must be set beforehand and not change
// until the transfer is done, or the stored pointer could dangle.
i2c_msg read_message(std::uint8_t address, std::vector<std::uint8_t>& into) {
  i2c_msg m{};
  m.addr = address;
  m.flags = I2C_M_RD;
  m.len = static_cast<__u16>(into.size());
  m.buf = into.data();
  return m;
}

// Sole owner of the descriptor. Copying is deleted because two objects would close the same
// number, possibly after it had been reused.
class DevI2cBus final : public I2cBus {
 public:
  explicit DevI2cBus(int fd) : fd_(fd) {}
  ~DevI2cBus() override { ::close(fd_); }
  DevI2cBus(const DevI2cBus&) = delete;
  DevI2cBus& operator=(const DevI2cBus&) = delete;

  RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    i2c_msg msgs[1] = {write_message(address, bytes)};
    return i2c_rdwr(fd_, msgs, 1);
  }

  RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address, std::size_t n) override {
    std::vector<std::uint8_t> buf(n, 0);
    i2c_msg msgs[1] = {read_message(address, buf)};
    if (auto r = i2c_rdwr(fd_, msgs, 1); !r) return Err{std::move(r).error()};
    return buf;
  }

  RgbResult<std::vector<std::uint8_t>> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                  std::size_t n) override {
    std::vector<std::uint8_t> buf(n, 0);
    // For a read of register 0x20, the first message sends the byte 0x20 and the second fills the
    // one-byte buffer.
    i2c_msg msgs[2] = {write_message(address, bytes), read_message(address, buf)};
    if (auto r = i2c_rdwr(fd_, msgs, 2); !r) return Err{std::move(r).error()};
    return buf;
  }

 private:
  int fd_;
};

}  // namespace

RgbResult<void> i2c_rdwr(int fd, i2c_msg* messages, std::uint32_t count) {
  i2c_rdwr_ioctl_data data{};
  data.msgs = messages;
  data.nmsgs = count;
  if (::ioctl(fd, I2C_RDWR, &data) < 0) {
    return Err{RgbError::i2c(fmt::format("I2C_RDWR ioctl failed: {}", errno_text(errno)))};
  }
  return {};
}

RgbResult<I2cBusHandle> open_i2c_bus(std::uint32_t adapter) {
  const std::string path = fmt::format("/dev/i2c-{}", adapter);
  // Without O_CREAT the mode argument is ignored, so a missing node is an error and is not
  // created.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return Err{RgbError::i2c(fmt::format("open {}: {}", path, errno_text(errno)))};
  return I2cBusHandle(std::make_unique<DevI2cBus>(fd));
}

RgbResult<std::uint8_t> read_register(I2cBus& bus, std::uint8_t address, std::uint8_t reg) {
  const std::uint8_t out[1] = {reg};
  auto r = bus.write_read(address, out, 1);
  if (!r) return Err{std::move(r).error()};
  // One byte was requested and the bus contract is to give exactly that many, so index 0 exists.
  return r->at(0);
}

RgbResult<void> write_register(I2cBus& bus, std::uint8_t address, std::uint8_t reg, std::uint8_t value) {
  const std::uint8_t out[2] = {reg, value};
  return bus.write(address, out);
}

}  // namespace gpuz::rgb
