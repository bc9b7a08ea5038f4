// tests/support/standins/file_peer.py from C++: a directory served over HTTP (or HTTPS) on
// a loopback port as a LAN peer or the upstream hub, with scripted faults and a
// log of every request.
#pragma once

#include "fetch/model_records.hpp"
#include "fetch/peer/client.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::test {

class Daemon;

struct FilePeerOptions {
  std::optional<std::string> secret;  // with node_id: the peer checks grants itself
  std::optional<std::string> node_id;
  std::optional<std::string> tls_cert_path;  // serve HTTPS with this chain and key
  std::optional<std::string> tls_key_path;
  // Put in front of the server's command line, e.g. to serve inside a test
  // controller's network namespace (`TestController::netns_prefix()`).
  std::vector<std::string> prefix;
};

struct PeerRequest {
  std::string path;
  std::optional<std::string> range;
  std::optional<std::string> authorization;
  int status = 0;
};

class FilePeer {
 public:
  // Serves `root`; throws with the script's output when it does not come up.
  explicit FilePeer(std::string root, FilePeerOptions opts = {});
  ~FilePeer();

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  // Replaces the fault script (see file_peer.py); queues start afresh.
  void set_faults(const nlohmann::json& faults);
  std::vector<PeerRequest> requests() const;
  void clear_requests();
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string state_;
  std::string scheme_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Daemon> proc_;
};

// A temporary directory with a served tree, a destination tree and the peer
// serving the first; removed with everything in it.
struct ServedFiles {
  std::string dir;
  std::string served;
  std::string dest_dir;
  std::unique_ptr<FilePeer> peer;

  explicit ServedFiles(FilePeerOptions opts = {});
  ~ServedFiles();
  // A pattern file of `size` bytes in the served tree; its path.
  std::string add_file(const std::string& name, std::uint64_t size, std::uint32_t seed = 1);
  // The served file as a download source, with a back-off of 1 ms for quick retries.
  fetch::DownloadSource source(const std::string& name) const;
  fetch::DownloadTarget target(const std::string& name, std::uint64_t size) const;
};

// A data token for the grant, made by file_peer.py (Python's hmac).
std::string python_data_token(const std::string& secret, const std::string& grant_json);

// Writes `size` bytes of a fixed pseudo-random pattern to `path`.
void write_pattern_file(const std::string& path, std::uint64_t size, std::uint32_t seed = 1);
// The sha256sum of a file, as the tool prints it.
std::string sha256sum_of(const std::string& path);

// A plan entry for a served file: its size and SHA-256, and the sources given.
fetch::ModelSourcePlanFile plan_entry(const std::string& rel, const std::string& served_path,
                                        std::vector<fetch::ModelSourceRef> sources);

}  // namespace gpuz::test
