/*
 * Keeps certificate files and image aliases on disk, each published by writing a temporary beside
 * the target and renaming it over the final name. Certificates go through write_file_atomically,
 * which uses a fresh name per write and owner-only mode for keys. Aliases have their own shorter
 * path with one fixed temporary per reference. Writers return the failing step as text, while
 * reading an alias turns every failure into no alias, so that the caller simply pulls again.
 */
#include "fetch/image/records.hpp"

#include "base/digest.hpp"
#include "base/files.hpp"
#include "config.hpp"

#include <fmt/format.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gpuz::fetch {

namespace fs = std::filesystem;

std::filesystem::path docker_certs_base() {
  // An empty value would put the node's key files in the working directory.
  if (auto v = env_non_empty("GPUZ_DOCKER_CERTS_DIR")) return fs::path(*v);
  return "/etc/docker/certs.d";
}

namespace {

// Separates writes of the same target within one process; the pid in the temporary's name
// separates processes.
std::atomic<std::uint64_t> g_temp_seq{0};

// Opens a temporary that nobody else holds: created here, never through a link.
// A leftover of the same name (a crashed run that had this pid) is replaced.
Result<UniqueFd, std::error_code> create_temporary(const fs::path& temp, mode_t mode) {
  // O_EXCL makes the open fail when the name exists, so the bytes and the mode always belong to a
  // file created by this call.
  const int flags = O_WRONLY | O_CREAT | O_EXCL;
  auto fd = open_nofollow(temp, flags, mode);
  // Only an existing name is cleared and tried again, once. Any other error, or a second
  // collision, goes back to the caller.
  if (!fd && fd.error() == std::errc::file_exists) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    fd = open_nofollow(temp, flags, mode);
  }
  return fd;
}

}  // namespace

Result<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes, bool private_file) {
  const fs::path parent = target.parent_path();
  // A bare "ca.crt" has no parent and "dir/" has no file name; neither gives a place for the
  // sibling temporary.
  if (parent.empty() || !target.has_filename()) return Err{std::string("certificate path has no parent")};
  std::error_code ec;
  fs::create_directories(parent, ec);
  // The error code is tested rather than the return value, which is false when the directory
  // already exists.
  if (ec) return Err{fmt::format("create certs.d: {}", ec.message())};
  const std::uint64_t seq = g_temp_seq.fetch_add(1);
  // For "client.key", pid 4242 and the first write this is ".client.key.4242.0.tmp". It sits in
  // the target's own directory because a rename cannot cross file systems.
  const fs::path temp = parent / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), seq);
  // A key must never be readable by others, not even for the moment before a chmod.
  auto fd = create_temporary(temp, private_file ? 0600 : 0666);
  if (!fd) return Err{fmt::format("write certs.d: {}", fd.error().message())};
  // Removes the temporary under a separate error code, so a failed cleanup does not replace the
  // error being reported. Every failure after the file is created must go through here.
  auto fail = [&temp](std::string text) -> Result<void, std::string> {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return Err{std::move(text)};
  };
  if (auto w = write_all_fd(fd->get(), bytes); !w) return fail(fmt::format("write certs.d: {}", w.error().message()));
  // Exactly owner read and write, whatever the umask took away.
  if (private_file && ::fchmod(fd->get(), 0600) != 0)
    return fail(fmt::format("chmod client key: {}", last_error().message()));
  // The descriptor is closed before the file appears under its final name.
  fd->reset();
  fs::rename(temp, target, ec);
  if (ec) return fail(fmt::format("publish certs.d: {}", ec.message()));
  return {};
}

Result<void, std::string> install_registry_certificates(const fs::path& base, std::string_view registry_address,
                                                        std::string_view ca_pem, std::string_view cert_pem,
                                                        std::string_view key_pem) {
  // Joining an absolute path would discard the base, so the address must hold no separators;
  // from_lan checks the host before it builds one.
  const fs::path dir = base / std::string(registry_address);
  // The three files are published one by one, not as a set: a failure stops the sequence and
  // leaves the earlier ones in place.
  if (auto r = write_file_atomically(dir / "ca.crt", ca_pem, false); !r) return r;
  if (auto r = write_file_atomically(dir / "client.cert", cert_pem, false); !r) return r;
  return write_file_atomically(dir / "client.key", key_pem, true);
}

fs::path image_alias_path(const fs::path& runtime_dir, std::string_view canonical) {
  // A reference may hold slashes and colons and be of any length; its hash is a plain file name of
  // fixed length.
  Digest d;
  d.update(canonical);
  return runtime_dir / "image-aliases" / (d.finish_hex() + ".json");
}

json::ReadResult<ImageAlias> read_image_alias_text(std::string_view text) {
  return json::read_text(text, [](const json::Node& n) -> json::ReadResult<ImageAlias> {
    static const json::RecordSpec spec{"struct ImageAlias",
                                       {{"canonical", json::Need::Required}, {"image_id", json::Need::Required}}};
    ImageAlias a;
    // The target pointers stand in the same order as the keys in the spec; keep the two in step
    // when adding a field.
    auto read = json::read_string_fields(n, spec, {&a.canonical, &a.image_id});
    if (!read) return Err{std::move(read).error()};
    return a;
  });
}

std::optional<ImageAlias> read_image_alias(const fs::path& runtime_dir, std::string_view canonical) {
  auto text = read_file(image_alias_path(runtime_dir, canonical));
  if (!text) return std::nullopt;
  auto alias = read_image_alias_text(*text);
  // The file name is only a hash, so the stored reference is compared with the one asked for. A
  // record copied under the wrong name is ignored rather than running another image.
  if (!alias || alias->canonical != canonical) return std::nullopt;
  return std::move(alias).value();
}

Result<void, std::string> write_image_alias(const fs::path& runtime_dir, const ImageAlias& alias) {
  const fs::path path = image_alias_path(runtime_dir, alias.canonical);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Err{fmt::format("create image alias dir: {}", ec.message())};
  fs::path temp = path;
  // Swaps ".json" for ".tmp", so the temporary is in the same directory and has the same name on
  // each write for a reference.
  temp.replace_extension(".tmp");
  json::Value record = json::Value::object();
  record["canonical"] = alias.canonical;
  record["image_id"] = alias.image_id;
  // Encoding comes before the open, so a record that cannot be encoded leaves no temporary behind.
  auto encoded = json::dump_compact(record);
  if (!encoded) return Err{fmt::format("encode image alias: {}", encoded.error())};
  // O_TRUNC clears what an interrupted earlier write may have left under this fixed name;
  // otherwise a shorter record would keep the old tail.
  auto fd = open_nofollow(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return Err{fmt::format("write image alias: {}", fd.error().message())};
  if (auto w = write_all_fd(fd->get(), *encoded); !w) return Err{fmt::format("write image alias: {}", w.error().message())};
  fd->reset();
  // Replaces any earlier alias in one step, so read_image_alias finds the old record or the new
  // one, not a partial one.
  fs::rename(temp, path, ec);
  if (ec) return Err{fmt::format("publish image alias: {}", ec.message())};
  return {};
}

}  // namespace gpuz::fetch
