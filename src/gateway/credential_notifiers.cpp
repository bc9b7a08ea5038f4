/*
 * Hands out two process-wide signals, created on first use and never destroyed.
 */
#include "gateway/credential_notifiers.hpp"

namespace gpuz {

Signal& gateway_credentials_notifier() {
  static auto* s = new Signal();
  return *s;
}

Signal& model_transfer_credentials_notifier() {
  static auto* s = new Signal();
  return *s;
}

}  // namespace gpuz
