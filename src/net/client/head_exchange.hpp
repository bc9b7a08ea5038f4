// One raw HTTP/1.1 exchange for reachability checks: connect to a host and port,
// send a request given byte for byte, and read until the end of the answer's head,
// all before one deadline. What the bytes mean is the caller's.
#pragma once

#include "base/result.hpp"
#include "base/sync.hpp"

#include <cstdint>
#include <string>
#include <system_error>

namespace gpuz::net {

struct HeadExchangeFailure {
  enum class Step { Resolve, Connect, Write, Read };
  Step step = Step::Resolve;
  bool deadline_passed = false;  // the deadline ended the exchange
  bool no_address = false;       // Resolve: the name had no address
  bool refused = false;          // the peer refused the connection
  bool system_timeout = false;   // the system gave up waiting (not our deadline)
  std::error_code ec;
  std::string text;  // the system's or resolver's text
};

struct HeadExchangeAnswer {
  std::string bytes;             // everything read
  bool head_too_large = false;   // more than `head_limit - 1` bytes without a complete head
};

// Resolves `host` (an address literal stands for itself), connects to each address
// in turn (the last error when none connects), writes `request`, then reads until
// the blank line that ends the head is in or the peer closes.
awaitable<Result<HeadExchangeAnswer, HeadExchangeFailure>> exchange_for_head(std::string host, std::uint16_t port,
                                                                           std::string request,
                                                                           Clock::time_point deadline,
                                                                           std::size_t head_limit);

}  // namespace gpuz::net
