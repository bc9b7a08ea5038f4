#include "modules/staging/pressure.hpp"

namespace gpuz::modules::staging {

json::Value update_inference_pressure(traffic::InferenceTrafficGate& gate, const fetch::InferencePressure& pressure) {
  std::uint64_t floor = 0;
  if (pressure.mode == "throttled" && pressure.floor_bytes_per_second.value_or(0) > 0) {
    floor = *pressure.floor_bytes_per_second;
  }
  // Stores the floor, wakes the paused transfers, stores the active flag and
  // marks the gate configured, and wakes them again when inference stopped.
  gate.set_pressure(pressure.active, floor);
  json::Value reply = json::Value::object();
  reply["active"] = pressure.active;
  reply["mode"] = floor > 0 ? "throttled" : "strict";
  reply["floorBytesPerSecond"] = floor > 0 ? json::Value(floor) : json::Value(nullptr);
  return reply;
}

}  // namespace gpuz::modules::staging
