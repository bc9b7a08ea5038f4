// The node manifest, a file an operator (or a tool of theirs) writes. A manifest
// that reads is written as the worker writes its file, and that file reads back as
// the same manifest: a field lost or changed on the way would change the node's
// configuration at its next write. Every field holds what the text says of it.
#include "node/manifest.hpp"

#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

using gpuz::fuzz::or_null;
using gpuz::fuzz::Tree;
namespace oracle = gpuz::fuzz;

// The manifest under the keys of its file, read straight from its fields.
Tree seen(const gpuz::CacheDisk& d) {
  // Optional fields go through or_null, so an unset one stands as null, the same value
  // manifest_shape gives as default for an absent key. The two must stay in step, key by key.
  return Tree{{"hostPath", d.hostPath},
              {"label", or_null(d.label)},
              {"containerPath", or_null(d.containerPath)},
              {"budgetGb", or_null(d.budgetGb)},
              {"readOnly", d.readOnly}};
}

// The "kind" tag is no field of either struct; it is put in here from the alternative the variant
// holds, and manifest_shape picks the members to compare by it. A new kind of origin needs a
// branch here and an entry there, since std::get throws on any alternative but the NFS one.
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
  // Started as an array and not as a bare Tree, because a bare one is null: a manifest without
  // cache disks must give [], which is the default in manifest_shape.
  Tree disks = Tree::array();
  for (const auto& d : m.cacheDisks) disks.push_back(seen(d));
  // Stays null when the manifest has no proxy, so that it equals the null default of an absent
  // "proxy" key.
  Tree proxy = nullptr;
  if (m.proxy) {
    proxy = Tree{{"containerName", m.proxy->containerName},
                 {"listenPort", m.proxy->listenPort},
                 {"drainTimeoutSecs", m.proxy->drainTimeoutSecs},
                 {"env", m.proxy->env}};
  }
  // The field is either a text such as "all" or a list of numbers. The pointer is null for the
  // list form, and the tree then holds an array in place of a string.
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

// Every key but the required ones may be absent, and then reads as the
// manifest's documented default.
const oracle::Shape& manifest_shape() {
  using oracle::defaulted_member;
  // Built by a lambda run once and kept for the whole process, as the shape doesn't depend on the
  // input and the function is called twice for each manifest that reads.
  static const auto shape = [] {
    const Tree empty_map = Tree::object();
    const auto cache_disk = oracle::record_shape({"hostPath", defaulted_member("label", nullptr),
                                                  defaulted_member("containerPath", nullptr),
                                                  defaulted_member("budgetGb", nullptr),
                                                  defaulted_member("readOnly", false)});
    // The variants' fields follow the tag, so an array form is read without it.
    const auto nfs = oracle::record_shape({"host", "export", defaulted_member("subpath", nullptr),
                                           defaulted_member("nfsPort", nullptr), defaulted_member("mountPort", nullptr),
                                           defaulted_member("uid", nullptr), defaulted_member("gid", nullptr)});
    // These defaults are stated twice on purpose: this object is what the manifest holds when
    // "peerServe" is absent as a whole, while the member defaults below apply when it is there but
    // incomplete. With {"maxSessions": 8}, for example, enabled is still true and aggregateMiBps
    // 0. A changed default has to change in both places, and the same goes for the eviction
    // settings.
    const Tree peer_serve_defaults = {{"enabled", true}, {"aggregateMiBps", 0}, {"maxSessions", 4}};
    const Tree eviction_defaults = {{"allowUnmanaged", false}, {"freeSpaceFloorGb", nullptr}};
    return oracle::record_shape({
        defaulted_member("schemaVersion", 2),
        "image",
        defaulted_member("containerName", "gpu-zorvane"),
        defaulted_member("mode", "worker"),
        defaulted_member("cluster", "default"),
        defaulted_member("networkMode", "host"),
        defaulted_member("gpus", "all"),
        defaulted_member("restartPolicy", "unless-stopped"),
        "dataRoot",
        defaulted_member("cacheDisks", Tree::array(), oracle::list_shape(cache_disk)),
        defaulted_member("sharedOrigin", nullptr,
                         oracle::variants_shape("kind", {{"path", oracle::record_shape({"hostPath"})}, {"nfs", nfs}})
                             .or_null()),
        defaulted_member("sharedOriginInventory", true),
        defaulted_member("ports", empty_map, oracle::map_shape()),
        defaulted_member("env", empty_map, oracle::map_shape()),
        defaulted_member("secretsRef", empty_map, oracle::map_shape()),
        defaulted_member("ledBinary", nullptr),
        defaulted_member("peerServe", peer_serve_defaults,
                         oracle::record_shape({defaulted_member("enabled", true),
                                               defaulted_member("aggregateMiBps", 0, {}, "aggregateMibps"),
                                               defaulted_member("maxSessions", 4)})),
        defaulted_member("eviction", eviction_defaults,
                         oracle::record_shape({defaulted_member("allowUnmanaged", false),
                                               defaulted_member("freeSpaceFloorGb", nullptr)})),
        defaulted_member("externalRental", false),
        defaulted_member("proxy", nullptr,
                         oracle::record_shape({defaulted_member("containerName", "gpu-zorvane-proxy"), "listenPort",
                                               defaulted_member("drainTimeoutSecs", 900),
                                               defaulted_member("env", empty_map, oracle::map_shape())})
                             .or_null()),
    });
  }();
  return shape;
}

// What the node shows of its manifest to the controller and the host's status:
// every field as the file holds it, but none of what stays on the node (the
// environment, the shared origin, the restart and eviction settings), and of the
// secrets only their names, in order.
void check_public_view(const gpuz::Manifest& m, const gpuz::json::Value& view) {
  // Spelled as manifest_to_value writes the keys. A field added to the manifest is expected in the
  // public view until its key is listed here, so leaving out a private one makes the check demand
  // that it be shown.
  static const std::set<std::string, std::less<>> kKeptOnTheNode = {"restartPolicy", "sharedOrigin",
                                                                    "sharedOriginInventory", "env", "eviction"};
  // The expected view is derived from the file's own value, so each shown field must have the same
  // form in both. The last comparison is exact: a key too many in the view fails as much as a
  // missing one.
  const gpuz::json::Value file = gpuz::manifest_to_value(m);
  GPUZ_FUZZ_CHECK(view.is_object());
  gpuz::json::Value expected = gpuz::json::Value::object();
  for (const auto& [key, value] : file.items()) {
    if (key == "secretsRef") {
      // Only the map's keys are copied, in the map's order; the references they point to stay out.
      // The list also goes under another key, "secretKeys", and is an empty array when there are
      // no secrets.
      gpuz::json::Value names = gpuz::json::Value::array();
      for (const auto& [name, ref] : m.secretsRef) names.push_back(name);
      expected["secretKeys"] = names;
    } else if (!kKeptOnTheNode.contains(key)) {
      expected[key] = value;
    }
  }
  GPUZ_FUZZ_CHECK(view == expected);
}

// White space in Unicode's sense (White_Space): what an operator's blank field holds.
bool unicode_space(char32_t c) {
  // Takes a code point, not a byte, so longer sequences must be decoded first. The range ends at
  // U+200A: a zero width space (U+200B) is not white space here, and a field holding just that is
  // not blank.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The text's characters (UTF-8; a byte that starts none stands for itself).
std::vector<std::pair<char32_t, std::string_view>> characters(std::string_view s) {
  // Each entry pairs a code point with the bytes it was read from. The views point into `s`, so
  // the text must outlive the result.
  std::vector<std::pair<char32_t, std::string_view>> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length, and the mask then keeps its payload
    // bits. For E2 80 83, 0xE2 >> 4 is 14, so n is 3 and c starts as 0xE2 & 0x0F = 2; the next two
    // bytes bring it to 0x80 and then 0x2003, an em space.
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    char32_t c = n == 1 ? b : b & (0x7f >> n);
    // A sequence cut off by the end of the text is ruled out before its bytes are looked at, and
    // the loop below tests `whole` first, so nothing past the end is read.
    bool whole = i + n <= s.size();
    for (std::size_t k = 1; whole && k < n; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      whole = (cont & 0xc0) == 0x80;
      c = c << 6 | (cont & 0x3f);
    }
    // A broken sequence gives up one byte only, and reading resumes at the next. Each pass moves
    // on by at least one byte, and the views put together are the whole text again.
    const std::size_t taken = whole ? n : 1;
    out.emplace_back(whole ? c : char32_t{b}, s.substr(i, taken));
    i += taken;
  }
  return out;
}

// Strips white space from both ends and leaves it inside. The original bytes are copied, not
// encoded anew, so malformed ones survive. A text of white space alone comes out empty, which is
// how manifest_fault tells a blank field.
std::string trimmed(std::string_view s) {
  auto chars = characters(s);
  std::size_t first = 0, last = chars.size();
  while (first < last && unicode_space(chars[first].first)) ++first;
  while (last > first && unicode_space(chars[last - 1].first)) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) out += chars[i].second;
  return out;
}

// What the node's check must say of a manifest: the first rule it breaks (a
// message that names a value is given by its start), or nothing.
std::optional<std::string> manifest_fault(const gpuz::Manifest& m) {
  // The order of the rules matters: check_validation compares the first broken one, so a manifest
  // with several faults passes only if the node's check reports the same one first.
  if (m.schemaVersion != 2) return "manifest.schemaVersion is ";
  if (trimmed(m.dataRoot).empty()) return "manifest.dataRoot is empty";
  if (trimmed(m.containerName).empty()) return "manifest.containerName is empty";
  if (m.peerServe.maxSessions == 0) return "manifest.peerServe.maxSessions must be positive";
  // The image is trimmed but the mode is compared as it stands: a blank image makes no app
  // container, while a mode of "worker " with a space counts as other than worker.
  const bool app_container = !trimmed(m.image).empty() && m.mode != "worker";
  if (!m.proxy) {
    if (app_container) return "a controller manifest declares its proxy container (manifest.proxy)";
    return std::nullopt;
  }
  if (!app_container) return "manifest.proxy belongs to a controller manifest only (an image and a mode other than worker)";
  const auto& p = *m.proxy;
  // Both names are compared trimmed, so "app " and "app" are the same name and are refused.
  if (trimmed(p.containerName).empty() || trimmed(p.containerName) == trimmed(m.containerName))
    return "manifest.proxy.containerName must be set and differ from the app container's";
  if (p.listenPort == 0) return "manifest.proxy.listenPort must be a port in 1..65535";
  if (p.drainTimeoutSecs == 0) return "manifest.proxy.drainTimeoutSecs must be positive";
  // Keys are matched exactly, case included. With several forbidden keys, the one the map yields
  // first is named, and the message ends in that key.
  for (const auto& [key, value] : p.env) {
    for (const char* derived : {"GPUZ_ROLE", "GPUZ_LISTEN_ADDR", "GPUZ_STATE_DIR", "GPUZ_READY_FILE", "GPUZ_TOKEN"})
      if (key == derived) return "manifest.proxy.env cannot set " + key;
  }
  return std::nullopt;
}

void check_validation(const gpuz::Manifest& m) {
  const auto got = gpuz::validate_node_manifest(m);
  const auto expected = manifest_fault(m);
  // Both sides must agree on valid or not, and on a refusal the error must begin with the expected
  // text. `got.ok() ||` also keeps *expected from being read when there is none.
  if (got.ok() == !expected && (got.ok() || got.error().starts_with(*expected))) return;
  std::fprintf(stderr, "oracle failed: the manifest check says \"%s\", the rules say \"%s\"\n",
               got.ok() ? "valid" : got.error().c_str(), expected ? expected->c_str() : "valid");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text_in = gpuz::fuzz::as_text(data, size);
  auto m = gpuz::manifest_from_text(text_in);
  // A refused text ends the run here; the checks below speak only of manifests that read.
  if (!m) return 0;
  auto input = gpuz::fuzz::input_tree(text_in);
  // What the node accepts must be JSON to the other parser too, and check_read needs its tree to
  // compare against.
  GPUZ_FUZZ_CHECK(input.has_value());
  gpuz::fuzz::check_read(*input, seen(*m), manifest_shape());
  gpuz::fuzz::check_required_refused(*input, manifest_shape(),
                                     [](std::string_view t) { return gpuz::manifest_from_text(t).ok(); });
  check_validation(*m);
  check_public_view(*m, gpuz::manifest_public_view(*m));

  // The round trip is first made through the value alone, then through text, so a field lost in
  // the conversion shows up apart from one lost in writing or parsing.
  const auto value = gpuz::manifest_to_value(*m);
  auto from_value = gpuz::manifest_from_value(value);
  GPUZ_FUZZ_CHECK(from_value.ok() && *from_value == *m);
  // The text the file holds after a write.
  auto text = gpuz::json::dump_pretty(value);
  GPUZ_FUZZ_CHECK(text.ok());
  auto again = gpuz::manifest_from_text(*text);
  GPUZ_FUZZ_CHECK(again.ok() && *again == *m);
  check_validation(*again);
  // The second write must match the first byte for byte. This also catches what comparing
  // manifests can't, such as keys written in another order or a number in another form.
  auto rewritten = gpuz::json::dump_pretty(gpuz::manifest_to_value(*again));
  GPUZ_FUZZ_CHECK(rewritten.ok() && *rewritten == *text);
  return 0;
}
