#include "gateway/router.hpp"

#include "gateway/error.hpp"
#include "gateway/registry_v2.hpp"

#include <string_view>

namespace gpuz::gateway {

bool gateway_request_proves_caller(const net::ServerRequest& request, const GatewayContext& ctx,
                                   const std::optional<std::string>& peer_node_id) {
  const std::string pq = request_path_and_query(request.target);
  if (peer_node_id && std::string_view(pq).starts_with("/v2/")) return true;
  return relay_token_accepted(request, pq, ctx);
}

awaitable<GatewayResponse> route_gateway_request(const net::ServerRequest& request, RequestBodyReader read_body,
                                                 std::shared_ptr<const GatewayContext> ctx,
                                                 std::optional<std::string> peer_node_id,
                                                 UnlessClientLeaves unless_client_leaves) {
  // A fragment belongs to the client and is never sent on: a target that holds one
  // would be checked as one path and reach the engine as another.
  if (request.target.find('#') != std::string::npos)
    co_return error_answer({GatewayError::BadRequest{"the request target holds a fragment (\"#\")"}});
  const std::string pq = request_path_and_query(request.target);
  const std::string_view path = std::string_view(pq).substr(0, pq.find('?'));
  // The LAN registry checks its own credentials (a transfer grant, not the data token).
  if (path.starts_with("/v2/")) {
    auto answer = co_await serve_registry_v2(request, ctx, std::move(peer_node_id));
    if (!answer) co_return error_answer(std::move(answer).error());
    co_return std::move(answer).value();
  }
  // Peer files are served by the model-transfer listener only.
  if (path.starts_with("/files/")) co_return error_answer({GatewayError::NoEngineRoute{}});
  co_return co_await relay_engine_request(request, pq, std::move(read_body), std::move(ctx),
                                          std::move(unless_client_leaves));
}

}  // namespace gpuz::gateway
