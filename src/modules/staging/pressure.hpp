// "cmd:update_inference_pressure": how the controller tells the node that inference
// is under way and whether bulk transfers must pause or may keep a floor rate.
#pragma once

#include "base/json_record.hpp"
#include "fetch/payloads.hpp"
#include "traffic/gate.hpp"

namespace gpuz::modules::staging {

// Sets the gate and answers {"active", "mode", "floorBytesPerSecond"}. A floor
// applies only in mode "throttled" with a floor above 0; every other setting pauses
// transfers while inference runs and is answered as "strict" with a null floor.
json::Value update_inference_pressure(traffic::InferenceTrafficGate& gate, const fetch::InferencePressure& pressure);

}  // namespace gpuz::modules::staging
