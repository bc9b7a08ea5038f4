// A look at every address a connection is about to be made to, after the name was
// resolved and before any connect: the one address list that is checked is the one
// that is connected to, so no second lookup can answer differently.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <optional>
#include <string>

namespace gpuz::net {

// A text refuses the address (and so the whole connection); nothing lets it pass.
using AddressCheck = std::function<std::optional<std::string>(const boost::asio::ip::address&)>;

}  // namespace gpuz::net
