// fake_engine --port N --metrics FILE [--delay-ms N] [--peak FILE] [--model NAME] [--health FILE]
//             [--exit-after-ms N [--exit-code C]] [--ignore-sigterm 1] [--grandchild PIDFILE]
//             [--write-bytes N] [--print-env 1] [--health-script S,S,..] [--models MODE] [--say TEXT]
//             [--token-delay-ms N]
//
// Launch switches: --health-script answers the health requests with the listed
// statuses in turn (the last one from then on); --models answers "/v1/models"
// with the model ("id", the default), an empty list ("empty"), a body that is
// not JSON ("text") or 404 ("404"); --say prints TEXT as a line on standard
// error and standard output before anything else (with --exit-after-ms 0 and
// --exit-code N: print a line and exit N).
//
// Process-supervision switches: exit with a code after a delay, ignore SIGTERM,
// fork a grandchild (same process group) that writes its pid to PIDFILE and
// sleeps, write N bytes to standard output before serving, print every
// environment entry as "env NAME=value" lines.
//
// Listens on 127.0.0.1 (port 0 picks one) and prints "port N" on its first line.
// GET /metrics answers the current content of FILE (404 when it is missing),
// GET /health answers 200, or with --health the status number written in that
// file while it exists (read at every request), GET /v1/models a one-model list;
// "/echo" (any method) the request it got, "/stream" a chunked body, "/close"
// no answer at all, "/interim?status=N" an interim answer N (a 1xx) before a 200
// with the body "final"; anything else 404.
// POST /v1/completions reads its body (Content-Length) and generates `max_tokens`
// tokens (default 16), one every --token-delay-ms: with "stream": true as
// server-sent events in a chunked "text/event-stream" (the head leaves with the
// first token, "data: [DONE]" ends it), otherwise as one JSON completion once
// every token is made.
// Every answer waits the delay first. With --peak, the largest number of requests
// in progress at once is written to that file after every request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_metrics;
std::string g_peak;
std::string g_model = "fake-model";
std::string g_health;
int g_delay_ms = 0;
int g_token_delay_ms = 0;
std::vector<int> g_health_script;
std::atomic<std::size_t> g_health_seen{0};
std::string g_models = "id";
std::atomic<int> g_in_flight{0};
std::atomic<int> g_peak_value{0};
std::mutex g_peak_mutex;

bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void answer(int fd, int status, const char* reason, const std::string& type, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  send_all(fd, head + body);
}

// The number after "name=" in a query, or the fallback.
long query_number(const std::string& target, const std::string& name, long fallback) {
  const auto q = target.find('?');
  if (q == std::string::npos) return fallback;
  const std::string key = name + "=";
  for (std::size_t at = q + 1; at < target.size();) {
    const auto end = std::min(target.find('&', at), target.size());
    if (target.compare(at, key.size(), key) == 0) return std::atol(target.substr(at + key.size()).c_str());
    at = end + 1;
  }
  return fallback;
}

// "/echo": the request as it arrived, one line each: the method, the target, every
// header "name: value" in order, and "body N" with the body's length (read to its
// announced length).
void echo(int fd, std::string& req, const std::string& method, const std::string& target) {
  const auto head_end = req.find("\r\n\r\n");
  std::string out = "method " + method + "\ntarget " + target + "\n";
  long long length = 0;
  std::size_t line = req.find("\r\n") + 2;
  while (head_end != std::string::npos && line < head_end) {
    const auto next = req.find("\r\n", line);
    const std::string field = req.substr(line, next - line);
    out += "header " + field + "\n";
    std::string lower = field;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("content-length:", 0) == 0) length = std::atoll(field.substr(15).c_str());
    line = next + 2;
  }
  long long have = head_end == std::string::npos ? 0 : static_cast<long long>(req.size() - head_end - 4);
  char buf[65536];
  while (have < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    have += n;
  }
  out += "body " + std::to_string(have) + "\n";
  answer(fd, 200, "OK", "text/plain", out);
}

// "/stream?n=N&ms=M": N pieces "piece I" with chunked framing, M ms apart; with
// "cut=1" the connection ends after them without the last chunk.
void stream(int fd, const std::string& target) {
  const long n = query_number(target, "n", 3);
  const long ms = query_number(target, "ms", 0);
  const bool cut = query_number(target, "cut", 0) != 0;
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Engine: fake\r\n"
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  for (long i = 0; i < n; ++i) {
    const std::string piece = "piece " + std::to_string(i) + "\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    if (::send(fd, (std::string(size) + piece + "\r\n").data(), std::strlen(size) + piece.size() + 2,
               MSG_NOSIGNAL) <= 0)
      return;
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (cut) return;
  send_all(fd, "0\r\nx-trailer: dropped\r\n\r\n");
}

void send_chunk(int fd, const std::string& data, bool& alive) {
  if (!alive) return;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  const std::string framed = std::string(size) + data + "\r\n";
  std::size_t off = 0;
  while (off < framed.size()) {
    ssize_t n = ::send(fd, framed.data() + off, framed.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      alive = false;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

// The value after `"key":` in a flat JSON body, as its raw text ("" when absent).
std::string json_scalar(const std::string& body, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  auto at = body.find(quoted);
  if (at == std::string::npos) return "";
  at = body.find(':', at + quoted.size());
  if (at == std::string::npos) return "";
  ++at;
  while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at]))) ++at;
  auto end = at;
  while (end < body.size() && body[end] != ',' && body[end] != '}' && !std::isspace(static_cast<unsigned char>(body[end])))
    ++end;
  return body.substr(at, end - at);
}

void pause_one_token() {
  if (g_token_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_token_delay_ms));
}

// POST "/v1/completions": the body is read to its announced length first.
void completions(int fd, std::string& req) {
  const auto head_end = req.find("\r\n\r\n");
  long long length = 0;
  for (std::size_t line = req.find("\r\n") + 2; head_end != std::string::npos && line < head_end;) {
    const auto next = req.find("\r\n", line);
    std::string field = req.substr(line, next - line);
    for (char& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (field.rfind("content-length:", 0) == 0) length = std::atoll(field.substr(15).c_str());
    line = next + 2;
  }
  std::string body = head_end == std::string::npos ? "" : req.substr(head_end + 4);
  char buf[65536];
  while (static_cast<long long>(body.size()) < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  const std::string max_text = json_scalar(body, "max_tokens");
  const long tokens = max_text.empty() ? 16 : std::max(0L, std::atol(max_text.c_str()));
  if (json_scalar(body, "stream") == "true") {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    bool alive = true;
    for (long i = 0; i < tokens && alive; ++i) {
      pause_one_token();
      const std::string event =
          "data: {\"choices\":[{\"index\":0,\"text\":\"tok" + std::to_string(i) + " \"}]}\n\n";
      if (i == 0) {
        // The head leaves with the first token, as an engine's does.
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        const std::string first = head + size + event + "\r\n";
        if (::send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size())) alive = false;
      } else {
        send_chunk(fd, event, alive);
      }
    }
    if (tokens == 0) send_all(fd, head);
    send_chunk(fd, "data: [DONE]\n\n", alive);
    if (alive) send_all(fd, "0\r\n\r\n");
    return;
  }
  std::string text;
  for (long i = 0; i < tokens; ++i) {
    pause_one_token();
    text += "tok" + std::to_string(i) + " ";
  }
  answer(fd, 200, "OK", "application/json",
         "{\"id\":\"cmpl-fake\",\"object\":\"text_completion\",\"model\":\"" + g_model +
             "\",\"choices\":[{\"index\":0,\"text\":\"" + text + "\",\"finish_reason\":\"length\"}],"
             "\"usage\":{\"completion_tokens\":" + std::to_string(tokens) + "}}");
}

void serve(int fd) {
  int now = ++g_in_flight;
  int p = g_peak_value.load();
  while (now > p && !g_peak_value.compare_exchange_weak(p, now)) {
  }
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  if (g_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms));
  std::string target;
  if (req.rfind("GET ", 0) == 0) target = req.substr(4, req.find(' ', 4) - 4);
  const std::string method = req.substr(0, req.find(' '));
  const std::size_t target_at = req.find(' ') == std::string::npos ? req.size() : req.find(' ') + 1;
  const std::string any_target = req.substr(target_at, req.find(' ', target_at) - target_at);
  const std::string any_path = any_target.substr(0, any_target.find('?'));
  if (any_path == "/echo") {
    echo(fd, req, method, any_target);
  } else if (any_path == "/stream") {
    stream(fd, any_target);
  } else if (method == "POST" && any_path == "/v1/completions") {
    completions(fd, req);
  } else if (any_path == "/interim") {
    const long status = query_number(any_target, "status", 100);
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " Interim\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n");
    answer(fd, 200, "OK", "text/plain", "final");
  } else if (any_path == "/close") {
    // Nothing answered: the connection just ends.
  } else if (target == "/metrics") {
    std::string body;
    if (read_file(g_metrics, body)) {
      answer(fd, 200, "OK", "text/plain; version=0.0.4", body);
    } else {
      answer(fd, 404, "Not Found", "text/plain", "no metrics\n");
    }
  } else if (target == "/health") {
    std::string wanted;
    int status = !g_health.empty() && read_file(g_health, wanted) ? std::atoi(wanted.c_str()) : 200;
    if (!g_health_script.empty()) {
      const std::size_t n = g_health_seen++;
      status = g_health_script[std::min(n, g_health_script.size() - 1)];
    }
    if (status == 200 || status < 100 || status > 599) {
      answer(fd, 200, "OK", "text/plain", "");
    } else {
      answer(fd, status, "Unavailable", "text/plain", "told to answer " + std::to_string(status) + "\n");
    }
  } else if (target == "/v1/models") {
    if (g_models == "empty") {
      answer(fd, 200, "OK", "application/json", "{\"object\":\"list\",\"data\":[]}");
    } else if (g_models == "text") {
      answer(fd, 200, "OK", "text/plain", "models: " + g_model + "\n");
    } else if (g_models == "404") {
      answer(fd, 404, "Not Found", "text/plain", "not found\n");
    } else {
      answer(fd, 200, "OK", "application/json",
             "{\"object\":\"list\",\"data\":[{\"id\":\"" + g_model + "\",\"object\":\"model\"}]}");
    }
  } else {
    answer(fd, 404, "Not Found", "text/plain", "not found\n");
  }
  ::close(fd);
  --g_in_flight;
  if (!g_peak.empty()) {
    // Replaced whole, so a reader never sees a half-written file.
    std::lock_guard lk(g_peak_mutex);
    std::string tmp = g_peak + ".tmp";
    { std::ofstream(tmp, std::ios::trunc) << g_peak_value.load() << "\n"; }
    std::rename(tmp.c_str(), g_peak.c_str());
  }
}

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
  int port = 0;
  int exit_after_ms = -1, exit_code = 0;
  bool ignore_sigterm = false, print_env = false;
  std::string grandchild;
  long write_bytes = 0;
  std::string say;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port") port = std::atoi(argv[i + 1]);
    else if (k == "--metrics") g_metrics = argv[i + 1];
    else if (k == "--delay-ms") g_delay_ms = std::atoi(argv[i + 1]);
    else if (k == "--peak") g_peak = argv[i + 1];
    else if (k == "--model") g_model = argv[i + 1];
    else if (k == "--health") g_health = argv[i + 1];
    else if (k == "--exit-after-ms") exit_after_ms = std::atoi(argv[i + 1]);
    else if (k == "--exit-code") exit_code = std::atoi(argv[i + 1]);
    else if (k == "--ignore-sigterm") ignore_sigterm = std::atoi(argv[i + 1]) != 0;
    else if (k == "--grandchild") grandchild = argv[i + 1];
    else if (k == "--write-bytes") write_bytes = std::atol(argv[i + 1]);
    else if (k == "--print-env") print_env = std::atoi(argv[i + 1]) != 0;
    else if (k == "--models") g_models = argv[i + 1];
    else if (k == "--say") say = argv[i + 1];
    else if (k == "--token-delay-ms") g_token_delay_ms = std::atoi(argv[i + 1]);
    else if (k == "--health-script") {
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) g_health_script.push_back(std::atoi(item.c_str()));
    }
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (!say.empty()) {
    std::fprintf(stderr, "%s\n", say.c_str());
    std::fflush(stderr);
    std::printf("%s\n", say.c_str());
    std::fflush(stdout);
  }
  if (ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
  if (print_env) {
    for (char** e = environ; *e; ++e) std::printf("env %s\n", *e);
    std::fflush(stdout);
  }
  if (write_bytes > 0) {
    std::string block(4096, 'x');
    for (long done = 0; done < write_bytes;) {
      long n = std::min<long>(static_cast<long>(block.size()), write_bytes - done);
      for (long j = 0; j < n; ++j) block[static_cast<std::size_t>(j)] = static_cast<char>('a' + (done + j) % 26);
      std::fwrite(block.data(), 1, static_cast<std::size_t>(n), stdout);
      done += n;
    }
    std::fflush(stdout);
  }
  if (!grandchild.empty()) {
    pid_t g = ::fork();
    if (g == 0) {
      ::signal(SIGTERM, SIG_IGN);
      { std::ofstream(grandchild + ".tmp") << ::getpid() << "\n"; }
      std::rename((grandchild + ".tmp").c_str(), grandchild.c_str());
      for (;;) ::pause();
    }
  }
  // At once: before the port is served, so no health request can win the race.
  if (exit_after_ms == 0) {
    std::fflush(stdout);
    std::_Exit(exit_code);
  }
  if (exit_after_ms > 0) {
    std::thread([exit_after_ms, exit_code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exit_after_ms));
      std::fflush(stdout);
      std::_Exit(exit_code);
    }).detach();
  }
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("port %u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
