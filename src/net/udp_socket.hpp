// UDP sockets of the discovery client and the discovery relay: opened close-on-exec
// (no engine or helper process inherits them), bound without any address-reuse
// option, so a port that another socket holds is refused rather than shared.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <system_error>

namespace gpuz::net {

using udp = asio::ip::udp;

// A socket of the endpoint's family bound to it; broadcast sends allowed when asked.
Result<udp::socket, std::error_code> open_bound_udp(const asio::any_io_executor& ex, const udp::endpoint& bind,
                                                    bool allow_broadcast = false);

// The local address this node uses to send to `peer`: a UDP socket bound to the
// unspecified address and connected to `peer` sends nothing, it only asks the
// routing table.
Result<asio::ip::address, std::error_code> local_address_towards(const asio::any_io_executor& ex,
                                                                 const udp::endpoint& peer);

}  // namespace gpuz::net
