/*
 * Creates the two reply tables on first use and never destroys them, so late users at exit stay
 * valid.
 */
#include "module/pending_requests.hpp"

namespace gpuz {

PendingReplies<EvictionAdvice>& eviction_advice_table() {
  static auto* t = new PendingReplies<EvictionAdvice>();
  return *t;
}

PendingReplies<GrantRefreshReply>& grant_refresh_table() {
  static auto* t = new PendingReplies<GrantRefreshReply>();
  return *t;
}

}  // namespace gpuz
