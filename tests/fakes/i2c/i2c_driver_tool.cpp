// Drives the product's I2C bus and RGB controller drivers from a command line, so a
// test can run them in a separate process under the preloaded stand-in
// (libfake_i2c_dev.so) and compare what reached the "kernel" with what the
// in-process double recorded for the same operations.
//
//   i2c_driver_tool ADAPTER OP...
//
// The adapter is opened first ("/dev/i2c-ADAPTER"). Operations, in order:
//   ene@ADDR | aura@ADDR   identify the chip at ADDR and make it the controller
//   static=RRGGBB          set_static_color
//   off                    turn_off
//   effect=KEY[,colors=RRGGBB+RRGGBB][,speed=N][,brightness=N][,direction=left|right]
//   snapshot               prints "snapshot HEX" and keeps it
//   restore[=HEX]          restores HEX, or the snapshot kept last
//   cloexec                prints "cloexec N" for every descriptor of an I2C adapter
//                          with N = 1 when it is close-on-exec
// Each operation prints one line; the first error prints "error: {message}" and
// ends the tool with status 1.
#include "led_effect.hpp"
#include "rgb/controller.hpp"
#include "rgb/controllers/aura_direct.hpp"
#include "rgb/controllers/ene.hpp"
#include "rgb/i2c_bus.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::rgb;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cout << "error: " << message << std::endl;
  std::exit(1);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char b[3];
  for (auto v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

LedEffectRequest parse_effect(const std::string& spec) {
  const auto parts = split(spec, ',');
  LedEffectRequest req;
  req.effect = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    const std::string k = parts[i].substr(0, eq);
    const std::string v = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
    if (k == "colors") {
      for (const auto& c : split(v, '+')) {
        auto rgb = parse_hex_color(c);
        if (!rgb) fail(rgb.error());
        req.colors.push_back(*rgb);
      }
    } else if (k == "speed") {
      req.speed = static_cast<std::uint8_t>(std::stoul(v));
    } else if (k == "brightness") {
      req.brightness = static_cast<std::uint8_t>(std::stoul(v));
    } else if (k == "direction") {
      req.direction = v == "left" ? LedDirection::Left : LedDirection::Right;
    } else {
      fail("unknown effect field " + k);
    }
  }
  return req;
}

void print_cloexec() {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || target.rfind("/memfd:i2c-", 0) != 0) continue;
    const int fd = std::stoi(e.path().filename().string());
    const int flags = fcntl(fd, F_GETFD);
    std::cout << "cloexec " << ((flags & FD_CLOEXEC) ? 1 : 0) << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: i2c_driver_tool ADAPTER OP...");
  auto opened = open_i2c_bus(static_cast<std::uint32_t>(std::stoul(argv[1])));
  if (!opened) fail(opened.error().message());
  I2cBusHandle bus = std::move(opened).value();
  std::unique_ptr<RgbController> controller;
  std::vector<std::uint8_t> kept;

  const auto need = [&]() -> RgbController& {
    if (!controller) fail("no controller identified");
    return *controller;
  };

  for (int i = 2; i < argc; ++i) {
    const std::string op = argv[i];
    const auto eq = op.find('=');
    const std::string name = op.substr(0, eq);
    const std::string arg = eq == std::string::npos ? "" : op.substr(eq + 1);
    if (op.rfind("ene@", 0) == 0 || op.rfind("aura@", 0) == 0) {
      const bool ene = op[0] == 'e';
      const auto address = static_cast<std::uint8_t>(std::stoul(op.substr(op.find('@') + 1), nullptr, 0));
      if (!bus) fail("the bus already belongs to a controller");
      if (ene) {
        auto layout = identify_ene(*bus, address);
        if (!layout) fail(layout.error().message());
        std::cout << "ene zones=" << layout->zones << " name=" << layout->name << std::endl;
        controller = std::make_unique<EneController>(std::move(bus), address, *layout);
      } else {
        if (auto r = identify_aura_direct(*bus, address); !r) fail(r.error().message());
        std::cout << "aura" << std::endl;
        controller = std::make_unique<AuraDirectController>(std::move(bus), address);
      }
    } else if (name == "static") {
      auto rgb = parse_hex_color(arg);
      if (!rgb) fail(rgb.error());
      const std::uint32_t c = color_at({*rgb}, 0);
      if (auto r = need().set_static_color(c); !r) fail(r.error().message());
      std::cout << "ok" << std::endl;
    } else if (name == "off") {
      if (auto r = need().turn_off(); !r) fail(r.error().message());
      std::cout << "ok" << std::endl;
    } else if (name == "effect") {
      auto checked = check_effect_colors(parse_effect(arg), need().effects());
      if (!checked) fail(checked.error().message());
      if (auto r = need().apply_effect(*checked); !r) fail(r.error().message());
      std::cout << "ok" << std::endl;
    } else if (name == "snapshot") {
      auto s = need().snapshot();
      if (!s) fail(s.error().message());
      kept = *s;
      std::cout << "snapshot " << hex(kept) << std::endl;
    } else if (name == "restore") {
      const auto bytes = eq == std::string::npos ? kept : unhex(arg);
      if (auto r = need().restore(bytes); !r) fail(r.error().message());
      std::cout << "ok" << std::endl;
    } else if (name == "cloexec") {
      print_cloexec();
    } else {
      fail("unknown operation " + op);
    }
  }
  return 0;
}
