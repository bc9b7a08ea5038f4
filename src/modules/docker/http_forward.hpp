// "cmd:http_forward": one HTTP request on the controller's behalf, to a target
// the node's policy allows (forward_target.hpp), answered with status, headers and
// a body of at most 8 MiB. Every redirect is checked like the first target.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "module/envelope.hpp"
#include "workloads/docker_session.hpp"
#include "module.hpp"
#include "net/client/http_client.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::modules::docker {

struct HttpForwardPayload {
  std::string url;
  std::string method;  // sent as given: "post" is an extension method named "post"
  std::map<std::string, std::string> headers;
  std::string body;  // sent only with "POST", "PUT" and "PATCH"
};

Result<HttpForwardPayload, std::string> read_http_forward_payload(const Json& payload);

// The largest response body a forward returns; exactly this many bytes pass.
inline constexpr std::uint64_t kForwardBodyCap = 8'388'608;
// Redirects followed at most; each target is checked against the allow-list.
inline constexpr std::size_t kForwardMaxRedirects = 5;

// Decides one redirect: refused past five ("http_forward: more than 5
// redirects"), else when its target fails the check ("redirect refused: {}"), or
// when the client would connect to another host than the one checked.
Result<void, std::string> http_forward_redirect_policy(const net::RedirectStep& step,
                                                       const std::vector<ForwardAllowedHost>& allowed);

// HTTPS targets are verified against the system's authorities with a host-name
// check; `request_limit` bounds the whole exchange, redirects and body included.
awaitable<ModuleResult> run_http_forward(Json payload, std::vector<ForwardAllowedHost> allowed,
                                         Clock::duration request_limit);

}  // namespace gpuz::modules::docker
