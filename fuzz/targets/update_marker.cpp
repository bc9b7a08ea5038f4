// The update marker a freshly installed executable is put on probation with: read
// at every start, counted against and written back under its lock. Input: the
// marker file's bytes; the clock of the start is fixed. A marker read holds what
// the file says in every field.
#include "selfupdate/marker.hpp"

#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
namespace su = gpuz::selfupdate;

constexpr std::uint64_t kNowMs = 1'800'000'000'000;
// Starts older than two minutes no longer count towards a rollback.
constexpr std::uint64_t kWindowMs = 120'000;

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/gpuz-fuzz-update-marker-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& scratch() {
  static Scratch s;
  return s.dir;
}

// The marker under the keys of its file, read straight from its fields.
gpuz::fuzz::Tree seen(const su::UpdateMarker& m) {
  return gpuz::fuzz::Tree{{"state", m.state},
                          {"version", m.version},
                          {"updated_at_ms", m.updated_at_ms},
                          {"boots", m.boots},
                          {"rolled_back", m.rolled_back},
                          {"rollback_reason", gpuz::fuzz::or_null(m.rollback_reason)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = gpuz::fuzz::as_text(data, size);
  const fs::path marker = su::update_marker_path(scratch());
  std::ofstream(marker, std::ios::binary | std::ios::trunc) << text;
  auto loaded = su::load_update_marker(marker);
  if (loaded) {
    auto input = gpuz::fuzz::input_tree(text);
    GPUZ_FUZZ_CHECK(input.has_value());
    static const auto shape = gpuz::fuzz::record_shape(
        {"state", "version", "updated_at_ms", gpuz::fuzz::defaulted_member("boots", gpuz::fuzz::Tree::array()),
         gpuz::fuzz::defaulted_member("rolled_back", false), gpuz::fuzz::defaulted_member("rollback_reason", nullptr)},
        /*array_form=*/false);
    gpuz::fuzz::check_read(*input, seen(*loaded), shape);
    // Without any one of its required keys the same file is no marker.
    const fs::path lacking = scratch() / "lacking.json";
    gpuz::fuzz::check_required_refused(*input, shape, [&](std::string_view t) {
      std::ofstream(lacking, std::ios::binary | std::ios::trunc) << t;
      return su::load_update_marker(lacking).ok();
    });
    // What was read is written and read back unchanged.
    const fs::path copy = scratch() / "copy.json";
    if (!su::write_update_marker(copy, *loaded)) std::abort();
    auto again = su::load_update_marker(copy);
    if (!again || !(*again == *loaded)) std::abort();
  }
  // A start counted against any marker (with no executable to restore) leaves a
  // marker that still reads, or leaves an unreadable one alone.
  const auto locate = []() -> gpuz::Result<fs::path, std::error_code> {
    return gpuz::Err{std::make_error_code(std::errc::no_such_file_or_directory)};
  };
  const auto verdict = su::count_start_against_marker(marker, locate, kNowMs);
  if (!loaded) {
    // Nothing to count: the start goes on, on no probation.
    GPUZ_FUZZ_CHECK(verdict.proceed && !verdict.probation_for);
    return 0;
  }
  auto after = su::load_update_marker(marker);
  if (!after) std::abort();
  // The count, worked out from the marker read: a fresh update counts this start
  // and those of the last two minutes (one stamped in the future among them); the
  // third such start rolls it back, which with no executable to restore leaves
  // the start going on, on no probation. A settled marker is left as it was.
  su::UpdateMarker expected = *loaded;
  std::optional<std::uint64_t> probation;
  if (loaded->state == "fresh") {
    expected.boots.clear();
    for (const auto boot : loaded->boots)
      if (boot >= kNowMs || kNowMs - boot <= kWindowMs) expected.boots.push_back(boot);
    expected.boots.push_back(kNowMs);
    if (expected.boots.size() >= 3) {
      expected.state = "rolled_back";
      expected.rolled_back = true;
      const std::string reason = std::to_string(expected.boots.size()) + " restarts within 120s of update to ";
      GPUZ_FUZZ_CHECK(after->rollback_reason && after->rollback_reason->starts_with(reason));
      expected.rollback_reason = after->rollback_reason;
    } else {
      probation = loaded->updated_at_ms;
    }
  }
  GPUZ_FUZZ_CHECK(verdict.proceed);
  if (verdict.probation_for != probation) {
    std::fprintf(stderr, "oracle failed: the start is counted %s probation, the marker says %s\n",
                 verdict.probation_for ? "on" : "with no", probation ? "on" : "none");
    std::abort();
  }
  GPUZ_FUZZ_CHECK(*after == expected);
  return 0;
}
