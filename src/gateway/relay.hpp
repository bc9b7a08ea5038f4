// The data gateway's engine relay: the caller's token checked, then
// "/engine/{port}/..." relayed to the local inference engine on that host port,
// every relayed request counted as an inference stream until its answer has been
// sent (or the client went away). What each connection of a gateway start shares,
// and the shape of an answer, live here too.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "gateway/body_budget.hpp"
#include "gateway/credentials.hpp"
#include "gateway/error.hpp"
#include "gateway/gateway_credentials.hpp"
#include "gateway/peer_files.hpp"
#include "net/client/http_client.hpp"
#include "net/server/http_serve.hpp"
#include "net/server/tls_serve.hpp"
#include "traffic/stream_guard.hpp"
#include "workloads/engine_routes.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::gateway {

struct RegistryStore;

// What every connection of one gateway start shares.
struct GatewayContext {
  std::filesystem::path manifest_path;
  std::shared_ptr<TextCell> data_token;
  std::shared_ptr<OptionalTextCell> metrics_scrape_token;
  std::shared_ptr<TextCell> source_node_id;
  // Sends relayed requests: follows no redirect, sends no agent of its own and has
  // no read limit (an engine may think as long as it needs).
  net::HttpClient relay_client;
  // The engine of a host port; none: the process-wide route table.
  std::function<std::optional<EngineRoute>(std::uint16_t)> engine_route;
  // Where the LAN registry reads images from; none: the engine's containerd.
  std::shared_ptr<const RegistryStore> registry_store;
  // Spaces the registry's blob bodies of this gateway start together; none: they
  // are not paced.
  std::shared_ptr<PacingSlot> pacing_slot;
  AllowanceSource allowance;  // none: the process-wide inference-traffic gate
  // What the request bodies held at once may cost; none: the process-wide budget.
  std::shared_ptr<BodyBudget> body_budget;
};

// The relay's HTTP client.
net::HttpClientOptions relay_client_options();

// Reads the request's body whole, at most `cap` bytes, asking `may_hold` as it
// learns or grows its size (a refusal fails the read as over budget).
using RequestBodyReader =
    std::function<awaitable<Result<std::string, net::BodyReadError>>(std::uint64_t cap, net::BodyHoldCheck may_hold)>;

// The engine's answer to one relayed request, and the exchange that gets it.
using EngineAnswer = Result<net::HttpClientResponse, net::HttpError>;
using EngineExchange = awaitable<EngineAnswer>;
// Runs an engine exchange unless the client goes first (closes or resets its
// connection): nothing then, with the exchange ended.
using UnlessClientLeaves = std::function<awaitable<std::optional<EngineAnswer>>(EngineExchange)>;

// The next piece of a body whose length the answer announced; nothing at its end;
// an error text when the body failed midway.
using SizedBodySource = std::function<awaitable<Result<std::optional<std::string>, std::string>>()>;

// One answer: a body held in memory, a relayed engine body that is sent as it
// comes (chunked) and holds the request's streams until it ends or is dropped, or a
// body of announced length sent as it comes. An answer whose headers hold
// "content-length" states its own length (a HEAD answer tells the length of the
// body it leaves out). A sized body that fails, or gives more or fewer bytes than
// announced, ends the connection: the client sees the answer cut short.
struct GatewayResponse {
  unsigned status = 200;
  net::HeaderList headers;
  std::string body;
  std::unique_ptr<traffic::InferenceStreamGuard> stream;
  SizedBodySource sized_body;
  std::uint64_t sized_length = 0;
  // Whether the stream's next piece is already here (none: never assumed), so
  // that it goes out in one write with what precedes it.
  std::function<bool()> next_piece_ready;
  // The stream's length when its source stated one (an engine's Content-Length):
  // a client that cannot take chunked framing (HTTP/1.0) then gets the length, and
  // its connection may stay open.
  std::optional<std::uint64_t> stream_length;
};

// The drain stream and the inference stream of one relayed request, each released
// exactly once (inference first) by whoever holds this last: an error answer, the
// end of the relayed body, a client gone mid-body, or a cancelled task.
class RelayStreams {
 public:
  RelayStreams() = default;
  RelayStreams(RelayStreams&& o) noexcept;
  RelayStreams& operator=(RelayStreams&&) = delete;
  ~RelayStreams() { release(); }

  // One drain stream, unless the gateway is draining.
  bool take_drain();
  void take_inference();
  void release();

 private:
  bool drain_ = false;
  bool inference_ = false;
};

// The lower-case tokens of every "connection" header that is visible ASCII, in order.
std::vector<std::string> connection_header_tokens(const net::HeaderList& headers);
// Whether a lower-case header name stays on its hop: the fixed hop-by-hop names
// and the names the connection header lists.
bool is_hop_by_hop_header(std::string_view name, const std::vector<std::string>& connection_tokens);

// The headers a relayed request carries to the engine: in order, repeats kept,
// without hop-by-hop headers, "host", "authorization", "content-length",
// "accept-encoding" and "expect".
net::HeaderList relay_request_headers(const net::HeaderList& headers);
// The engine's headers the client gets: without hop-by-hop headers and
// "content-length" (the body is sent chunked).
net::HeaderList relay_response_headers(const net::HeaderList& headers);

// The path and query of a request target: as sent for the origin form, the part
// after the authority for the absolute form, empty for the authority form; "/"
// when the path is empty.
std::string request_path_and_query(std::string_view target);

// Where "/engine/{port}/{rest}" goes: the port (1..65535, in decimal without
// leading zeros) and the rest from its "/" on, query included; nothing for any
// other target.
struct EngineTarget {
  std::uint16_t port = 0;
  std::string rest;
};
std::optional<EngineTarget> parse_engine_target(std::string_view path_and_query);

// The engine's URL; an IPv6 host goes in brackets.
std::string engine_url(std::string_view host, std::uint16_t port, std::string_view rest);

// A refusal as an answer held in memory.
GatewayResponse error_answer(GatewayError error);

// Whether a request for an engine, given its path and query, carries a token that
// opens it: the data token for every engine path, the metrics-scrape token only
// for a GET whose path, as the engine will receive it, ends in "/metrics".
bool relay_token_accepted(const net::ServerRequest& request, std::string_view path_and_query,
                          const GatewayContext& ctx);

// The answer to a request for an engine, given its path and query. The data token
// opens every engine path; the metrics-scrape token only a GET whose path, as the
// engine will receive it, ends in "/metrics". Never fails: every refusal is an
// error response. While the engine has not answered, the client is watched
// through `unless_client_leaves` (when given): a client that goes ends the engine
// request at once, and with it what the request held (its streams, its body, its
// share of the body budget).
awaitable<GatewayResponse> relay_engine_request(const net::ServerRequest& request, std::string_view path_and_query,
                                                RequestBodyReader read_body, std::shared_ptr<const GatewayContext> ctx,
                                                UnlessClientLeaves unless_client_leaves = {});

}  // namespace gpuz::gateway
