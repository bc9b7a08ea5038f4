/*
 * Drives a real Docker engine from tests, through its command-line client run as a child process
 * and over its Unix socket. test_engine() fills a TestEngine from the service's settings, and the
 * other helpers take the socket or client address from there. docker() is the base of the command
 * path: docker_ok() adds a throw on failure, and image loading and container removal build on
 * these two. As tests share the engine, file locks beside its socket keep chosen tests apart, and
 * unique_suffix() keeps their names from clashing.
 */
#include "support/docker/docker_engine.hpp"

#include "support/standins/hub_fixture.hpp"
#include "workloads/docker_client.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace gpuz::test {

namespace {

// The engine's own client: the newer one on PATH may refuse this engine's API version.
constexpr const char* kDockerCli = "/usr/bin/docker";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void run_ok(const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.own_netns = false;
  opts.timeout_seconds = 60;
  auto r = run_process(args, opts);
  if (r.exit_code != 0) throw std::runtime_error(args.front() + " failed: " + r.err);
}

}  // namespace

// Builds by hand the archive that "docker load" reads: a layer with one file, a config with the
// wanted creation time, and a manifest naming both. The returned ID is computed from the config
// text, not read from the client's output.
std::string TestEngine::load_dated_image(const std::string& label, std::int64_t created,
                                         const std::string& work_dir) const {
  namespace fs = std::filesystem;
  const std::time_t when = created;
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  // The text ends in "Z", so the time must be broken down as UTC: 0 gives "1970-01-01T00:00:00Z",
  // 20 characters and a terminator.
  char rfc3339[32];
  std::strftime(rfc3339, sizeof rfc3339, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const fs::path dir = fs::path(work_dir) / ("image-" + label);
  // Clears leftovers of an earlier call. Two calls with the same label and work directory must not
  // overlap.
  fs::remove_all(dir);
  write_text(dir / "root" / "label", label + "\n");
  fs::create_directories(dir / "archive");
  // Fixed numeric ownership makes the file belong to root in the image, whichever user runs the
  // test.
  run_ok({"tar", "-C", (dir / "root").string(), "--numeric-owner", "--owner=0", "--group=0", "-cf",
          (dir / "archive" / "layer.tar").string(), "label"});
  // The diff_id in the config is the digest of the uncompressed layer archive, so layer.tar must
  // not change after this read.
  const std::string layer = read_file(dir / "archive" / "layer.tar");
  nlohmann::json config = {
      {"architecture", "amd64"},
      {"os", "linux"},
      {"created", rfc3339},
      {"config", {{"Cmd", {"/label"}}, {"Labels", {{"gpuz-test-dated", label}}}}},
      {"rootfs", {{"type", "layers"}, {"diff_ids", {"sha256:" + sha256_hex(layer)}}}},
  };
  // Serialized once, because the file in the archive and the returned ID must come from the same
  // bytes.
  const std::string config_text = config.dump();
  write_text(dir / "archive" / "config.json", config_text);
  write_text(dir / "archive" / "manifest.json",
             nlohmann::json::array({{{"Config", "config.json"}, {"RepoTags", nlohmann::json::array()},
                                     {"Layers", {"layer.tar"}}}})
                 .dump());
  run_ok({"tar", "-C", (dir / "archive").string(), "-cf", (dir / "image.tar").string(), "manifest.json",
          "config.json", "layer.tar"});
  docker_ok({"load", "-q", "-i", (dir / "image.tar").string()});
  fs::remove_all(dir);
  return "sha256:" + sha256_hex(config_text);
}

// flock() belongs to the open file, so taking the same lock twice conflicts even within one
// process and waits out the full time. O_CLOEXEC keeps started programs from holding the lock on.
EngineFileLock::EngineFileLock(const TestEngine& engine, const std::string& suffix) {
  const std::string path = engine.socket + suffix;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  // 3000 tries with 100 ms between them make the 300 s. On giving up the descriptor is closed by
  // hand, since the destructor does not run after a throw here.
  for (int i = 0; i < 3000; ++i) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    ::usleep(100'000);
  }
  ::close(fd_);
  throw std::runtime_error("another test held " + path + " for 300 s");
}

EngineFileLock::~EngineFileLock() { release(); }

// Closing the descriptor drops the lock, and -1 makes a later call do nothing. The file itself
// stays, so that later holders lock the same one.
void EngineFileLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TestEngine test_engine(const TestService& svc) {
  TestEngine e;
  e.socket = svc.get("DOCKERD_SOCKET");
  e.docker_host = svc.get("DOCKER_HOST");
  e.netns = svc.get("DOCKERD_NETNS");
  e.image = svc.get("DOCKERD_TEST_IMAGE");
  e.fake_engine = svc.get("DOCKERD_FAKE_ENGINE");
  e.app_image = svc.get("DOCKERD_APP_IMAGE");
  return e;
}

ProcessResult TestEngine::docker(const std::vector<std::string>& args, int timeout_seconds) const {
  std::vector<std::string> full = {kDockerCli, "-H", docker_host};
  full.insert(full.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.own_netns = false;
  opts.timeout_seconds = timeout_seconds;
  // Settings from the surrounding environment must not steer the client to another engine or API
  // version.
  opts.unset = {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_API_VERSION"};
  return run_process(full, opts);
}

// Every line end at the tail is cut, so "abc\n\n" gives "abc"; inner ones stay.
std::string TestEngine::docker_ok(const std::vector<std::string>& args, int timeout_seconds) const {
  auto r = docker(args, timeout_seconds);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("docker" + line + " failed (" + std::to_string(r.exit_code) + "): " + r.err);
  }
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

// Results are not checked, so a container that is already gone does not fail the test. The part
// must be distinctive on a shared engine: "web" also matches "my-web-2".
void TestEngine::remove_containers(const std::string& name_part) const {
  auto listed = docker({"ps", "-a", "--filter", "name=" + name_part, "--format", "{{.Names}}"});
  std::istringstream names(listed.out);
  for (std::string name; std::getline(names, name);) {
    if (!name.empty()) docker({"rm", "-f", name});
  }
}

ContainerCleanup::~ContainerCleanup() {
  // docker() reports a failed removal in its result, where docker_ok() would throw out of a
  // destructor and end the process.
  for (const auto& n : names) engine.docker({"rm", "-f", n});
}

std::shared_ptr<const DockerClient> engine_client(const TestEngine& engine) {
  auto c = open_docker_client(engine.socket);
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

RawAnswer raw_engine_get(const std::string& socket, const std::string& target) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  // Closes the socket on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminator: with Linux's 108-byte sun_path, 107
  // characters is the longest path.
  if (socket.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + socket);
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw std::runtime_error("connect " + socket + ": " + std::strerror(errno));
  // "Connection: close" lets the end of the stream mark the end of the answer, so no length has to
  // be parsed. The body is returned as received, including any chunk framing.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill the
  // test.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    throw std::runtime_error("send to " + socket + " failed");
  std::string all;
  char buf[4096];
  // Bounded: 30 s of silence or 8 MiB ends the read.
  for (int rounds = 0; rounds < 4096 && all.size() < (8u << 20); ++rounds) {
    pollfd p{fd, POLLIN, 0};
    // The 30 s apply to each wait, not to the whole answer.
    if (::poll(&p, 1, 30000) <= 0) throw std::runtime_error("no answer from " + socket + " within 30 s");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) throw std::runtime_error("recv: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  RawAnswer a;
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.compare(0, 9, "HTTP/1.1 ") != 0)
    throw std::runtime_error("not an HTTP answer: " + all.substr(0, 200));
  a.head = all.substr(0, end);
  a.body = all.substr(end + 4);
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 404 Not Found" has its code at positions 9 to
  // 11.
  a.status = std::stoi(all.substr(9, 3));
  return a;
}

std::string unique_suffix() {
  // The counter separates names within a process, the process id and time those of different
  // processes. The time part repeats after 100000 s, nearly 28 hours.
  static std::atomic<int> n = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr) % 100000) + "-" + std::to_string(++n);
}

}  // namespace gpuz::test
