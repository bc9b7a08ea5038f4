// What a copy between caches reports: the progress events of its bytes and the
// failures of the copy, link, publish and seeding steps, each with the failure
// class the staging module answers with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::cache {

// A failure class byte (0 to 11), or none.
using StageFailureClass = std::optional<std::uint8_t>;

// The text of a transfer the operator cancelled.
inline constexpr std::string_view kTransferCancelledText = "Model transfer cancelled by the operator";

// What happened to a run of bytes of a transfer.
enum class TransferEvent { Resumed = 0, Received = 1, Discarded = 2, Reset = 3 };

// The failure of the copy, link, publish and seeding steps.
struct CopyError {
  enum class Kind {
    CopyMessage,      // "copy failed: {}", class 9
    CopyIo,           // "copy failed: {}" with the io error's text, class 9
    Step,             // "{step}: {io error}", class 9
    PublishConflict,  // "publish conflict: destination already holds revision {}"
    Plain,            // "{}"
    Cancelled,        // "copy failed: Model transfer cancelled by the operator"
    Panicked,         // "copy task panicked: {}", class 0
    Class9,
    Class10,
    Class8,
    Message,          // "{}", no class
    SeedRetries,      // "nfs origin: seed failed after {} attempts: {}", the wrapped class
  };
  Kind kind = Kind::Message;
  std::string text;  // the message, the io error text, the revision or the task failure
  std::string step;  // Step
  std::uint32_t attempts = 0;             // SeedRetries
  std::shared_ptr<const CopyError> inner;  // SeedRetries

  static CopyError seed_retries(std::uint32_t attempts, CopyError last);
};

std::string fmt_copy_error(const CopyError& e);
StageFailureClass copy_error_failure_class(const CopyError& e);

}  // namespace gpuz::cache
