// The data gateway's router: which handler answers a request. "/v2/..." goes to
// the LAN registry (which checks its own credentials), "/files/..." is refused
// (peer files are served by the model-transfer listener only), and everything
// else to the engine relay.
#pragma once

#include "base/runtime.hpp"
#include "gateway/relay.hpp"
#include "net/server/http_serve.hpp"

#include <memory>
#include <optional>
#include <string>

namespace gpuz::gateway {

// Whether a request proves who sends it: a token the relay accepts for its target,
// or, for the LAN registry ("/v2/..."), a connection whose client certificate
// names a peer node (`peer_node_id`). Whatever the answer, even a refusal, the
// caller is then known.
bool gateway_request_proves_caller(const net::ServerRequest& request, const GatewayContext& ctx,
                                   const std::optional<std::string>& peer_node_id);

// The answer to one request. Never fails: every refusal is an error response. A
// target that holds a fragment ("#...") is refused before any handler sees it.
// `unless_client_leaves` watches the client while an engine has not answered
// (see `relay_engine_request`).
awaitable<GatewayResponse> route_gateway_request(const net::ServerRequest& request, RequestBodyReader read_body,
                                                 std::shared_ptr<const GatewayContext> ctx,
                                                 std::optional<std::string> peer_node_id,
                                                 UnlessClientLeaves unless_client_leaves = {});

}  // namespace gpuz::gateway
