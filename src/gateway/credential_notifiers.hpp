// Wake-ups for the listeners' credential reloads, raised after the controller
// handed new credentials over. Each keeps one raise while nobody waits.
#pragma once

#include "base/sync.hpp"

namespace gpuz {

// The data gateway rereads its certificate, data token and metrics scrape token.
Signal& gateway_credentials_notifier();
// The model-transfer listener rereads its token.
Signal& model_transfer_credentials_notifier();

}  // namespace gpuz
