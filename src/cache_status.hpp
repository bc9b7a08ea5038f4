// The latest model-cache status and its digest, published by the cache status
// reporter and read by the heartbeat.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace gpuz {

// Replaces the slot's status and digest together.
void publish_cache_status(nlohmann::ordered_json status, std::string digest);
// The digest of the latest publication; "" before the first one and when the slot's
// lock was poisoned.
std::string cache_status_digest();

}  // namespace gpuz
