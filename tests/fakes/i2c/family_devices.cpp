/*
 * Simulates lighting controllers on an I2C bus, one device object per family name. Families follow
 * one of two models: a register map, where a one-byte write selects a register for the next read,
 * or a packet sink, where a predicate judges whole writes and reads drain a canned reply.
 * make_family_device picks the model, its accepted registers or packets and its initial contents;
 * configure_family_device then overrides those contents from the JSON state, so it has to run
 * second. Writes that a model does not recognise yield ENXIO and change nothing.
 */
#include "family_devices.hpp"

#include <stdexcept>

namespace gpuz::fake_i2c {

namespace {

// Both ends are included. The counter is wider than a byte so that a last of 0xFF still ends the
// loop; a byte counter would wrap to 0 and never finish.
std::set<std::uint8_t> range(std::uint8_t first, std::uint8_t last) {
  std::set<std::uint8_t> s;
  for (unsigned r = first; r <= last; ++r) s.insert(static_cast<std::uint8_t>(r));
  return s;
}

// Set union: the left operand is taken by value, so neither argument changes, and registers
// present in both appear once.
std::set<std::uint8_t> operator+(std::set<std::uint8_t> a, const std::set<std::uint8_t>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Accepts an unsigned JSON number or a string, since JSON object keys can only be strings. "0x1F"
// gives 31 and "31" gives 31 too; a value of another type, or text without leading digits, throws.
unsigned long number(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<unsigned long>();
  const std::string s = v.get<std::string>();
  return s.rfind("0x", 0) == 0 ? std::stoul(s.substr(2), nullptr, 16) : std::stoul(s);
}

bool starts(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> prefix) {
  if (b.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (std::uint8_t p : prefix) {
    if (b[i++] != p) return false;
  }
  return true;
}

// Fusion 2: 8-byte mode and colour packets, and the identification packet.
bool fusion2_accepts(std::span<const std::uint8_t> b) {
  // The exact length is checked first, which also makes the look at b[0] valid for an empty write.
  if (b.size() != 8) return false;
  return b[0] == 0xAB || b[0] == 0x88 || b[0] == 0x40 || (b[0] >= 0xB0 && b[0] <= 0xC3);
}

bool blackwell_accepts(std::span<const std::uint8_t> b) {
  return b.size() == 64 && (b[0] == 0x10 || b[0] == 0x12 || b[0] == 0x16) && b[1] == 0x01;
}

// EVGA Ampere: unlock, pre-writes, frames of each mode with their lengths, commit, and
// the firmware read's single byte 0xB1.
bool ampere_accepts(std::span<const std::uint8_t> b) {
  if (b.size() == 1) return b[0] == 0xB1;
  // Once the six unlock bytes match, the length alone decides, so the same prefix with trailing
  // bytes is refused.
  if (starts(b, {0xB2, 0x04, 0xC6, 0xEB, 0xEA, 0x15})) return b.size() == 6;
  if (b.size() == 6 && (b[0] == 0xE5 || b[0] == 0xE6 || b[0] == 0xEB) && b[1] == 0x04) return true;
  if (b.size() == 11 && b[0] == 0xC0 && b[1] == 0x09 && b[10] == 0x01) return true;
  // Frame byte BD + 4k and the length of mode k's payload plus one.
  static constexpr std::pair<std::uint8_t, std::size_t> kFrames[] = {{0xC1, 6},  {0xC5, 11}, {0xC9, 5},  {0xCD, 32},
                                                                     {0xD1, 5},  {0xD5, 8},  {0xD9, 5},  {0xDD, 32}};
  // k runs from 1 to 8 here: 0xC5 is 0xBD + 4*2, so mode 2 takes 11 bytes, the frame byte
  // included.
  for (auto [first, len] : kFrames) {
    if (b[0] == first && b.size() == len) return true;
  }
  return false;
}

bool lovelace_accepts(std::span<const std::uint8_t> b) {
  return (b.size() == 1 && b[0] == 0x00) || (b.size() == 8 && b[0] == 0x02);
}

bool epic_x_accepts(std::span<const std::uint8_t> b) {
  if (b.size() == 1) return b[0] == 0x00;
  if (b.size() != 7 && b.size() != 8) return false;
  return b[0] == 0x04 || b[0] == 0x02 || b[0] == 0x0F;
}

bool fusion_v1_accepts(std::span<const std::uint8_t> b) { return b.size() == 1; }

// The handshake, and colour frames whose checksum adds up.
bool colorful_accepts(std::span<const std::uint8_t> b) {
  if (b.size() == 6) return starts(b, {0xAA, 0xEF, 0x81, 0x02, 0x1C, 0x02});
  if (b.size() != 11 || !starts(b, {0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF})) return false;
  std::uint16_t sum = 0;
  // Bytes 0 to 8 are summed, and the sum follows low byte first. With bytes 6 to 8 all zero the
  // sum is 686, or 0x2AE, so the frame must end in 0xAE 0x02.
  for (std::size_t i = 0; i < 9; ++i) sum = static_cast<std::uint16_t>(sum + b[i]);
  return b[9] == (sum & 0xFF) && b[10] == (sum >> 8);
}

}  // namespace

RegisterDevice::RegisterDevice(std::string family, std::set<std::uint8_t> writable, std::set<std::uint8_t> readable)
    : family_(std::move(family)), writable_(std::move(writable)), readable_(std::move(readable)) {}

// The length of a write gives its meaning: two bytes store a value, one byte selects a register to
// read. Storing drops an earlier selection, so a read after it needs a new one.
int RegisterDevice::on_write(std::span<const std::uint8_t> b) {
  if (b.size() == 2 && writable_.count(b[0])) {
    regs_[b[0]] = b[1];
    pending_.reset();
    return 0;
  }
  if (b.size() == 1 && readable_.count(b[0])) {
    pending_ = b[0];
    return 0;
  }
  // These registers are absent from this family's writable set, so they are accepted only in this
  // form, a register followed by three bytes, kept apart from regs_.
  if (family_ == "MsiGpuV2" && b.size() == 4 && b[0] >= 0x27 && b[0] <= 0x29) {
    colour4_[b[0]] = {b[1], b[2], b[3]};
    return 0;
  }
  return ENXIO;
}

int RegisterDevice::on_read(std::span<std::uint8_t> out) {
  if (!pending_) return ENXIO;
  // Successive bytes come from successive registers, wrapping after 0xFF: a selection of 0xFE and
  // a three-byte read give 0xFE, 0xFF and 0x00. Only the starting register was checked against
  // readable_.
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = regs_[(*pending_ + k) & 0xFF];
  // A selection serves one read; a second read without a new one gets ENXIO.
  pending_.reset();
  return 0;
}

PacketDevice::PacketDevice(std::string family, Accepts accepts, std::vector<std::uint8_t> reply_bytes)
    : reply(std::move(reply_bytes)), family_(std::move(family)), accepts_(accepts) {}

int PacketDevice::on_write(std::span<const std::uint8_t> b) {
  if (!accepts_(b)) return ENXIO;
  // The bytes are copied because the span only borrows the caller's buffer. Refused packets are
  // not recorded and leave the reply position alone.
  packets.emplace_back(b.begin(), b.end());
  cursor_ = 0;
  return 0;
}

int PacketDevice::on_read(std::span<std::uint8_t> out) {
  // The cursor survives between reads, so a reply can be fetched in pieces: two-byte reads of a
  // four-byte reply give its halves, then zeros until an accepted write rewinds it.
  for (std::size_t k = 0; k < out.size(); ++k, ++cursor_) out[k] = cursor_ < reply.size() ? reply[cursor_] : 0;
  return 0;
}

// An unknown family name gives a null pointer, which the caller has to check before use.
std::unique_ptr<Device> make_family_device(const std::string& f) {
  if (f == "MsiGpu") {
    const auto regs = range(0x30, 0x32) + range(0x27, 0x2C) + std::set<std::uint8_t>{0x22, 0x36, 0x38};
    // 0x26 can be written but not selected for reading, hence the two different sets.
    return std::make_unique<RegisterDevice>(f, regs + std::set<std::uint8_t>{0x26}, regs);
  }
  if (f == "MsiGpuV2") {
    return std::make_unique<RegisterDevice>(f, range(0x30, 0x32) + std::set<std::uint8_t>{0x2E, 0x22, 0x36, 0x38, 0x46},
                                            std::set<std::uint8_t>{0x22});
  }
  if (f == "EvgaGpuV1") {
    return std::make_unique<RegisterDevice>(f, range(0x09, 0x0C), range(0x09, 0x0C) + std::set<std::uint8_t>{0x00});
  }
  if (f == "EvgaGpuV2") {
    const auto state = range(0x60, 0x75) + std::set<std::uint8_t>{0x19};
    return std::make_unique<RegisterDevice>(f, state + std::set<std::uint8_t>{0x0E, 0x08},
                                            state + std::set<std::uint8_t>{0x00});
  }
  if (f == "EvgaGp102") {
    auto d = std::make_unique<RegisterDevice>(f, range(0x09, 0x0C) + std::set<std::uint8_t>{0x0E},
                                              std::set<std::uint8_t>{0x04});
    // 0x04 is readable but not writable, so bus writes cannot replace this preset value.
    d->set_reg(0x04, 0x91);
    return d;
  }
  if (f == "PnyGpu") {
    return std::make_unique<RegisterDevice>(f, range(0xE0, 0xE8) + range(0x6C, 0x6F) + std::set<std::uint8_t>{0x60},
                                            std::set<std::uint8_t>{0x00});
  }
  if (f == "GalaxV1") {
    auto d = std::make_unique<RegisterDevice>(f, range(0x02, 0x06), range(0x02, 0x06) + std::set<std::uint8_t>{0x00});
    d->set_reg(0x00, 0x30);
    return d;
  }
  if (f == "GalaxV2") {
    const auto regs = range(0x02, 0x04) + std::set<std::uint8_t>{0x21, 0x22, 0x27, 0x2D, 0x30};
    auto d = std::make_unique<RegisterDevice>(f, regs, regs + std::set<std::uint8_t>{0x00});
    d->set_reg(0x00, 0x80);
    return d;
  }
  if (f == "GigabyteFusionGpu") return std::make_unique<PacketDevice>(f, fusion_v1_accepts, std::vector<std::uint8_t>{0xAB, 0x10});
  if (f == "GigabyteFusion2Gpu") {
    return std::make_unique<PacketDevice>(f, fusion2_accepts, std::vector<std::uint8_t>{0xAB, 0x00, 0x00, 0x00});
  }
  if (f == "GigabyteFusion2Blackwell") {
    return std::make_unique<PacketDevice>(f, blackwell_accepts, std::vector<std::uint8_t>{0x01, 0x01, 0x01, 0x00});
  }
  if (f == "EvgaGpuV3") {
    return std::make_unique<PacketDevice>(f, ampere_accepts, std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0x03, 0x04, 0x05});
  }
  if (f == "PnyLovelace") return std::make_unique<PacketDevice>(f, lovelace_accepts, std::vector<std::uint8_t>{0x00});
  if (f == "PnyArgbEpicX") return std::make_unique<PacketDevice>(f, epic_x_accepts, std::vector<std::uint8_t>{0x00});
  if (f == "Colorful") {
    return std::make_unique<PacketDevice>(f, colorful_accepts, std::vector<std::uint8_t>{0xAA, 0xEF, 0x81, 0x00});
  }
  return nullptr;
}

void configure_family_device(Device& device, const nlohmann::json& state) {
  if (auto* r = dynamic_cast<RegisterDevice*>(&device)) {
    const nlohmann::json registers = state.value("registers", nlohmann::json::object());
    // Listed registers replace the presets one by one and the others keep their values. Keys and
    // values are cut to their low eight bits.
    for (const auto& [reg, value] : registers.items()) {
      r->set_reg(static_cast<std::uint8_t>(number(reg)), static_cast<std::uint8_t>(number(value)));
    }
  }
  // The reply is replaced whole, and only when the key exists; otherwise the family's default
  // stays. A "reply" given for a register device is ignored.
  if (auto* p = dynamic_cast<PacketDevice*>(&device); p && state.contains("reply")) {
    p->reply = from_hex(state["reply"].get<std::string>());
  }
}

}  // namespace gpuz::fake_i2c
