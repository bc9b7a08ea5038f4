// Which URLs the HTTP forward may reach, and the URL it then sends: the check's
// order and texts, hosts read as a browser reads them, and the allow-list of the
// session.
#include "modules/docker/forward_target.hpp"

#include <gtest/gtest.h>

namespace gpuz::modules::docker {
namespace {

const std::string kNotAllowed =
    " is not allowed — add it to GPUZ_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)";

// The host is expected in its normalised form: lower case, IPv6 compressed and without brackets.
std::string refused_host(const std::string& h) { return "http_forward: host " + h + kNotAllowed; }
std::string link_local(const std::string& h) {
  return "http_forward: link-local address " + h + " is never an allowed target";
}

// One URL and the single text expected for it. Success and refusal share the field, because no URL
// sent can be mistaken for a refusal text.
struct Case {
  std::string url;
  std::string answer;  // the URL sent, or the refusal
};

void check_table(const std::vector<ForwardAllowedHost>& allowed, const std::vector<Case>& table) {
  for (const auto& c : table) {
    auto r = check_http_forward_target(c.url, allowed);
    // Whichever side the result holds is compared, so a URL that is wrongly accepted shows up in
    // the failure as the URL that would have been sent.
    EXPECT_EQ(r ? r->url : r.error(), c.answer) << c.url;
  }
}

// The allow-list names two link-local addresses on purpose: both are refused all the same, which
// shows that the list cannot override that rule. Localhost and loopback pass without being listed.
TEST(HttpForwardTarget, LoopbackAndLocalhostAlwaysLinkLocalNever) {
  check_table({{"169.254.10.1", std::nullopt}, {"fe80::1", std::nullopt}},
              {
                  {"http://127.0.0.5:8000/v1/models?x=1#frag", "http://127.0.0.5:8000/v1/models?x=1"},
                  {"http://[::1]:9000/", "http://[::1]:9000/"},
                  {"http://localhost", "http://localhost/"},
                  {"HTTP://LocalHost:80/a", "http://localhost:80/a"},
                  {"http://169.254.10.1/", link_local("169.254.10.1")},
                  {"http://[fe80::1]/", link_local("fe80::1")},
                  {"http://[FEBF:0:0::0001]/", link_local("febf::1")},
                  {"http://[::ffff:127.0.0.1]/", refused_host("::ffff:7f00:1")},
                  {"http://[::ffff:169.254.1.1]/", refused_host("::ffff:a9fe:101")},
                  {"http://localhost.example/", refused_host("localhost.example")},
              });
}

TEST(HttpForwardTarget, ResolvedAddressesThatAreLinkLocalAreRefused) {
  // What an allowed name may resolve to: the cloud metadata address and its
  // kin are refused with the literal form's text, everything else passes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"169.254.169.254", link_local("169.254.169.254")},
      {"169.254.0.1", link_local("169.254.0.1")},
      {"fe80::1", link_local("fe80::1")},
      {"::ffff:169.254.169.254", link_local("::ffff:169.254.169.254")},
      {"169.253.255.255", std::nullopt},
      {"169.255.0.1", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"10.0.0.9", std::nullopt},
      {"::1", std::nullopt},
      {"fec0::1", std::nullopt},
  };
  for (const auto& [text, refusal] : table) {
    EXPECT_EQ(forward_address_refusal(boost::asio::ip::make_address(text)), refusal) << text;
  }
}

TEST(HttpForwardTarget, HostsAreReadAsABrowserReadsThem) {
  check_table({},
              {
                  // Every numeric IPv4 form a resolver would also take is one address.
                  {"http://127.1/", "http://127.0.0.1/"},
                  {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
                  {"http://2130706433/", "http://127.0.0.1/"},
                  {"http://0177.0.0.1/", "http://127.0.0.1/"},
                  {"http://0xA9FEA9FE/", link_local("169.254.169.254")},
                  {"http://169.254.169.254./", link_local("169.254.169.254")},
                  {"http://%31%36%39.254.1.1/", link_local("169.254.1.1")},
                  {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
                  {"http://256.0.0.1/", "http_forward: invalid URL http://256.0.0.1/: invalid IPv4 address"},
                  {"http://1.2.3.4.5/",
                   "http_forward: invalid URL http://1.2.3.4.5/: IPv4 address with more than four parts"},
                  {"http://1.2.3.4x/", refused_host("1.2.3.4x")},
                  {"http://127.0.0.1.5:80/", "http_forward: invalid URL http://127.0.0.1.5:80/: IPv4 address with more than four parts"},
                  {"http://1.2.3.4.5.6.example/", refused_host("1.2.3.4.5.6.example")},
                  {"http://1.2.3.0x4.0x5/",
                   "http_forward: invalid URL http://1.2.3.0x4.0x5/: IPv4 address with more than four parts"},
                  {"http://Example.ORG/", refused_host("example.org")},
                  {"http://[fd00:0:0:0:0:0:0:5]:9000/", refused_host("fd00::5")},
              });
}

TEST(HttpForwardTarget, SchemeAndHostAreCheckedInOrder) {
  const auto invalid = check_http_forward_target("not a url", {});
  ASSERT_FALSE(invalid.ok());
  // Only the beginning is compared, which leaves the parser's own reason at the end open.
  EXPECT_TRUE(invalid.error().starts_with("http_forward: invalid URL not a url: ")) << invalid.error();
  // The mailto and file URLs have no host either, yet they are answered with the scheme's text, so
  // the scheme is checked before the host. The port 99999 is beyond 65535 and fails earlier still,
  // when the URL is parsed. Extra or missing slashes after "http:" are not repaired into a host.
  check_table({},
              {
                  {"ftp://127.0.0.1/file", "http_forward: scheme ftp is not allowed (http/https only)"},
                  {"file:///etc/passwd", "http_forward: scheme file is not allowed (http/https only)"},
                  {"mailto:ops@example.org", "http_forward: scheme mailto is not allowed (http/https only)"},
                  {"http:/just-a-path", "http_forward: URL has no host"},
                  {"http:///x", "http_forward: URL has no host"},
                  {"https://127.0.0.1:99999/", "http_forward: invalid URL https://127.0.0.1:99999/: port out of range"},
              });
}

TEST(HttpForwardTarget, TheAllowListByHostAndPort) {
  // As the session parses "10.0.0.5:8080 , [fd00::5]:9000, 10.0.0.7, [fd00::6]:x, 10.0.0.8:x, API.Example.org".
  const std::vector<ForwardAllowedHost> allowed = {{"10.0.0.5", 8080}, {"fd00::5", 9000},     {"10.0.0.7", std::nullopt},
                                                   {"fd00::6", std::nullopt}, {"10.0.0.8:x", std::nullopt},
                                                   {"api.example.org", std::nullopt}};
  check_table(allowed, {
                           {"http://10.0.0.5:8080/", "http://10.0.0.5:8080/"},
                           {"http://10.0.0.5/", refused_host("10.0.0.5")},
                           {"http://[fd00::5]:9000/", "http://[fd00::5]:9000/"},
                           {"http://[fd00::5]/", refused_host("fd00::5")},
                           {"http://10.0.0.7:1234/", "http://10.0.0.7:1234/"},
                           {"https://10.0.0.7/", "https://10.0.0.7/"},
                           {"http://[fd00::6]:1/", "http://[fd00::6]:1/"},
                           {"http://10.0.0.8/", refused_host("10.0.0.8")},
                           {"https://API.example.org/v1", "https://api.example.org/v1"},
                           {"https://api.example.org.evil/", refused_host("api.example.org.evil")},
                           // The host sent is the host checked.
                           {"http://user:pw@10.0.0.7/x", "http://user:pw@10.0.0.7/x"},
                       });
}

}  // namespace
}  // namespace gpuz::modules::docker
