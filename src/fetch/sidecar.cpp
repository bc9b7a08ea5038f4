/*
 * Keeps the progress of a ranged download in a small JSON file next to its destination. Saving
 * takes the live part counters, encodes them and swaps the file in by rename; loading decodes the
 * text and accepts it only if it fits the planned size and its own part lengths. Callers see an
 * empty optional or no effect at all instead of an error, so the worst outcome is lost resume
 * progress.
 */
#include "fetch/sidecar.hpp"

#include "base/json_record.hpp"
#include "base/text/utf8.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace gpuz::fetch {

namespace fs = std::filesystem;

fs::path sidecar_path(const fs::path& destination) {
  // For "/data/model.bin" the result is "/data/.model.bin.gpuz-parts". Staying in the
  // destination's directory lets the temporary file replace the sidecar by a plain rename.
  std::string name = destination.has_filename() ? utf8_lossy(destination.filename().native()) : std::string("file");
  return destination.parent_path() / ("." + name + ".gpuz-parts");
}

fs::path sidecar_temp_path(const fs::path& destination) {
  fs::path p = sidecar_path(destination);
  p += ".tmp";
  return p;
}

std::string encode_sidecar_state(const SidecarState& s) {
  json::Value parts = json::Value::array();
  for (const auto& p : s.parts) {
    json::Value v = json::Value::object();
    v["start"] = p.start;
    v["end"] = p.end;
    v["done"] = p.done;
    parts.push_back(std::move(v));
  }
  json::Value root = json::Value::object();
  root["size"] = s.size;
  root["parts"] = std::move(parts);
  return root.dump();
}

std::optional<SidecarState> decode_sidecar_state(std::string_view text) {
  static const json::RecordSpec part_spec{
      "struct PartState", {{"start", json::Need::Required}, {"end", json::Need::Required}, {"done", json::Need::Required}}};
  static const json::RecordSpec spec{"struct SidecarState",
                                     {{"size", json::Need::Required}, {"parts", json::Need::Required}}};
  auto read_part = [](const json::Node& n) -> json::ReadResult<PartState> {
    PartState p;
    auto r = json::read_record(n, part_spec, [&](std::size_t field, const json::Node& v) {
      // The field number follows the order in part_spec: 0 is start, 1 is end, anything else done.
      // Changing that list means changing this choice.
      return json::into(field == 0 ? p.start : field == 1 ? p.end : p.done, json::read_u64(v));
    });
    if (!r) return Err{std::move(r).error()};
    return p;
  };
  auto read = json::read_text(text, [&](const json::Node& n) -> json::ReadResult<SidecarState> {
    SidecarState s;
    auto r = json::read_record(n, spec, [&](std::size_t field, const json::Node& v) -> Result<void, json::ReadError> {
      if (field == 0) return json::into(s.size, json::read_u64(v));
      return json::into(s.parts, json::read_list(v, read_part));
    });
    if (!r) return Err{std::move(r).error()};
    return s;
  });
  if (!read) return std::nullopt;
  return std::move(read).value();
}

void save_sidecar_state(const fs::path& destination, std::uint64_t size, const std::vector<PartRange>& ranges,
                        const std::vector<std::atomic<std::uint64_t>>& done) {
  SidecarState s;
  s.size = size;
  // Vectors of different length are cut to the shorter one, so neither is read past its end.
  const std::size_t n = std::min(ranges.size(), done.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The counters may still be advancing. Each is loaded once, so the saved state is consistent
    // per part but not one instant across all parts.
    s.parts.push_back(PartState{ranges[i].start, ranges[i].end, done[i].load(std::memory_order_acquire)});
  }
  const std::string text = encode_sidecar_state(s);
  const fs::path tmp = sidecar_temp_path(destination);
  std::error_code ec;
  // O_TRUNC clears a leftover from an interrupted save, and O_NOFOLLOW makes the open fail if the
  // temporary name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  bool ok = true;
  for (std::size_t off = 0; off < text.size();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    // A call interrupted by a signal is repeated from the same offset; a short write only advances
    // the offset and the loop goes on.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(w);
  }
  // Some file systems report a delayed write error only at close, so that too keeps the new file
  // from replacing the old one.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    fs::remove(tmp, ec);
    return;
  }
  fs::rename(tmp, sidecar_path(destination), ec);
  if (ec) fs::remove(tmp, ec);
}

std::optional<SidecarState> load_sidecar_state(const fs::path& destination, std::uint64_t size) {
  std::ifstream in(sidecar_path(destination), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto s = decode_sidecar_state(text.str());
  // Another size means the parts were planned for different content, and their counts say nothing
  // about this download.
  if (!s || s->size != size || s->parts.empty()) return std::nullopt;
  for (const auto& p : s->parts) {
    // A part from 100 to 300 may have at most 200 bytes done; 201 rejects the whole sidecar. An
    // end at or before the start counts as length 0.
    const std::uint64_t length = p.end > p.start ? p.end - p.start : 0;
    if (p.done > length) return std::nullopt;
  }
  return s;
}

void remove_sidecar_files(const fs::path& destination) {
  std::error_code ec;
  fs::remove(sidecar_path(destination), ec);
  fs::remove(sidecar_temp_path(destination), ec);
}

}  // namespace gpuz::fetch
