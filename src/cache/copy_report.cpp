/*
 * Turns a failed copy into one line of text and into its failure class. Both functions switch on
 * the same kind, and for a failure that wraps another they recurse into the wrapped one, so its
 * text ends the line and its class is the answer.
 */
#include "cache/copy_report.hpp"

#include <fmt/format.h>

namespace gpuz::cache {

CopyError CopyError::seed_retries(std::uint32_t attempts, CopyError last) {
  CopyError e;
  e.kind = Kind::SeedRetries;
  e.attempts = attempts;
  // A struct cannot hold itself by value, so the last failure moves to the heap; copies of the
  // outer error then share it, read-only.
  e.inner = std::make_shared<const CopyError>(std::move(last));
  return e;
}

std::string fmt_copy_error(const CopyError& e) {
  using K = CopyError::Kind;
  switch (e.kind) {
    case K::CopyMessage:
    case K::CopyIo: return fmt::format("copy failed: {}", e.text);
    case K::Step: return fmt::format("{}: {}", e.step, e.text);
    case K::PublishConflict: return fmt::format("publish conflict: destination already holds revision {}", e.text);
    case K::Cancelled: return fmt::format("copy failed: {}", kTransferCancelledText);
    case K::Panicked: return fmt::format("copy task panicked: {}", e.text);
    case K::SeedRetries:
      return fmt::format("nfs origin: seed failed after {} attempts: {}", e.attempts,
                         e.inner ? fmt_copy_error(*e.inner) : std::string());
    case K::Plain:
    case K::Class9:
    case K::Class10:
    case K::Class8:
    case K::Message: break;
  }
  return e.text;
}

StageFailureClass copy_error_failure_class(const CopyError& e) {
  using K = CopyError::Kind;
  switch (e.kind) {
    case K::CopyMessage:
    case K::CopyIo:
    case K::Step:
    case K::Class9: return 9;
    // Class 0 is a value and not the absence of one: test the optional, not the number in it.
    case K::Panicked: return 0;
    case K::Class10: return 10;
    case K::Class8: return 8;
    case K::SeedRetries: return e.inner ? copy_error_failure_class(*e.inner) : std::nullopt;
    case K::PublishConflict:
    case K::Plain:
    case K::Cancelled:
    case K::Message: break;
  }
  return std::nullopt;
}

}  // namespace gpuz::cache
