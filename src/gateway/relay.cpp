#include "gateway/relay.hpp"

#include "base/text/ascii.hpp"
#include "gateway/error.hpp"
#include "traffic/drain.hpp"
#include "traffic/gate.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <stdexcept>

namespace gpuz::gateway {

namespace {

constexpr std::array<std::string_view, 9> kHopByHopHeaders = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
    "te",         "trailers",   "transfer-encoding",  "upgrade"};

// What the engine never gets from the caller: its own address, the caller's
// credentials, a length the engine request states itself, an encoding the relay
// would have to undo, and an expectation the gateway already answered.
constexpr std::array<std::string_view, 5> kCallerOnlyHeaders = {"host", "authorization", "content-length",
                                                                "accept-encoding", "expect"};

bool visible_ascii(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

bool names_caller_only(std::string_view lower_name) {
  for (auto n : kCallerOnlyHeaders)
    if (n == lower_name) return true;
  return false;
}

bool has_header(const net::HeaderList& headers, std::string_view lower_name) {
  for (const auto& [n, v] : headers)
    if (ascii_lower(n) == lower_name) return true;
  return false;
}

}  // namespace

GatewayResponse error_answer(GatewayError error) {
  auto buffered = gateway_error_response(std::move(error));
  GatewayResponse r;
  r.status = buffered.status;
  r.headers = std::move(buffered.headers);
  r.body = std::move(buffered.body);
  return r;
}

net::HttpClientOptions relay_client_options() {
  net::HttpClientOptions o;
  o.read_timeout = std::chrono::milliseconds(0);
  o.user_agent.clear();
  return o;
}

RelayStreams::RelayStreams(RelayStreams&& o) noexcept
    : drain_(std::exchange(o.drain_, false)), inference_(std::exchange(o.inference_, false)) {}

bool RelayStreams::take_drain() {
  if (drain_) return true;
  drain_ = traffic::begin_drain_stream();
  return drain_;
}

void RelayStreams::take_inference() {
  if (inference_) return;
  traffic::begin_inference_stream();
  inference_ = true;
}

void RelayStreams::release() {
  if (std::exchange(inference_, false)) traffic::release_inference_stream();
  if (std::exchange(drain_, false)) traffic::release_drain_stream();
}

std::vector<std::string> connection_header_tokens(const net::HeaderList& headers) {
  std::vector<std::string> tokens;
  for (const auto token : net::header_list_elements(headers, "connection", visible_ascii))
    tokens.push_back(ascii_lower(token));
  return tokens;
}

bool is_hop_by_hop_header(std::string_view name, const std::vector<std::string>& connection_tokens) {
  for (auto h : kHopByHopHeaders)
    if (h == name) return true;
  for (const auto& t : connection_tokens)
    if (t == name) return true;
  return false;
}

net::HeaderList relay_request_headers(const net::HeaderList& headers) {
  const auto tokens = connection_header_tokens(headers);
  net::HeaderList out;
  for (const auto& [name, value] : headers) {
    const auto lower = ascii_lower(name);
    if (is_hop_by_hop_header(lower, tokens) || names_caller_only(lower)) continue;
    out.emplace_back(name, value);
  }
  return out;
}

net::HeaderList relay_response_headers(const net::HeaderList& headers) {
  const auto tokens = connection_header_tokens(headers);
  net::HeaderList out;
  for (const auto& [name, value] : headers) {
    const auto lower = ascii_lower(name);
    if (is_hop_by_hop_header(lower, tokens) || lower == "content-length") continue;
    out.emplace_back(name, value);
  }
  return out;
}

std::string request_path_and_query(std::string_view target) {
  std::string_view pq;
  if (target.starts_with('/')) {
    pq = target;
  } else if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
    auto after = target.substr(scheme + 3);
    auto end = after.find_first_of("/?");
    pq = end == std::string_view::npos ? std::string_view() : after.substr(end);
    if (pq.empty() || pq.front() == '?') {
      std::string rooted = "/";
      rooted.append(pq);
      return rooted;
    }
  } else if (target == "*") {
    pq = target;
  } else {
    return {};  // the authority form names no path
  }
  return pq.empty() ? std::string("/") : std::string(pq);
}

std::optional<EngineTarget> parse_engine_target(std::string_view pq) {
  constexpr std::string_view kPrefix = "/engine/";
  if (!pq.starts_with(kPrefix)) return std::nullopt;
  pq.remove_prefix(kPrefix.size());
  const auto slash = pq.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto digits = pq.substr(0, slash);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  // "08001" is no way of writing a port: it would only make the same engine look
  // like another target.
  if (digits.front() == '0') return std::nullopt;
  return EngineTarget{port, std::string(pq.substr(slash))};
}

std::string engine_url(std::string_view host, std::uint16_t port, std::string_view rest) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return fmt::format("http://[{}]:{}{}", host, port, rest);
  return fmt::format("http://{}:{}{}", host, port, rest);
}

bool relay_token_accepted(const net::ServerRequest& request, std::string_view pq, const GatewayContext& ctx) {
  const auto token = bearer_token(request.headers);
  if (!token) return false;
  if (constant_time_eq(*token, *ctx.data_token->load())) return true;
  // The scrape token's scope is decided on the path the engine receives: a target
  // that merely ends in "/metrics" (after a query's "?", say) names another path.
  auto target = parse_engine_target(pq);
  const bool metrics = request.method == "GET" && target &&
                       std::string_view(target->rest).substr(0, target->rest.find('?')).ends_with("/metrics");
  if (!metrics) return false;
  auto scrape = ctx.metrics_scrape_token->load();
  return *scrape && constant_time_eq(*token, **scrape);
}

awaitable<GatewayResponse> relay_engine_request(const net::ServerRequest& request, std::string_view pq,
                                                RequestBodyReader read_body, std::shared_ptr<const GatewayContext> ctx,
                                                UnlessClientLeaves unless_client_leaves) {
  if (!relay_token_accepted(request, pq, *ctx)) co_return error_answer({GatewayError::InvalidDataToken{}});

  auto target = parse_engine_target(pq);
  if (!target) co_return error_answer({GatewayError::NoEngineRoute{}});
  auto route = ctx->engine_route ? ctx->engine_route(target->port) : engine_route_table().lookup(target->port);
  if (!route) co_return error_answer({GatewayError::NoEngineRoute{}});

  RelayStreams streams;
  if (!streams.take_drain()) co_return error_answer({GatewayError::Draining{}});
  auto outgoing = relay_request_headers(request.headers);
  const auto url = engine_url(route->host, target->port, target->rest);
  streams.take_inference();

  // The body is held once, from its read until the engine request ends, and
  // counted against the budget of all held bodies meanwhile.
  auto lease = (ctx->body_budget ? ctx->body_budget : process_body_budget())->lease();
  auto body = co_await read_body(kRelayBodyCap, [&lease](std::uint64_t bytes) { return lease.hold(bytes); });
  if (!body) {
    if (body.error().too_large) co_return error_answer({GatewayError::BodyTooLarge{}});
    if (body.error().over_budget) co_return error_answer({GatewayError::BodyBudgetExhausted{}});
    if (body.error().too_slow) co_return error_answer({GatewayError::BodyTooSlow{}});
    if (body.error().framing_too_large) co_return error_answer({GatewayError::BadRequest{body.error().message}});
    // The client's own framing is at fault, not the engine's.
    if (body.error().malformed) {
      co_return error_answer(
          {GatewayError::BadRequest{fmt::format("the request body is framed wrongly: {}", body.error().message)}});
    }
    co_return error_answer(
        {GatewayError::EngineUnreachable{fmt::format("read request body: {}", body.error().message)}});
  }

  net::HttpRequest engine_request;
  engine_request.method = request.method;
  engine_request.url = url;
  for (auto& [name, value] : outgoing) engine_request.headers.push_back({std::move(name), std::move(value)});
  if (!body->empty() || has_header(request.headers, "content-length") ||
      has_header(request.headers, "transfer-encoding"))
    engine_request.body = std::move(*body);
  body = std::string();
  engine_request.max_redirects = 0;
  EngineAnswer answer = Err{net::HttpError{}};
  if (unless_client_leaves) {
    auto raced = co_await unless_client_leaves(ctx->relay_client.send(std::move(engine_request)));
    // The client went first: the engine request is already ended, its body freed.
    if (!raced) co_return error_answer({GatewayError::EngineUnreachable{"the client went away"}});
    answer = std::move(*raced);
  } else {
    answer = co_await ctx->relay_client.send(std::move(engine_request));
  }
  lease.release();
  if (!answer) co_return error_answer({GatewayError::EngineUnreachable{answer.error().message}});

  GatewayResponse r;
  r.status = answer->status();
  net::HeaderList engine_headers;
  for (const auto& h : answer->headers()) engine_headers.emplace_back(h.name, h.value);
  r.headers = relay_response_headers(engine_headers);
  auto engine_body = std::make_shared<net::HttpClientResponse>(std::move(answer).value());
  auto source = [engine_body]() -> awaitable<std::optional<traffic::BodyFrame>> {
    auto piece = co_await engine_body->next_chunk();
    if (!piece) throw std::runtime_error(piece.error().message);
    if (!*piece) co_return std::nullopt;
    co_return traffic::BodyFrame{std::string(**piece)};
  };
  auto held = std::make_shared<RelayStreams>(std::move(streams));
  r.stream = std::make_unique<traffic::InferenceStreamGuard>(std::move(source), [held] { held->release(); });
  r.next_piece_ready = [engine_body] { return engine_body->next_piece_ready(); };
  if (request.method != "HEAD") r.stream_length = engine_body->content_length();
  co_return r;
}

}  // namespace gpuz::gateway
