/*
 * Simulates I2C adapters and the chips on them. World::from_json builds adapters, devices and
 * planned faults from a JSON state; World::transfer then passes each message to the device at its
 * address and records the outcome. The ENE and Aura devices keep a selection between messages: a
 * write chooses what the next read answers, and that read uses the selection up. Bus errors come
 * back as errno numbers, while a bad state throws. The World methods that touch its maps or record
 * take one non-recursive mutex, so none may call another while holding it.
 */
#include "i2c_world.hpp"

#include "family_devices.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>

namespace gpuz::fake_i2c {

using json = nlohmann::json;

namespace {

constexpr std::uint16_t kEneNameRegister = 0x1000;
constexpr std::uint16_t kEneConfigRegister = 0x1C00;

// Searched in both directions, by errno_from_name and errno_name. A state can name only the errors
// listed here.
const std::pair<const char*, int> kErrnoNames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},         {"EIO", EIO},         {"ENXIO", ENXIO},
    {"EAGAIN", EAGAIN}, {"EACCES", EACCES},         {"EBUSY", EBUSY},     {"ENODEV", ENODEV},
    {"EINVAL", EINVAL}, {"ETIMEDOUT", ETIMEDOUT},   {"EREMOTEIO", EREMOTEIO},
};

[[noreturn]] void bad_state(const std::string& what) { throw std::runtime_error("fake i2c state: " + what); }

// Takes an unsigned JSON integer or a text: 31, "31" and "0x1F" all give 31. JSON object keys are
// always texts, so register and address keys take the text path. Negative integers and fractions
// are refused.
unsigned long number(const json& v, const std::string& what) {
  if (v.is_number_unsigned()) return v.get<unsigned long>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    try {
      std::size_t used = 0;
      const bool hex = s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0;
      const unsigned long n = std::stoul(hex ? s.substr(2) : s, &used, hex ? 16 : 10);
      // stoul stops at the first character it cannot use, so "12x" would pass as 12 without this
      // length check. A mismatch and a thrown error both end in bad_state below.
      if (used == (hex ? s.size() - 2 : s.size())) return n;
    } catch (const std::exception&) {
    }
  }
  bad_state(what + " is not a number: " + v.dump());
}

std::vector<std::uint8_t> hex_field(const json& v, const std::string& what) {
  if (!v.is_string()) bad_state(what + " must be a hex text");
  try {
    return from_hex(v.get<std::string>());
  } catch (const std::exception&) {
    bad_state(what + " is not hex: " + v.dump());
  }
}

std::unique_ptr<Device> device_from_json(const json& d) {
  const std::string family = d.value("family", "");
  if (family == "EneGpu") {
    auto ene = std::make_unique<EneGpuDevice>();
    // The raw bytes win when a state gives both forms of the name.
    if (d.contains("chip_name_hex")) {
      ene->set_name(hex_field(d["chip_name_hex"], "chip_name_hex"));
    } else if (d.contains("chip_name")) {
      const std::string name = d["chip_name"].get<std::string>();
      ene->set_name(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    }
    if (d.contains("config")) ene->set_config(hex_field(d["config"], "config"));
    if (d.contains("ident")) {
      const auto ident = hex_field(d["ident"], "ident");
      // The copy below writes into a fixed array of 16 bytes, so the length has to match exactly.
      if (ident.size() != 16) bad_state("ident must be 16 bytes");
      std::copy(ident.begin(), ident.end(), ene->ident.begin());
    }
    // Applied after the name and configuration, so a single register can override a byte of
    // either: "0x1000" replaces the first name byte. set_reg also skips the range limit that
    // on_write enforces.
    const json registers = d.value("registers", json::object());
    for (const auto& [reg, value] : registers.items()) {
      ene->set_reg(static_cast<std::uint16_t>(number(reg, "register")),
                   static_cast<std::uint8_t>(number(value, "register value")));
    }
    return ene;
  }
  if (family == "AuraGpuDirect") {
    auto aura = std::make_unique<AuraGpuDirectDevice>();
    const json registers = d.value("registers", json::object());
    for (const auto& [reg, value] : registers.items()) {
      aura->set_reg(static_cast<std::uint8_t>(number(reg, "register")),
                    static_cast<std::uint8_t>(number(value, "register value")));
    }
    return aura;
  }
  if (family == "answer") return std::make_unique<AnswerDevice>();
  // Names not handled above go to the catalogue families; nullptr means unknown there too and
  // falls through to the error.
  if (auto other = make_family_device(family)) {
    configure_family_device(*other, d);
    return other;
  }
  bad_state("unknown device family " + json(family).dump());
}

int errno_field(const json& v, const std::string& what) {
  if (!v.is_string()) bad_state(what + " must be an errno name");
  const auto e = errno_from_name(v.get<std::string>());
  if (!e) bad_state(what + " names no known errno: " + v.dump());
  return *e;
}

}  // namespace

std::optional<int> errno_from_name(const std::string& name) {
  for (const auto& [n, e] : kErrnoNames) {
    if (name == n) return e;
  }
  return std::nullopt;
}

std::string errno_name(int err) {
  for (const auto& [n, e] : kErrnoNames) {
    if (err == e) return n;
  }
  // A number outside the table still gets a readable text, such as "E200", but errno_from_name
  // does not turn that back.
  return "E" + std::to_string(err);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0xF]);
  }
  return s;
}

// Drops spaces wherever they stand, so "ff 41" equals "ff41". Throws std::invalid_argument for an
// odd number of digits.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::string h;
  for (char c : hex) {
    if (c != ' ') h.push_back(c);
  }
  if (h.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    std::size_t used = 0;
    const unsigned long b = std::stoul(h.substr(i, 2), &used, 16);
    // Catches a pair with one good digit, such as "1g", which stoul would read as 1.
    if (used != 2) throw std::invalid_argument("bad hex digit");
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

// ---- ENE ----

EneGpuDevice::EneGpuDevice() : regs_(0x10000, 0) {
  for (std::uint8_t i = 0; i < ident.size(); ++i) ident[i] = i;
}

void EneGpuDevice::set_name(std::span<const std::uint8_t> name) {
  // Fills all 16 bytes: a shorter name is padded with zeros, so nothing of an earlier one remains,
  // and a longer one is cut.
  for (std::size_t i = 0; i < 16; ++i) regs_[kEneNameRegister + i] = i < name.size() ? name[i] : 0;
}

void EneGpuDevice::set_config(std::span<const std::uint8_t> config) {
  for (std::size_t i = 0; i < 64; ++i) regs_[kEneConfigRegister + i] = i < config.size() ? config[i] : 0;
}

// Recognises a command by its first byte and exact length; what fits no form gets ENXIO and
// changes nothing.
int EneGpuDevice::on_write(std::span<const std::uint8_t> b) {
  const auto writable = [](unsigned r) { return r >= 0x8000 && r <= 0x81FF; };
  if (b.size() == 3 && b[0] == 0x00) {
    // High byte first: [00 80 21] selects 0x8021. Moving the pointer also drops an armed read, so
    // the read command has to follow the select.
    pointer_ = static_cast<std::uint16_t>(b[1] << 8 | b[2]);
    pending_ = Pending::None;
    return 0;
  }
  if (b.size() == 2 && b[0] == 0x01) {
    if (!writable(pointer_)) return ENXIO;
    // The pointer does not advance, so a second [01 v] overwrites the same register.
    regs_[pointer_] = b[1];
    return 0;
  }
  if (b.size() >= 2 && b[0] == 0x03 && b[1] == b.size() - 2) {
    // Checks the first and last register before copying, so a block is written whole or not at
    // all. With the pointer at 0x81FE, two bytes end at 0x81FF and pass, three would end at 0x8200
    // and are refused.
    if (!writable(pointer_) || !writable(pointer_ + b[1] - 1u)) return ENXIO;
    std::copy(b.begin() + 2, b.end(), regs_.begin() + pointer_);
    return 0;
  }
  if (b.size() == 1 && b[0] == 0x81) {
    pending_ = Pending::Register;
    return 0;
  }
  if (b.size() == 1 && b[0] >= 0xA0 && b[0] <= 0xAF) {
    pending_ = Pending::Ident;
    ident_index_ = b[0] - 0xA0;
    return 0;
  }
  return ENXIO;
}

int EneGpuDevice::on_read(std::span<std::uint8_t> out) {
  if (pending_ == Pending::Register) {
    // Longer reads continue through the following registers and wrap from 0xFFFF to 0x0000;
    // pointer_ itself stays put.
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = regs_[(pointer_ + k) & 0xFFFF];
  } else if (pending_ == Pending::Ident) {
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = ident[(ident_index_ + k) % ident.size()];
  } else {
    return ENXIO;
  }
  // One command allows one read; another read without a new command gets ENXIO.
  pending_ = Pending::None;
  return 0;
}

// ---- Aura direct ----

AuraGpuDirectDevice::AuraGpuDirectDevice() {
  regs_[0x20] = 0x15;
  regs_[0x21] = 0x89;
}

int AuraGpuDirectDevice::on_write(std::span<const std::uint8_t> b) {
  const auto colour_or_mode = [](std::uint8_t r) { return r >= 0x04 && r <= 0x07; };
  if (b.size() == 2 && colour_or_mode(b[0])) {
    regs_[b[0]] = b[1];
    // A register write cancels a selection made earlier, unlike the ENE data writes, which leave
    // theirs armed.
    pending_.reset();
    return 0;
  }
  // 0x20 and 0x21 can be selected but not written, so a driver cannot alter the identification
  // pair.
  if (b.size() == 1 && (colour_or_mode(b[0]) || b[0] == 0x20 || b[0] == 0x21)) {
    pending_ = b[0];
    return 0;
  }
  return ENXIO;
}

int AuraGpuDirectDevice::on_read(std::span<std::uint8_t> out) {
  if (!pending_) return ENXIO;
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = regs_[(*pending_ + k) & 0xFF];
  pending_.reset();
  return 0;
}

int AnswerDevice::on_read(std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  return 0;
}

// ---- World ----

std::unique_ptr<World> World::from_json(const json& state) {
  auto w = std::make_unique<World>();
  if (!state.is_object()) bad_state("not a JSON object");
  // Each value() is a copy: the loops below must not iterate a temporary.
  const json adapters = state.value("adapters", json::object());
  for (const auto& [bus_key, a] : adapters.items()) {
    const auto bus = static_cast<std::uint32_t>(number(bus_key, "adapter"));
    // Map elements do not move when others are added, so this reference stays valid, as do those
    // handed out by add_adapter and adapter.
    Adapter& adapter = w->add_adapter(bus);
    if (a.contains("open_error")) adapter.open_errno = errno_field(a["open_error"], "open_error");
    const json devices = a.value("devices", json::object());
    for (const auto& [addr_key, d] : devices.items()) {
      const auto address = static_cast<std::uint16_t>(number(addr_key, "address"));
      if (address > 0x7F) bad_state("address " + addr_key + " is not 7-bit");
      adapter.devices[address] = device_from_json(d);
    }
    const json faults = a.value("faults", json::array());
    for (const auto& f : faults) {
      // at() throws when a key is absent, so a fault must give all three fields. Counting starts
      // at 1, so a transfer number of 0 never matches.
      adapter.faults.push_back(Fault{static_cast<std::uint16_t>(number(f.at("address"), "fault address")),
                                     static_cast<unsigned>(number(f.at("transfer"), "fault transfer")),
                                     errno_field(f.at("error"), "fault error")});
    }
  }
  return w;
}

// Creates the adapter if needed, otherwise gives the existing one. The lock covers only the
// lookup, not what the caller does with the reference.
Adapter& World::add_adapter(std::uint32_t n) {
  std::lock_guard lock(mu_);
  return adapters_[n];
}

Adapter* World::adapter(std::uint32_t n) {
  std::lock_guard lock(mu_);
  auto it = adapters_.find(n);
  return it == adapters_.end() ? nullptr : &it->second;
}

int World::open_errno(std::uint32_t bus) {
  std::lock_guard lock(mu_);
  auto it = adapters_.find(bus);
  // An unknown adapter is ENOENT when opened but ENODEV in transfer.
  if (it == adapters_.end()) return ENOENT;
  return it->second.open_errno;
}

int World::transfer(std::uint32_t bus, std::vector<Message>& messages) {
  std::lock_guard lock(mu_);
  int result = 0;
  auto it = adapters_.find(bus);
  if (it == adapters_.end()) {
    result = ENODEV;
  } else {
    Adapter& a = it->second;
    // A set, so a write and a read to one address in the same request count as one transfer for
    // the fault numbering.
    std::set<std::uint16_t> addressed;
    for (const auto& m : messages) addressed.insert(m.address);
    for (std::uint16_t addr : addressed) {
      const unsigned k = ++a.transfer_counts[addr];
      for (const auto& f : a.faults) {
        // The first matching fault decides the result, but the loops go on so that every addressed
        // device's count still advances.
        if (f.address == addr && f.transfer == k && result == 0) result = f.error;
      }
    }
    for (auto& m : messages) {
      // A planned fault stops the request before a device sees it. After a NACK midway, the
      // earlier writes stay in effect.
      if (result != 0) break;
      auto d = a.devices.find(m.address);
      if (d == a.devices.end()) {
        result = ENXIO;
      } else if (m.read) {
        result = d->second->on_read(m.bytes);
      } else {
        result = d->second->on_write(m.bytes);
      }
    }
  }
  // Recorded after the run, so read messages hold the answers. Failed requests are kept too,
  // including those to an unknown adapter.
  record_.push_back(Transfer{bus, messages, result});
  return result;
}

std::vector<Transfer> World::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

void World::clear_record() {
  std::lock_guard lock(mu_);
  // Leaves transfer_counts alone, so fault numbering continues across a clear.
  record_.clear();
}

json transfer_json(const Transfer& t) {
  json msgs = json::array();
  for (const auto& m : t.messages) msgs.push_back({{"addr", m.address}, {"read", m.read}, {"hex", to_hex(m.bytes)}});
  return {{"bus", t.bus}, {"msgs", msgs}, {"result", t.result == 0 ? std::string("ok") : errno_name(t.result)}};
}

std::string transfer_text(const Transfer& t) {
  std::string s;
  for (const auto& m : t.messages) {
    if (!s.empty()) s += ' ';
    // A select, a read command and a one-byte answer of 5 give "w008021 w81 r05".
    s += m.read ? 'r' : 'w';
    s += to_hex(m.bytes);
  }
  if (t.result != 0) s += " !" + errno_name(t.result);
  return s;
}

}  // namespace gpuz::fake_i2c
