/*
 * Turns a private repository's record into JSON text and back, and decides whether the repository
 * on disk still matches it. Text is built in a fixed order: begin prints the record with an empty
 * file list and splits it at the bracket, add inserts one entry per file, and finish appends the
 * part split off. Writing completes that text first, then goes through a temporary and a rename.
 * Reading parses strictly, tests the record against the handle and revision the caller expects,
 * and only then looks at the snapshot's files.
 */
#include "cache/private_metadata.hpp"

#include "base/files.hpp"
#include "base/text/hex.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

namespace gpuz::cache {

namespace fs = std::filesystem;
using json::Need;
using json::Node;
using json::ReadError;
using json::RecordSpec;
using json::UnknownKeys;
using json::Value;

namespace {

// 2147483647, the largest signed 32-bit value, itself allowed. Parsing accepts any u64; the bound
// is applied in private_metadata_is_coherent.
constexpr std::uint64_t kMaxArchitecture = (std::uint64_t{1} << 31) - 1;

json::ReadResult<PrivateModelArchitecture> read_architecture(const Node& n) {
  static const RecordSpec spec{"struct PrivateModelArchitecture",
                               {{"numAttentionHeads", Need::Optional},
                                {"numKeyValueHeads", Need::Optional},
                                {"maxPositionEmbeddings", Need::Optional},
                                {"hiddenSize", Need::Optional},
                                {"numHiddenLayers", Need::Optional}},
                               UnknownKeys::Refuse};
  PrivateModelArchitecture a;
  // The field index counts keys in the order of the spec above, so this array must keep the same
  // order. Swapping two entries in one place alone would store a number under the wrong name
  // without any error.
  std::optional<std::uint64_t>* slots[] = {&a.numAttentionHeads, &a.numKeyValueHeads, &a.maxPositionEmbeddings,
                                           &a.hiddenSize, &a.numHiddenLayers};
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Result<void, ReadError> {
    return json::into(*slots[field], json::read_optional(v, json::read_u64));
  });
  if (!r) return Err{std::move(r).error()};
  return a;
}

json::ReadResult<PrivateModelMetadata> read_metadata(const Node& n) {
  static const RecordSpec spec{"struct PrivateModelMetadata",
                               {{"version", Need::Required},
                                {"handle", Need::Required},
                                {"manifest", Need::Required},
                                {"architecture", Need::Required}},
                               UnknownKeys::Refuse};
  PrivateModelMetadata m;
  auto r = json::read_record(n, spec, [&](std::size_t field, const Node& v) -> Result<void, ReadError> {
    // The case numbers are positions in the spec's key list; default stands for 3, "architecture".
    // Keys may come in another order in the text, but the spec and this switch must be changed
    // together.
    switch (field) {
      case 0: return json::into(m.version, json::read_u32(v));
      case 1: return json::into(m.handle, json::read_string(v));
      case 2: return json::into(m.manifest, cache::weights::read_weights_manifest(v));
      default: return json::into(m.architecture, read_architecture(v));
    }
  });
  if (!r) return Err{std::move(r).error()};
  return m;
}

// read_architecture refuses unknown keys, so a key added here needs an entry in its spec and its
// slots, or records written with it could not be read back.
Value architecture_value(const PrivateModelArchitecture& a) {
  Value v = Value::object();
  v["numAttentionHeads"] = json::optional_value(a.numAttentionHeads);
  v["numKeyValueHeads"] = json::optional_value(a.numKeyValueHeads);
  v["maxPositionEmbeddings"] = json::optional_value(a.maxPositionEmbeddings);
  v["hiddenSize"] = json::optional_value(a.hiddenSize);
  v["numHiddenLayers"] = json::optional_value(a.numHiddenLayers);
  return v;
}

// Tests each piece between slashes, not just the first: "a/.gpuz.x" gives "a", then ".gpuz.x", and
// is reserved. The dot after "gpuz" counts, so ".gpuz-private.json" is not matched, and neither is
// "x.gpuz.y".
bool component_reserved(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.starts_with(".gpuz.")) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Compares whole path components, so "/a/bc" is not within "/a/b", as a plain text prefix test
// would claim. A path is within itself. Nothing is resolved here: both paths must already be
// canonical, or ".." and links would mislead the result.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

Value serialize_private_model_metadata(const PrivateModelMetadata& m) {
  Value v = Value::object();
  v["version"] = m.version;
  v["handle"] = m.handle;
  v["manifest"] = cache::weights::weights_manifest_to_value(m.manifest);
  v["architecture"] = architecture_value(m.architecture);
  return v;
}

json::ReadResult<PrivateModelMetadata> deserialize_private_model_metadata(std::string_view bytes) {
  return json::read_text(bytes, read_metadata);
}

namespace {

// Where the manifest's file list stands in a frame pretty-printed with an empty
// list: a key at that indentation, before a line end, is no string's content.
constexpr std::string_view kEmptyFileList = "\n    \"files\": []";
// What one file's entry is indented by inside the list, and what stands before
// the list's closing bracket once it holds entries.
constexpr std::string_view kEntryIndent = "      ";
constexpr std::string_view kListEnd = "\n    ";

}  // namespace

Result<PrivateMetadataText, PrivateMetadataTextError> PrivateMetadataText::begin(const PrivateModelMetadata& frame,
                                                                                 bool keep_text) {
  using Kind = PrivateMetadataTextError::Kind;
  // Copied field by field so that a long file list is neither copied nor printed. A field added to
  // the record or its manifest must be copied here too, or the text would carry that field's
  // default.
  PrivateModelMetadata bare{frame.version, frame.handle, {}, frame.architecture};
  bare.manifest.version = frame.manifest.version;
  bare.manifest.total_size = frame.manifest.total_size;
  bare.manifest.root_sha256 = frame.manifest.root_sha256;
  auto whole = json::dump_pretty(serialize_private_model_metadata(bare));
  if (!whole) return Err{PrivateMetadataTextError{Kind::Unserializable, std::move(whole).error()}};
  const std::size_t at = whole->find(kEmptyFileList);
  if (at == std::string::npos) {
    return Err{PrivateMetadataTextError{Kind::Unserializable, "the record's file list is not where it belongs"}};
  }
  const std::size_t open = at + kEmptyFileList.size() - 1;  // just past '['
  PrivateMetadataText t;
  t.keep_ = keep_text;
  t.rest_ = whole->substr(open);  // "]" and everything after the list
  // Set before the first append, whose limit check uses size() and so must already count the bytes
  // still to come. A frame too large even without files is refused right here.
  t.closing_ = t.rest_.size();
  if (auto r = t.append(std::string_view(*whole).substr(0, open)); !r) return Err{std::move(r).error()};
  return t;
}

// Counts the piece whether or not the text is kept, so a size-only pass refuses the same records.
// Text of exactly the limit is accepted. After a refusal the count stays raised, and a further add
// is refused as well.
Result<void, PrivateMetadataTextError> PrivateMetadataText::append(std::string_view piece) {
  size_ += piece.size();
  // A larger record would be written and then never read back.
  if (size() > kPrivateMetadataMaxBytes) {
    // clear() alone keeps the capacity; shrink_to_fit asks for the memory to be given back, as the
    // text is of no more use.
    text_.clear();
    text_.shrink_to_fit();
    return Err{PrivateMetadataTextError{PrivateMetadataTextError::Kind::TooLarge, {}, size()}};
  }
  if (keep_) text_.append(piece);
  return {};
}

// Prints the entry through a manifest holding just this file, so its keys, their order and the
// escaping come from the same serializer as a whole record.
Result<void, PrivateMetadataTextError> PrivateMetadataText::add(const weights::ManifestFile& f) {
  weights::WeightsManifest one;
  one.files.push_back(f);
  auto entry = json::dump_pretty(cache::weights::weights_manifest_to_value(one)["files"][0]);
  if (!entry) return Err{PrivateMetadataTextError{PrivateMetadataTextError::Kind::Unserializable, std::move(entry).error()}};
  // The entry printed alone, indented as inside the list: strings are printed with
  // their line ends escaped, so every line end of the text begins a new line.
  std::string piece;
  // Room for eight lines' indents is only an estimate; an entry with more lines makes the string
  // grow.
  piece.reserve(entry->size() + 8 * kEntryIndent.size());
  // The separator goes before an entry, not after it, so the last one needs no comma removed.
  piece.append(files_ == 0 ? "\n" : ",\n");
  piece.append(kEntryIndent);
  // Copies each line with its line end, then indents the next one; the first line was indented
  // above. An entry of three lines thus gets six spaces before each, and its last line, which has
  // no line end, leaves through the break.
  for (std::size_t from = 0;;) {
    const std::size_t line_end = entry->find('\n', from);
    if (line_end == std::string::npos) {
      piece.append(*entry, from);
      break;
    }
    piece.append(*entry, from, line_end + 1 - from);
    piece.append(kEntryIndent);
    from = line_end + 1;
  }
  // An empty list closes as "[]", but one with entries puts its bracket on a line of its own,
  // which takes 5 more bytes. They are added once, with the first file, and before append so that
  // its limit check counts them.
  if (files_ == 0) closing_ += kListEnd.size();
  ++files_;
  return append(piece);
}

// Ends the object's use: the tail and the text are both moved out, so it can be called once, after
// the last add.
Result<std::string, PrivateMetadataTextError> PrivateMetadataText::finish() {
  const std::string rest = std::move(rest_);
  // From here append counts the closing bytes in size_. Keeping them in closing_ as well would
  // count them twice and refuse a record just under the limit.
  closing_ = 0;
  if (files_ > 0) {
    if (auto r = append(kListEnd); !r) return Err{std::move(r).error()};
  }
  if (auto r = append(rest); !r) return Err{std::move(r).error()};
  return std::move(text_);
}

Result<std::string, PrivateMetadataTextError> private_model_metadata_text(const PrivateModelMetadata& m) {
  auto text = PrivateMetadataText::begin(m, true);
  if (!text) return Err{std::move(text).error()};
  for (const auto& f : m.manifest.files) {
    if (auto r = text->add(f); !r) return Err{std::move(r).error()};
  }
  return text->finish();
}

Result<void, std::string> write_private_model_metadata(const fs::path& repo_dir, const PrivateModelMetadata& m) {
  // The text is finished before the temporary is opened, so a record that is too large or cannot
  // be serialized leaves the files on disk untouched.
  auto text = private_model_metadata_text(m);
  if (!text) {
    const auto& e = text.error();
    if (e.kind == PrivateMetadataTextError::Kind::Unserializable) {
      return Err{fmt::format("serialize private model metadata: {}", e.text)};
    }
    return Err{fmt::format("serialize private model metadata: the record passes the limit of {} bytes",
                           kPrivateMetadataMaxBytes)};
  }
  fs::path tmp = repo_dir / ".gpuz-private.json.tmp";
  // Never through a link planted at the temporary's name.
  auto fd = open_nofollow(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return Err{fmt::format("write private model metadata: {}", fd.error().message())};
  if (auto w = write_all_fd(fd->get(), *text); !w) {
    return Err{fmt::format("write private model metadata: {}", w.error().message())};
  }
  fd->reset();
  std::error_code ec;
  // Both names are in the same directory, so the rename replaces the old record in one step and a
  // reader opens either the old one or the new one.
  fs::rename(tmp, repo_dir / kPrivateMetadataFile, ec);
  if (ec) return Err{fmt::format("publish private model metadata: {}", ec.message())};
  return {};
}

bool is_valid_private_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64) return false;
  // Explicit ranges keep the answer independent of the locale and refuse capitals and bytes above
  // 127.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : slug) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  if (!alnum(slug.front()) || !alnum(slug.back())) return false;
  return slug.find("--") == std::string_view::npos && slug.find("..") == std::string_view::npos;
}

// Judges the record by itself and against the caller's values, without touching the file system.
// The number of files is bounded before the loop over them.
bool private_metadata_is_coherent(const PrivateModelMetadata& m, std::string_view expected_handle,
                                  std::string_view expected_root) {
  if (m.version != 1 || m.handle != expected_handle) return false;
  // "gpuz/" is five characters; the prefix test runs first, so substr(5) cannot start past the
  // end.
  if (!expected_handle.starts_with("gpuz/") || !is_valid_private_slug(expected_handle.substr(5))) return false;
  const auto& man = m.manifest;
  if (man.version != 1 || man.files.empty() || man.files.size() > weights::kManifestMaxFiles) return false;
  // The shape of the root matters beyond equality: read_private_model_metadata uses it as a
  // directory name under "snapshots".
  if (man.root_sha256 != expected_root || !cache::weights::is_sha256_digest(expected_root)) return false;
  if (!cache::weights::manifest_is_consistent(man) || man.total_size >= weights::kManifestSizeLimit) return false;
  for (const auto* n : {&m.architecture.numAttentionHeads, &m.architecture.numKeyValueHeads,
                        &m.architecture.maxPositionEmbeddings, &m.architecture.hiddenSize,
                        &m.architecture.numHiddenLayers}) {
    // An unknown number passes; a known one must be from 1 to 2147483647, so 0 and 2147483648 are
    // refused.
    if (*n && (**n < 1 || **n > kMaxArchitecture)) return false;
  }
  // Holds views into the manifest's own paths, which outlive it. Paths are compared byte for byte,
  // so "a" and "A" count as two files.
  std::unordered_set<std::string_view> seen;
  for (const auto& f : man.files) {
    if (!cache::weights::validate_relative_path(f.path, "private manifest file path")) return false;
    if (component_reserved(f.path) || !cache::weights::is_sha256_digest(f.sha256) || f.size >= weights::kManifestSizeLimit) return false;
    if (!seen.insert(f.path).second) return false;
  }
  return true;
}

std::optional<PrivateModelMetadata> read_private_model_metadata(const fs::path& repo_dir,
                                                                std::string_view expected_handle,
                                                                std::string_view expected_revision) {
  // Opened without following a link, then checked on the open descriptor, so the
  // file that is measured is the file that is read.
  auto fd = open_nofollow(repo_dir / kPrivateMetadataFile, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st;
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO has that name; this test then
  // turns it away.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Checked before the buffer is sized, so a huge file cannot cause a huge allocation.
  if (static_cast<std::uint64_t>(st.st_size) > kPrivateMetadataMaxBytes) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // read may return fewer bytes than asked, so each round continues at got. Bytes added to the
  // file after fstat are not read.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // shrank or failed while read
    got += static_cast<std::size_t>(n);
  }
  auto m = deserialize_private_model_metadata(bytes);
  if (!m) return std::nullopt;
  // Must come before the paths below are built, since it is what validates the root and every file
  // path in the record.
  if (!private_metadata_is_coherent(*m, expected_handle, expected_revision)) return std::nullopt;
  std::error_code ec;
  fs::path repo = fs::canonical(repo_dir, ec);
  if (ec || !fs::is_directory(repo, ec)) return std::nullopt;
  fs::path snapshot = repo_dir / "snapshots" / m->manifest.root_sha256;
  if (!fs::is_directory(snapshot, ec)) return std::nullopt;
  for (const auto& f : m->manifest.files) {
    // A snapshot entry may be a link, and it counts as long as its final target lies inside the
    // repository. A missing file makes canonical fail and set ec.
    fs::path real = fs::canonical(snapshot / f.path, ec);
    if (ec || !is_within(real, repo)) return std::nullopt;
    struct stat fst;
    if (::stat(real.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) return std::nullopt;
    // Files are matched by size; their digests are not recomputed here.
    if (static_cast<std::uint64_t>(fst.st_size) != f.size) return std::nullopt;
  }
  return std::move(m).value();
}

}  // namespace gpuz::cache
