// The i2c-dev bus against what this machine has: no I2C adapters, so opens fail
// with the system's text, and the ioctl on a descriptor that is no adapter fails
// the way a broken transfer does. The bytes on a working adapter are checked under
// the preloaded stand-in (fake_i2c_dev_test.cpp).
#include "rgb/i2c_bus.hpp"

#include <gtest/gtest.h>

#include <linux/i2c.h>

#include <fcntl.h>
#include <unistd.h>

using namespace gpuz::rgb;

namespace {

TEST(OpenI2cBus, AnAdapterWithoutDeviceNodeGivesTheOpenText) {
  const auto r = open_i2c_bus(4000000000u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), RgbError::Kind::I2c);
  EXPECT_EQ(r.error().detail(), "open /dev/i2c-4000000000: No such file or directory");
  EXPECT_EQ(r.error().message(), "i2c error: open /dev/i2c-4000000000: No such file or directory");
}

TEST(I2cRdwr, AFailingIoctlGivesTheSystemText) {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint8_t b[1] = {0x81};
  i2c_msg m{};
  m.addr = 0x67;
  m.len = 1;
  m.buf = b;
  const auto r = i2c_rdwr(fd, &m, 1);
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "i2c error: I2C_RDWR ioctl failed: Inappropriate ioctl for device");
}

}  // namespace
