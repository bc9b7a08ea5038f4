// Which worker node a gateway client is: the worker id its client certificate
// names in a "gpuz://worker/{id}?..." URI.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gpuz::gateway {

// The worker id of a DER client certificate: the subjectAltName extension (exactly
// one) is walked for URIs beginning "gpuz://worker/" with a "?"; the text between
// is percent-decoded and must be UTF-8, not empty and free of "/" and "\". Every
// such URI must name the same id. Nothing when the certificate names none, names
// a bad one or names two.
std::optional<std::string> peer_node_id_from_certificate(std::string_view der);

}  // namespace gpuz::gateway
