// The model-import commands' payloads as the controller sends them (probe, import,
// deletion, cancel), the probe reply it echoes back as the expected plan, and the
// checks of an import or a deletion against that plan.
#include "base/json_record.hpp"
#include "import/records.hpp"
#include "import/validate.hpp"

#include "../fuzz_input.hpp"

#include <cstdlib>

namespace json = gpuz::json;

namespace {

// What is written for a record reads back as the same record.
template <class T, class Read>
void round_trip(const T& record, Read read) {
  const json::Value written = gpuz::import::to_json(record);
  auto again = read(written);
  if (!again) std::abort();
  if (gpuz::import::to_json(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);
  auto doc = json::parse_document(text);
  if (!doc) return 0;
  const json::Value& v = doc->root();

  (void)gpuz::import::read_probe_payload(v);
  (void)gpuz::import::read_cancel_payload(v);
  if (auto p = gpuz::import::read_import_payload(v)) {
    (void)gpuz::import::validate_import_request(*p);
    round_trip(*p, [](const json::Value& w) { return gpuz::import::read_import_payload(w); });
  }
  if (auto p = gpuz::import::read_delete_payload(v)) {
    (void)gpuz::import::validate_delete_request(*p);
    round_trip(*p, [](const json::Value& w) { return gpuz::import::read_delete_payload(w); });
  }
  if (auto reply = gpuz::import::read_probe_response(doc->node())) {
    (void)gpuz::import::validate_expected_plan(*reply);
    round_trip(*reply, [](const json::Value& w) { return gpuz::import::read_probe_response(json::Node(w)); });
  }
  return 0;
}
