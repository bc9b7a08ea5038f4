// LAN discovery datagrams (announcements and relay queries, from anyone on the
// LAN) and the relay settings the controller sends. What is accepted encodes and
// reads back as itself: an announcement as the relay sends one, a query as a
// worker sends one, the settings as the controller sends them; and settings that
// pass their checks make a relay whose announcement a worker of that cluster takes.
// Settings read hold what the payload says in every field.
#include "discovery.hpp"
#include "modules/discovery_relay/core.hpp"

#include "base/json_record.hpp"

#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <optional>
#include <string>

namespace {

namespace relay = gpuz::modules::discovery_relay;
using relay::Json;

// The settings as the controller writes them, read straight from their fields.
Json settings_value(const relay::LanDiscoveryConfig& c) {
  Json j = Json::object();
  j["enabled"] = c.enabled;
  j["cluster"] = c.cluster;
  j["host"] = c.host;
  j["hostDetected"] = c.host_detected;
  j["mtlsPort"] = c.mtls_port;
  j["spkiPin"] = c.spki_pin;
  j["enrollmentMode"] = c.enrollment_mode;
  j["enrollmentExpiresAt"] = c.enrollment_expires_at ? Json(*c.enrollment_expires_at) : Json(nullptr);
  j["directedAuthorities"] = c.directed_authorities;
  j["discoveryPort"] = c.discovery_port;
  return j;
}

// The relay settings that would announce `c`.
relay::LanDiscoveryConfig announcing(const gpuz::DiscoveredController& c, std::string_view cluster) {
  relay::LanDiscoveryConfig s;
  s.enabled = true;
  s.cluster = std::string(cluster);
  s.host = c.host;
  s.mtls_port = c.mtls_port;
  s.spki_pin = c.spki_pin;
  s.enrollment_mode = std::string(gpuz::enrollment_mode_text(c.enrollment_mode));
  s.enrollment_expires_at = c.enrollment_expires_at;
  return s;
}

// The name less its last character (a whole UTF-8 sequence).
std::string cut_short(std::string name) {
  while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xc0) == 0x80) name.pop_back();
  if (!name.empty()) name.pop_back();
  return name;
}

// Clusters a worker of "default" must tell from its own.
constexpr std::string_view kNeighbourClusters[] = {"default-b", "defaul", "Default", "default ", "xdefault"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);
  constexpr std::string_view kCluster = "default";

  if (auto found = gpuz::parse_discovery_announce(text, kCluster)) {
    GPUZ_FUZZ_CHECK(!found->host.empty() && !found->spki_pin.empty() && found->mtls_port != 0);
    // Taken only as an announcement of this very cluster, in the protocol spoken.
    auto input = gpuz::fuzz::input_tree(text);
    GPUZ_FUZZ_CHECK(input.has_value() && input->is_object());
    GPUZ_FUZZ_CHECK(input->value("cluster", Json()) == Json(std::string(kCluster)));
    GPUZ_FUZZ_CHECK(input->value("kind", Json()) == Json(std::string(gpuz::kDiscoveryAnnounceKind)));
    GPUZ_FUZZ_CHECK(input->value("v", Json()) == Json(gpuz::kDiscoveryProtocolVersion));
    const std::string again = relay::encode_relay_announce(announcing(*found, kCluster), found->host, Json(nullptr));
    GPUZ_FUZZ_CHECK(gpuz::parse_discovery_announce(again, kCluster) == found);
    // An announcement is for one cluster only: not for one whose name begins,
    // ends or differs in case like it.
    GPUZ_FUZZ_CHECK(!gpuz::parse_discovery_announce(again, "another-cluster"));
    for (const std::string_view other : kNeighbourClusters) {
      GPUZ_FUZZ_CHECK(!gpuz::parse_discovery_announce(again, other));
      const std::string theirs = relay::encode_relay_announce(announcing(*found, other), found->host, Json(nullptr));
      GPUZ_FUZZ_CHECK(!gpuz::parse_discovery_announce(theirs, kCluster));
      GPUZ_FUZZ_CHECK(gpuz::parse_discovery_announce(theirs, other) == found);
    }
  }
  // Whatever cluster an announcement names, a worker of a cluster whose name is
  // that one cut short or carried on ignores it.
  if (auto input = gpuz::fuzz::input_tree(text); input && input->is_object()) {
    if (const auto c = input->find("cluster"); c != input->end() && c->is_string()) {
      const std::string named = c->get<std::string>();
      if (!named.empty()) GPUZ_FUZZ_CHECK(!gpuz::parse_discovery_announce(text, cut_short(named)));
      GPUZ_FUZZ_CHECK(!gpuz::parse_discovery_announce(text, named + "-b"));
      GPUZ_FUZZ_CHECK(!relay::parse_relay_query(text, named + "-b"));
      if (!named.empty()) GPUZ_FUZZ_CHECK(!relay::parse_relay_query(text, cut_short(named)));
    }
  }

  if (auto query = relay::parse_relay_query(text, kCluster)) {
    // A query the relay answers asks for its cluster, in the protocol it speaks.
    auto input = gpuz::fuzz::input_tree(text);
    GPUZ_FUZZ_CHECK(input.has_value() && input->is_object());
    GPUZ_FUZZ_CHECK(input->value("cluster", Json()) == Json(std::string(kCluster)));
    GPUZ_FUZZ_CHECK(input->value("kind", Json()) == Json(std::string(gpuz::kDiscoveryQueryKind)));
    GPUZ_FUZZ_CHECK(input->value("v", Json()) == Json(gpuz::kDiscoveryProtocolVersion));
    std::optional<std::string_view> directed;
    if (query->directed_to) directed = *query->directed_to;
    auto again = gpuz::encode_discovery_query(kCluster, directed);
    GPUZ_FUZZ_CHECK(again.has_value());
    auto read = relay::parse_relay_query(*again, kCluster);
    GPUZ_FUZZ_CHECK(read.has_value() && read->directed_to == query->directed_to);
    // The same query is ignored by the relay of any other cluster, and a worker's
    // query for another cluster by this one.
    GPUZ_FUZZ_CHECK(!relay::parse_relay_query(text, "another-cluster"));
    GPUZ_FUZZ_CHECK(!relay::parse_relay_query(*again, "another-cluster"));
    auto elsewhere = gpuz::encode_discovery_query("another-cluster", directed);
    GPUZ_FUZZ_CHECK(elsewhere && !relay::parse_relay_query(*elsewhere, kCluster));
  }

  if (auto payload = gpuz::json::parse_keeping_repeats(text)) {
    if (auto settings = relay::read_lan_discovery_config(*payload)) {
      auto input = gpuz::fuzz::input_tree(text);
      GPUZ_FUZZ_CHECK(input.has_value());
      static const auto shape = gpuz::fuzz::record_shape(
          {"enabled", "cluster", "host", "hostDetected", "mtlsPort", "spkiPin", "enrollmentMode",
           gpuz::fuzz::defaulted_member("enrollmentExpiresAt", nullptr), "directedAuthorities", "discoveryPort"});
      gpuz::fuzz::check_read(*input, settings_value(*settings), shape);
      gpuz::fuzz::check_required_refused(*input, shape, [](std::string_view t) {
        auto v = gpuz::json::parse_keeping_repeats(t);
        return v && relay::read_lan_discovery_config(*v);
      });
      auto written = gpuz::json::dump_compact(settings_value(*settings));
      GPUZ_FUZZ_CHECK(written.ok());
      auto reparsed = gpuz::json::parse_keeping_repeats(*written);
      GPUZ_FUZZ_CHECK(reparsed.ok());
      auto again = relay::read_lan_discovery_config(*reparsed);
      GPUZ_FUZZ_CHECK(again.ok() && *again == *settings);
      const auto invalid = relay::validate_lan_discovery_config(*settings);
      GPUZ_FUZZ_CHECK(relay::validate_lan_discovery_config(*again) == invalid);
      if (!invalid && settings->enabled) {
        // The relay answers a worker's query for its cluster, and the worker takes
        // the answer as the settings describe the controller.
        auto query = gpuz::encode_discovery_query(settings->cluster, std::nullopt);
        GPUZ_FUZZ_CHECK(query && relay::parse_relay_query(*query, settings->cluster));
        // and ignores one for any other cluster, one whose name begins like its own too.
        auto other = gpuz::encode_discovery_query(settings->cluster + "-other", std::nullopt);
        GPUZ_FUZZ_CHECK(other && !relay::parse_relay_query(*other, settings->cluster));
        if (!settings->cluster.empty()) {
          const std::string shorter = cut_short(settings->cluster);
          auto cut = gpuz::encode_discovery_query(shorter, std::nullopt);
          GPUZ_FUZZ_CHECK(cut && !relay::parse_relay_query(*cut, settings->cluster));
        }
        const std::string answer = relay::encode_relay_announce(*settings, settings->host, Json(nullptr));
        auto found = gpuz::parse_discovery_announce(answer, settings->cluster);
        GPUZ_FUZZ_CHECK(found.has_value());
        GPUZ_FUZZ_CHECK(found->host == settings->host && found->mtls_port == settings->mtls_port &&
                        found->spki_pin == settings->spki_pin &&
                        gpuz::enrollment_mode_text(found->enrollment_mode) == settings->enrollment_mode &&
                        found->enrollment_expires_at == settings->enrollment_expires_at);
      }
    }
  }
  return 0;
}
