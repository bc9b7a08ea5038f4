// The node manifest, a file an operator (or a tool of theirs) writes. A manifest
// that reads is written as the worker writes its file, and that file reads back as
// the same manifest: a field lost or changed on the way would change the node's
// configuration at its next write. Every field holds what the text says of it.
#include "node/manifest.hpp"

#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <variant>

namespace {

using gpuz::fuzz::Member;
using gpuz::fuzz::or_null;
using gpuz::fuzz::Tree;
namespace oracle = gpuz::fuzz;

// The manifest under the keys of its file, read straight from its fields.
Tree seen(const gpuz::CacheDisk& d) {
  return Tree{{"hostPath", d.hostPath},
              {"label", or_null(d.label)},
              {"containerPath", or_null(d.containerPath)},
              {"budgetGb", or_null(d.budgetGb)},
              {"readOnly", d.readOnly}};
}

Tree seen(const gpuz::SharedOrigin& o) {
  if (const auto* p = std::get_if<gpuz::SharedOriginPath>(&o)) return Tree{{"kind", "path"}, {"hostPath", p->hostPath}};
  const auto& n = std::get<gpuz::SharedOriginNfs>(o);
  return Tree{{"kind", "nfs"},
              {"host", n.host},
              {"export", n.export_},
              {"subpath", or_null(n.subpath)},
              {"nfsPort", or_null(n.nfsPort)},
              {"mountPort", or_null(n.mountPort)},
              {"uid", or_null(n.uid)},
              {"gid", or_null(n.gid)}};
}

Tree seen(const gpuz::Manifest& m) {
  Tree disks = Tree::array();
  for (const auto& d : m.cacheDisks) disks.push_back(seen(d));
  Tree proxy = nullptr;
  if (m.proxy) {
    proxy = Tree{{"containerName", m.proxy->containerName},
                 {"listenPort", m.proxy->listenPort},
                 {"drainTimeoutSecs", m.proxy->drainTimeoutSecs},
                 {"env", m.proxy->env}};
  }
  const auto* gpu_text = std::get_if<std::string>(&m.gpus);
  return Tree{{"schemaVersion", m.schemaVersion},
              {"image", m.image},
              {"containerName", m.containerName},
              {"mode", m.mode},
              {"cluster", m.cluster},
              {"networkMode", m.networkMode},
              {"gpus", gpu_text ? Tree(*gpu_text) : Tree(std::get<std::vector<std::uint32_t>>(m.gpus))},
              {"restartPolicy", m.restartPolicy},
              {"dataRoot", m.dataRoot},
              {"cacheDisks", disks},
              {"sharedOrigin", m.sharedOrigin ? seen(*m.sharedOrigin) : Tree(nullptr)},
              {"sharedOriginInventory", m.sharedOriginInventory},
              {"ports", m.ports},
              {"env", m.env},
              {"secretsRef", m.secretsRef},
              {"ledBinary", or_null(m.ledBinary)},
              {"peerServe",
               Tree{{"enabled", m.peerServe.enabled},
                    {"aggregateMiBps", m.peerServe.aggregateMiBps},
                    {"maxSessions", m.peerServe.maxSessions}}},
              {"eviction",
               Tree{{"allowUnmanaged", m.eviction.allowUnmanaged},
                    {"freeSpaceFloorGb", or_null(m.eviction.freeSpaceFloorGb)}}},
              {"externalRental", m.externalRental},
              {"proxy", proxy}};
}

const oracle::Shape& manifest_shape() {
  static const auto shape = oracle::record_shape({
      "schemaVersion",
      "image",
      "containerName",
      "mode",
      "cluster",
      "networkMode",
      "gpus",
      "restartPolicy",
      "dataRoot",
      {"cacheDisks", oracle::list_shape(oracle::record_shape(
                         {"hostPath", "label", "containerPath", "budgetGb", "readOnly"}))},
      {"sharedOrigin",
       oracle::variants_shape(
           "kind", {{"path", oracle::record_shape({"hostPath"})},
                    {"nfs", oracle::record_shape({"host", "export", "subpath", "nfsPort", "mountPort", "uid", "gid"})}})
           .or_null()},
      "sharedOriginInventory",
      {"ports", oracle::map_shape()},
      {"env", oracle::map_shape()},
      {"secretsRef", oracle::map_shape()},
      "ledBinary",
      {"peerServe",
       oracle::record_shape({"enabled", Member("aggregateMiBps", {}, "aggregateMibps"), "maxSessions"})},
      {"eviction", oracle::record_shape({"allowUnmanaged", "freeSpaceFloorGb"})},
      "externalRental",
      {"proxy", oracle::record_shape({"containerName", "listenPort", "drainTimeoutSecs", {"env", oracle::map_shape()}})
                    .or_null()},
  });
  return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text_in = gpuz::fuzz::as_text(data, size);
  auto m = gpuz::manifest_from_text(text_in);
  if (!m) return 0;
  auto input = gpuz::fuzz::input_tree(text_in);
  GPUZ_FUZZ_CHECK(input.has_value());
  gpuz::fuzz::check_read(*input, seen(*m), manifest_shape());
  const auto valid = gpuz::validate_node_manifest(*m);
  (void)gpuz::manifest_public_view(*m);

  const auto value = gpuz::manifest_to_value(*m);
  auto from_value = gpuz::manifest_from_value(value);
  GPUZ_FUZZ_CHECK(from_value.ok() && *from_value == *m);
  // The text the file holds after a write.
  auto text = gpuz::json::dump_pretty(value);
  GPUZ_FUZZ_CHECK(text.ok());
  auto again = gpuz::manifest_from_text(*text);
  GPUZ_FUZZ_CHECK(again.ok() && *again == *m);
  GPUZ_FUZZ_CHECK(gpuz::validate_node_manifest(*again).ok() == valid.ok());
  auto rewritten = gpuz::json::dump_pretty(gpuz::manifest_to_value(*again));
  GPUZ_FUZZ_CHECK(rewritten.ok() && *rewritten == *text);
  return 0;
}
