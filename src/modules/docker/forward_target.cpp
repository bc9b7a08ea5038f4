/*
 * Decides whether a URL may be forwarded to and rebuilds it around the host that was judged. The
 * URL library validates the syntax, but the parts are cut from the original text; the host is then
 * percent-decoded, lower-cased and sorted into name, IPv4 or IPv6. The address rules and the
 * allow-list work on that canonical form, and the returned URL is assembled from it too. A
 * separate function applies the link-local rule to a resolved address, because the URL check
 * itself resolves no names.
 */
#include "modules/docker/forward_target.hpp"

#include "base/text/ascii.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <array>
#include <optional>

namespace gpuz::modules::docker {

namespace {

namespace urls = boost::urls;

std::string invalid(std::string_view url, std::string_view why) {
  return fmt::format("http_forward: invalid URL {}: {}", url, why);
}

// One part of a numeric IPv4 host: decimal, "0x" hexadecimal or "0" octal, as
// browsers and the C library's inet_aton read it.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part, as between the dots of "1..2", is no number, while a bare "0x" passes this test
  // and yields 0.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    // Stopping here keeps the 64-bit value from overflowing on long digit strings. The 2^33
    // returned exceeds even the largest limit in parse_ipv4, 2^32, so the address is refused
    // there.
    if (v > 0xFFFFFFFFull) return std::uint64_t{1} << 33;  // too large; kept as "too large"
  }
  return v;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is dropped, so "127.0.0.1." still has four parts and is judged as that
  // address. At least one part remains, which callers rely on when they take the last.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is an IPv4 address (or no valid host).
bool ends_in_number(std::string_view host) {
  auto parts = dot_parts(host);
  std::string_view last = parts.back();
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  return false;
}

Result<std::uint32_t, std::string> parse_ipv4(std::string_view host) {
  auto parts = dot_parts(host);
  if (parts.size() > 4) return Err{std::string("IPv4 address with more than four parts")};
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return Err{std::string("invalid IPv4 address")};
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Err{std::string("invalid IPv4 address")};
  }
  // The last part covers all bytes the others leave free: its limit is 256 with four parts, 2^24
  // with two and 2^32 with one. "127.1" thus gives 1 + (127 << 24), which is 127.0.0.1.
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return Err{std::string("invalid IPv4 address")};
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// The canonical text of an IPv6 address: lower-case hexadecimal pieces without
// leading zeros, the first longest run of two or more zero pieces written "::".
std::string ipv6_text(const std::array<unsigned char, 16>& b) {
  std::array<unsigned, 8> piece{};
  for (int i = 0; i < 8; ++i) piece[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (piece[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && piece[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment adds the last step of the run. As the output now ends in ":", the
      // next piece adds no separator: fe80, six zero pieces and 1 become "fe80::1".
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", piece[i]);
  }
  return out;
}

// Applied after decoding, so an escaped "%2F" or "%40" cannot put a "/" or "@" into the rebuilt
// URL, and a "%" left over from double encoding is refused too.
bool forbidden_in_name(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  for (char f : std::string_view("#%/:<>?@[\\]^|")) {
    if (c == static_cast<unsigned char>(f)) return true;
  }
  return false;
}

// The host in the form the rules compare; `v4` and `v6` are filled only when `kind` names them,
// and `v4` has the first octet in its top byte.
struct CanonicalHost {
  std::string host;  // without brackets
  enum class Kind { Name, V4, V6 } kind = Kind::Name;
  std::uint32_t v4 = 0;
  std::array<unsigned char, 16> v6{};
};

// The parts of an authority URL, taken from its own text: the URL library splits
// an authority whose host begins like an address ("1.2.3.4.5", "1.2.3.4x") after
// the address and reads the rest as a path.
struct Parts {
  // The views point into the URL given to split_authority and are valid only as long as that text.
  std::string_view userinfo;  // without "@"; empty when none
  bool has_userinfo = false;
  std::string_view host;      // as written, IPv6 with its brackets
  std::string_view port;      // digits as written; empty when none
  std::string_view rest;      // path and query, without the fragment
};

Result<Parts, std::string> split_authority(std::string_view url) {
  auto start = url.find("//");
  if (start == std::string_view::npos) return Err{std::string("no authority")};
  std::string_view after = url.substr(start + 2);
  const auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  Parts p;
  p.rest = rest;
  // The userinfo is cut off before the port is sought, so the colon in "user:pw@host" is not taken
  // for a port separator.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.has_userinfo = true;
    p.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  // A bracketed host is cut at its "]" because the colons inside an IPv6 address would otherwise
  // match the port search below.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Err{std::string("invalid IPv6 address")};
    p.host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty() && !tail.starts_with(':')) return Err{std::string("invalid host")};
    if (!tail.empty()) p.port = tail.substr(1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    p.host = authority.substr(0, colon);
    p.port = authority.substr(colon + 1);
  } else {
    p.host = authority;
  }
  if (p.port.find_first_not_of("0123456789") != std::string_view::npos) return Err{std::string("invalid port")};
  return p;
}

// `u` supplies only the IPv6 type and bytes, `written` everything else, so both must come from the
// same URL.
Result<CanonicalHost, std::string> canonical_host(const urls::url_view& u, std::string_view written) {
  CanonicalHost h;
  if (written.starts_with('[')) {
    if (u.host_type() != urls::host_type::ipv6) return Err{std::string("unsupported IP address form")};
    h.kind = CanonicalHost::Kind::V6;
    auto bytes = u.host_ipv6_address().to_bytes();
    std::copy(bytes.begin(), bytes.end(), h.v6.begin());
    h.host = ipv6_text(h.v6);
    return h;
  }
  auto encoded = urls::make_pct_string_view(urls::string_view(written.data(), written.size()));
  if (!encoded) return Err{std::string("invalid percent-encoding in host")};
  std::string name = encoded->decode();
  for (unsigned char c : name) {
    if (c >= 0x80) return Err{std::string("host names outside ASCII are not supported")};
    if (forbidden_in_name(c)) return Err{std::string("invalid character in host name")};
  }
  name = ascii_lower(name);
  if (ends_in_number(name)) {
    auto v4 = parse_ipv4(name);
    if (!v4) return Err{std::move(v4).error()};
    h.kind = CanonicalHost::Kind::V4;
    h.v4 = *v4;
    h.host = ipv4_text(*v4);
    return h;
  }
  h.host = std::move(name);
  return h;
}

}  // namespace

Result<ForwardTarget, std::string> check_http_forward_target(std::string_view url,
                                                            const std::vector<ForwardAllowedHost>& allowed) {
  auto parsed = urls::parse_uri(urls::string_view(url.data(), url.size()));
  if (!parsed) return Err{invalid(url, parsed.error().message())};
  const urls::url_view& u = *parsed;
  const std::string scheme = ascii_lower(std::string_view(u.scheme().data(), u.scheme().size()));
  if (scheme != "http" && scheme != "https")
    return Err{fmt::format("http_forward: scheme {} is not allowed (http/https only)", scheme)};
  if (!u.has_authority()) return Err{std::string("http_forward: URL has no host")};
  auto parts = split_authority(url);
  if (!parts) return Err{invalid(url, parts.error())};
  if (parts->host.empty()) return Err{std::string("http_forward: URL has no host")};
  auto host = canonical_host(u, parts->host);
  if (!host) return Err{invalid(url, host.error())};

  ForwardTarget t;
  t.host = host->host;
  t.port = scheme == "https" ? 443 : 80;
  if (!parts->port.empty()) {
    std::uint32_t n = 0;
    for (char c : parts->port) {
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit keeps `n` below 655360, so a long digit string cannot wrap round
      // to a valid port.
      if (n > 65535) return Err{invalid(url, "port out of range")};
    }
    t.port = static_cast<std::uint16_t>(n);
  }

  bool always = false;
  if (host->kind == CanonicalHost::Kind::V4) {
    // 0xA9FE is 169.254 as the top two bytes. The refusal returns before the allow-list is read,
    // so listing such an address does not open it.
    if ((host->v4 >> 16) == 0xA9FE)
      return Err{fmt::format("http_forward: link-local address {} is never an allowed target", t.host)};
    always = (host->v4 >> 24) == 127;
  } else if (host->kind == CanonicalHost::Kind::V6) {
    // The mask keeps the top two bits of the second byte, making the prefix ten bits long: fe80 to
    // febf match, fec0 does not.
    if (host->v6[0] == 0xfe && (host->v6[1] & 0xc0) == 0x80)
      return Err{fmt::format("http_forward: link-local address {} is never an allowed target", t.host)};
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    always = host->v6 == kLoopback;
  } else {
    always = t.host == "localhost";
  }
  if (!always) {
    bool listed = false;
    // Hosts are compared as plain text, so an entry matches only when its host has the canonical
    // form. The port compared is the effective one: an entry for port 443 matches an https URL
    // that names no port.
    for (const auto& a : allowed) listed = listed || (a.host == t.host && (!a.port || *a.port == t.port));
    if (!listed)
      return Err{fmt::format(
          "http_forward: host {} is not allowed — add it to GPUZ_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)",
          t.host)};
  }

  t.url = scheme + "://";
  if (parts->has_userinfo) t.url += std::string(parts->userinfo) + "@";
  t.url += host->kind == CanonicalHost::Kind::V6 ? "[" + t.host + "]" : t.host;
  if (!parts->port.empty()) t.url += ":" + std::to_string(t.port);
  // A missing path becomes "/", so "?a=1" is sent as "/?a=1".
  t.url += parts->rest.starts_with('/') ? std::string(parts->rest) : "/" + std::string(parts->rest);
  return t;
}

std::optional<std::string> forward_address_refusal(const boost::asio::ip::address& address) {
  auto v4_link_local = [](const boost::asio::ip::address_v4& a) { return (a.to_uint() >> 16) == 0xA9FE; };
  bool link_local = false;
  if (address.is_v4()) {
    link_local = v4_link_local(address.to_v4());
  } else {
    const auto v6 = address.to_v6();
    link_local = v6.is_link_local() ||
                 (v6.is_v4_mapped() && v4_link_local(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6)));
  }
  if (!link_local) return std::nullopt;
  return fmt::format("http_forward: link-local address {} is never an allowed target", address.to_string());
}

}  // namespace gpuz::modules::docker
