// Drives the product's I2C bus and RGB controller drivers from a command line, so a
// test can run them in a separate process under the preloaded stand-in
// (libfake_i2c_dev.so) and compare what reached the "kernel" with what the
// in-process double recorded for the same operations.
//
//   i2c_driver_tool ADAPTER OP...
//
// The adapter is opened first ("/dev/i2c-ADAPTER"). Operations, in order:
//   ene@ADDR | aura@ADDR   identify the chip at ADDR and make it the controller
//   FAMILY@ADDR            the same for a catalogue family ("MsiGpuV2", "GalaxV1", ...)
//   static=RRGGBB          set_static_color
//   off                    turn_off
//   effect=KEY[,colors=RRGGBB+RRGGBB][,speed=N][,brightness=N][,direction=left|right]
//   snapshot               prints "snapshot HEX" and keeps it
//   restore[=HEX]          restores HEX, or the snapshot kept last
//   cloexec                prints "cloexec N" for every descriptor of an I2C adapter
//                          with N = 1 when it is close-on-exec
// Each operation prints one line; the first error prints "error: {message}" and
// ends the tool with status 1.
#include "node/led_effect.hpp"
#include "rgb/controller.hpp"
#include "rgb/controllers/aura_direct.hpp"
#include "rgb/controllers/colorful.hpp"
#include "rgb/controllers/ene.hpp"
#include "rgb/controllers/evga.hpp"
#include "rgb/controllers/galax.hpp"
#include "rgb/controllers/gigabyte_fusion.hpp"
#include "rgb/controllers/msi.hpp"
#include "rgb/controllers/pny.hpp"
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

// Prints to standard output, so the error comes after the lines of the operations that succeeded.
// std::exit does not unwind main, so its bus and controller are not destroyed on this path. Being
// noreturn lets build_family end in a call to it without returning a value.
[[noreturn]] void fail(const std::string& message) {
  std::cout << "error: " << message << std::endl;
  std::exit(1);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  // Room for two digits and the terminating zero snprintf adds.
  char b[3];
  for (auto v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

// Reads the digits in pairs, the reverse of hex(): "ff41" gives 0xff, 0x41. An odd last digit has
// no partner and is left out.
std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Keeps empty pieces and gives at least one, even for an empty text: "a,,b" gives "a", "" and "b".
// parse_effect relies on this when it takes parts[0] without a check.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    // For the last piece pos is npos, and npos - start still exceeds what remains, so substr runs
    // to the end of the text.
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// The first piece is the effect key and the rest are k=v fields in any order. Colours are joined
// by '+' because the comma already separates fields: "KEY,colors=FF0000+00FF00,speed=3" gives two
// colours and speed 3. A field left out keeps the default of LedEffectRequest. The key itself is
// not checked here; main passes the request to check_effect_colors with the controller's effects.
LedEffectRequest parse_effect(const std::string& spec) {
  const auto parts = split(spec, ',');
  LedEffectRequest req;
  req.effect = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    // Without an '=' eq is npos, so the whole piece becomes k and v stays empty.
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
      // Only the exact text "left" gives Left; other texts give Right.
      req.direction = v == "left" ? LedDirection::Left : LedDirection::Right;
    } else {
      fail("unknown effect field " + k);
    }
  }
  return req;
}

void print_cloexec() {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error_code form keeps a link that cannot be read from throwing; such an entry is
    // skipped.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || target.rfind("/memfd:i2c-", 0) != 0) continue;
    // The entry's file name is the descriptor number in decimal.
    const int fd = std::stoi(e.path().filename().string());
    const int flags = fcntl(fd, F_GETFD);
    std::cout << "cloexec " << ((flags & FD_CLOEXEC) ? 1 : 0) << std::endl;
  }
}

// Identifies the chip of a catalogue family at `address` and builds its controller.
std::unique_ptr<RgbController> build_family(const std::string& family, I2cBusHandle& bus, std::uint8_t address) {
  // Ends the tool when identification fails, so the code after a check runs only for an accepted
  // chip. In each branch the check must come before std::move(bus), because it still talks through
  // *bus. The bus is main's own handle by reference, and moving it is what makes main refuse a
  // second identification.
  const auto check = [](RgbResult<void> r) {
    if (!r) fail(r.error().message());
  };
  if (family == "MsiGpu" || family == "MsiGpuV2") {
    check(identify_msi(*bus, address));
    return std::make_unique<MsiController>(std::move(bus), address, family == "MsiGpuV2");
  }
  if (family == "GigabyteFusionGpu") {
    check(identify_fusion_v1(*bus, address));
    return std::make_unique<FusionV1Controller>(std::move(bus), address);
  }
  if (family == "GigabyteFusion2Gpu") {
    check(identify_fusion2(*bus, address));
    return std::make_unique<Fusion2Controller>(std::move(bus), address);
  }
  if (family == "GigabyteFusion2Blackwell") {
    check(identify_fusion2_blackwell(*bus, address));
    return std::make_unique<Fusion2BlackwellController>(std::move(bus), address);
  }
  // One identification serves both names, so the name on the command line, not the chip's answer,
  // picks the controller class.
  if (family == "EvgaGpuV1" || family == "EvgaGpuV2") {
    check(identify_evga_register(*bus, address));
    if (family == "EvgaGpuV1") return std::make_unique<EvgaPascalController>(std::move(bus), address);
    return std::make_unique<EvgaTuringController>(std::move(bus), address);
  }
  if (family == "EvgaGpuV3") {
    check(identify_evga_ampere(*bus, address));
    return std::make_unique<EvgaAmpereController>(std::move(bus), address);
  }
  if (family == "EvgaGp102") {
    check(identify_evga_gp102(*bus, address));
    // The address serves only the identification here; this controller is built from the bus
    // alone.
    return std::make_unique<EvgaGp102Controller>(std::move(bus));
  }
  // The three names share one identification, so again the given name decides which class is
  // built.
  if (family == "PnyGpu" || family == "PnyLovelace" || family == "PnyArgbEpicX") {
    check(identify_pny(*bus, address));
    if (family == "PnyGpu") return std::make_unique<PnyTuringAdaController>(std::move(bus), address);
    if (family == "PnyLovelace") return std::make_unique<PnyLovelaceController>(std::move(bus), address);
    return std::make_unique<PnyEpicXController>(std::move(bus), address, true);
  }
  if (family == "GalaxV1" || family == "GalaxV2") {
    // Here each generation has its own identification, while one controller class serves both and
    // is told which it drives.
    const bool v1 = family == "GalaxV1";
    check(v1 ? identify_galax_v1(*bus, address) : identify_galax_v2(*bus, address));
    return std::make_unique<GalaxController>(std::move(bus), address,
                                             v1 ? GalaxController::Generation::V1 : GalaxController::Generation::V2);
  }
  if (family == "Colorful") {
    check(identify_colorful(*bus, address));
    return std::make_unique<ColorfulController>(std::move(bus), address);
  }
  fail("unknown family " + family);
}

}  // namespace

// Runs the operations from left to right over three pieces of state: the bus, the controller and
// the last snapshot. The bus belongs to main until an identification moves it into the controller,
// so one run can drive only one chip.
int main(int argc, char** argv) {
  if (argc < 2) fail("usage: i2c_driver_tool ADAPTER OP...");
  auto opened = open_i2c_bus(static_cast<std::uint32_t>(std::stoul(argv[1])));
  if (!opened) fail(opened.error().message());
  I2cBusHandle bus = std::move(opened).value();
  std::unique_ptr<RgbController> controller;
  std::vector<std::uint8_t> kept;

  // Guards operations that need a controller: one placed before any identification ends the tool
  // instead of dereferencing a null pointer.
  const auto need = [&]() -> RgbController& {
    if (!controller) fail("no controller identified");
    return *controller;
  };

  for (int i = 2; i < argc; ++i) {
    const std::string op = argv[i];
    const auto eq = op.find('=');
    const std::string name = op.substr(0, eq);
    const std::string arg = eq == std::string::npos ? "" : op.substr(eq + 1);
    // These two prefixes must be tested before the general '@' branch, which would pass them to
    // build_family and end in "unknown family".
    if (op.rfind("ene@", 0) == 0 || op.rfind("aura@", 0) == 0) {
      const bool ene = op[0] == 'e';
      // Base 0 lets the prefix choose the notation: "0x67" and "103" are the same address, while a
      // leading zero means octal.
      const auto address = static_cast<std::uint8_t>(std::stoul(op.substr(op.find('@') + 1), nullptr, 0));
      if (!bus) fail("the bus already belongs to a controller");
      if (ene) {
        auto layout = identify_ene(*bus, address);
        if (!layout) fail(layout.error().message());
        std::cout << "ene zones=" << layout->zones << " name=" << layout->name << std::endl;
        // The layout found by the identification goes into the controller, so the two steps cannot
        // be swapped.
        controller = std::make_unique<EneController>(std::move(bus), address, *layout);
      } else {
        if (auto r = identify_aura_direct(*bus, address); !r) fail(r.error().message());
        std::cout << "aura" << std::endl;
        controller = std::make_unique<AuraDirectController>(std::move(bus), address);
      }
    } else if (const auto at = op.find('@'); at != std::string::npos) {
      const std::string family = op.substr(0, at);
      const auto address = static_cast<std::uint8_t>(std::stoul(op.substr(at + 1), nullptr, 0));
      if (!bus) fail("the bus already belongs to a controller");
      controller = build_family(family, bus, address);
      std::cout << family << std::endl;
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
      // The request is checked against the effects of the controller in use, and what gets applied
      // is the checked result, not the parsed one.
      auto checked = check_effect_colors(parse_effect(arg), need().effects());
      if (!checked) fail(checked.error().message());
      if (auto r = need().apply_effect(*checked); !r) fail(r.error().message());
      std::cout << "ok" << std::endl;
    } else if (name == "snapshot") {
      auto s = need().snapshot();
      if (!s) fail(s.error().message());
      // A later snapshot replaces this one. Until the first, kept is empty, and a bare restore
      // passes that empty vector on.
      kept = *s;
      std::cout << "snapshot " << hex(kept) << std::endl;
    } else if (name == "restore") {
      // The presence of '=' decides, not the length of arg: "restore" uses the kept bytes,
      // "restore=" passes none.
      const auto bytes = eq == std::string::npos ? kept : unhex(arg);
      if (auto r = need().restore(bytes); !r) fail(r.error().message());
      std::cout << "ok" << std::endl;
    } else if (name == "cloexec") {
      // Needs no controller, so it can run before or after an identification.
      print_cloexec();
    } else {
      fail("unknown operation " + op);
    }
  }
  return 0;
}
