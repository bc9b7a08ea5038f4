// The model-import commands' payloads as the controller sends them (probe, import,
// deletion, cancel), the probe reply it echoes back as the expected plan, and the
// checks of an import or a deletion against that plan.
#include "base/json_record.hpp"
#include "import/records.hpp"
#include "import/validate.hpp"

#include "../fuzz_input.hpp"

#include <cstdlib>

namespace mi = gpuz::model_import;
namespace json = gpuz::json;

namespace {

// What is written for a record reads back as the same record.
template <class T, class Read>
void round_trip(const T& record, Read read) {
  const json::Value written = mi::to_json(record);
  auto again = read(written);
  if (!again) std::abort();
  if (mi::to_json(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);
  auto doc = json::parse_document(text);
  if (!doc) return 0;
  const json::Value& v = doc->root();

  (void)mi::read_probe_payload(v);
  (void)mi::read_cancel_payload(v);
  if (auto p = mi::read_import_payload(v)) {
    (void)mi::validate_import_request(*p);
    round_trip(*p, [](const json::Value& w) { return mi::read_import_payload(w); });
  }
  if (auto p = mi::read_delete_payload(v)) {
    (void)mi::validate_delete_request(*p);
    round_trip(*p, [](const json::Value& w) { return mi::read_delete_payload(w); });
  }
  if (auto reply = mi::read_probe_response(doc->node())) {
    (void)mi::validate_expected_plan(*reply);
    round_trip(*reply, [](const json::Value& w) { return mi::read_probe_response(json::Node(w)); });
  }
  return 0;
}
