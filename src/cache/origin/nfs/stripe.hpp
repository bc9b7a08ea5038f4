// Copies one range of an origin file (or the ranges of several) into local
// partial files with several reader tasks, each on its own session with several
// READs in flight. It starts with one reader and adds one at a time while each
// addition pays off; stripes arrive out of order and are written in order, each
// paced.
#pragma once

#include "base/digest.hpp"
#include "cache/origin/nfs/read.hpp"
#include "cache/origin/nfs/session.hpp"
#include "traffic/pacer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::cache::nfs {

inline constexpr std::uint64_t kStripeSize = 1048576;
inline constexpr std::size_t kStripeWindow = 32;
inline constexpr std::size_t kStripeChannel = 38;
inline constexpr std::uint32_t kMaxStripeReaders = 6;
inline constexpr std::uint64_t kMinStripesToGrow = 33;
inline constexpr double kNewcomerGain = 1.12;
inline constexpr double kLimiterCap = 0.9;
// Ranges this long or longer go through the striped reader.
inline constexpr std::uint64_t kStripedReadThreshold = 8388608;

struct StripedReadInput {
  std::filesystem::path destination;
  // Called with ("received", stripe length) for every stripe written.
  std::function<void(std::string_view, std::uint64_t)> progress;
  SharedOriginNfs origin;
  OriginTimings timings;
  Handle file;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::shared_ptr<traffic::TransferPacer> limiter;
  Clock::duration stall_limit = std::chrono::seconds(60);
  Clock::duration window = std::chrono::milliseconds(400);
};

// The fan-out decision after one measured window; the reader count moves by one
// at most.
struct RampStep {
  double rate = 0;  // bytes per second
  bool capped = false;
  bool can_grow = false;
  bool retire = false;  // the newcomer brought no gain: one reader less, ramp frozen
  bool grow = false;    // one reader more, judged on the next window
  std::uint32_t readers_before = 0;
  double best_before = 0;
};

class StripeRamp {
 public:
  // `limiter_rate` 0 means no limit.
  RampStep on_window(double rate, std::uint64_t stripes_left, std::uint64_t limiter_rate);
  std::uint32_t readers() const { return readers_; }
  bool frozen() const { return frozen_; }

 private:
  std::uint32_t readers_ = 1;
  double best_ = 0;
  bool judging_ = false;
  bool frozen_ = false;
};

awaitable<Result<void, std::string>> striped_origin_read(StripedReadInput input);

// One file's range of a read over several files.
struct StripedReadPart {
  std::filesystem::path destination;
  std::function<void(std::string_view, std::uint64_t)> progress;
  Handle file;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // When set, fed every byte of the range, in order, as it is written: the file's
  // digest without reading it back.
  std::shared_ptr<Digest> digest;
};

struct StripedReadsInput {
  std::vector<StripedReadPart> parts;
  SharedOriginNfs origin;
  OriginTimings timings;
  std::shared_ptr<traffic::TransferPacer> limiter;
  Clock::duration stall_limit = std::chrono::seconds(60);
  Clock::duration window = std::chrono::milliseconds(400);
  // READs each reader keeps in flight, and the largest it sends (0: what the
  // session agreed to); the benchmark sweeps them.
  std::size_t reads_in_flight = kReadsInFlight;
  std::uint32_t read_size = 0;
};

// Several files through the one set of readers: their stripes are read as one
// sequence, so the readers, the window, the stripe channel and the ramp are those
// of one read, whatever the number of files. Up to four files are read side by
// side, a few stripes of each in turn, so that their digests are fed on as many
// threads; each file is written in order. The failures are those of
// `striped_origin_read`.
awaitable<Result<void, std::string>> striped_origin_read_parts(StripedReadsInput input);

}  // namespace gpuz::cache::nfs
