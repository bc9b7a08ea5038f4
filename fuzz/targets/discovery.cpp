// LAN discovery datagrams (announcements and relay queries, from anyone on the
// LAN) and the relay settings the controller sends.
#include "discovery.hpp"
#include "modules/discovery_relay/core.hpp"

#include "base/json_record.hpp"

#include "../fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);
  (void)gpuz::parse_discovery_announce(text, "default");
  (void)gpuz::modules::discovery_relay::parse_relay_query(text, "default");
  if (auto payload = gpuz::json::parse_keeping_repeats(text)) {
    if (auto settings = gpuz::modules::discovery_relay::read_lan_discovery_config(*payload)) {
      (void)gpuz::modules::discovery_relay::validate_lan_discovery_config(*settings);
    }
  }
  return 0;
}
