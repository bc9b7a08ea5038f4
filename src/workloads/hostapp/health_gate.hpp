// The health gate of the host application container: after a start, the
// container is watched for about a minute, first through Docker's own view of it,
// then through a raw HTTP/1.0 request to its "/health" endpoint. The verdict
// decides between keeping the new container and rolling back. Blocks for the whole
// watch: run it on the blocking pool.
#pragma once

#include "node/manifest.hpp"
#include "workloads/docker_cli.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace gpuz::workloads::appcontainer {

struct HealthVerdict {
  bool failed = false;
  std::string text;
};

// The gate's clock; tests shorten it.
struct HealthGateTiming {
  std::chrono::seconds deadline{60};
  std::chrono::milliseconds pass_pause{1000};
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds io_timeout{3000};
};

// The port the container's "/health" answers on: "GPUZ_WORKER_HEALTH_PORT" (8001)
// for a worker-mode manifest, else "GPUZ_PORT" then "PORT" (8080); the first key
// whose value is a port number wins.
std::uint16_t health_port(const Manifest& m);

// A decimal port number 0..65535 with nothing around it.
std::optional<std::uint16_t> parse_port(std::string_view text);

// One HTTP probe: healthy with "HTTP 200 on {}:{}/health", else failed with the
// pass's detail text.
HealthVerdict probe_http_health(const std::string& host, std::uint16_t port, const HealthGateTiming& timing);

HealthVerdict probe_worker_container_health(const DockerCli& cli, const Manifest& m, const std::string& name,
                                            const HealthGateTiming& timing = {});

// What an apply calls to judge a container (and, in a rollback, the previous one).
using HealthProbe = std::function<HealthVerdict(const Manifest&, const std::string& container)>;

}  // namespace gpuz::workloads::appcontainer
