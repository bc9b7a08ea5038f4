// What the sources of a model staging share: the activity announcements sent to
// the controller, the verification run before a model is used, the admission of a
// transfer under its stage operation (where a cancellation is seen), and the error
// forms with the failure class each one carries to the staging module.
#pragma once

#include "module/outbound.hpp"
#include "module.hpp"
#include "cache/copy_report.hpp"
#include "cache/locks/disk_reservation.hpp"
#include "module/activity.hpp"
#include "fetch/stage_operation.hpp"
#include "cache/weights/manifest.hpp"
#include "cache/weights/verify.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::fetch {

using cache::weights::WeightsError;
using cache::weights::WeightsManifest;

struct StageError {
  std::string message;
  cache::StageFailureClass failure_class;  // none: the plain form

  static StageError plain(std::string m) { return {std::move(m), std::nullopt}; }
  static StageError classified(std::string m, std::uint8_t c) { return {std::move(m), c}; }
};

// The command's answer for a staging failure: the plain form as Failed; a
// classified one is logged under `log_target` with `what` and answered Internal.
ModuleError stage_failure(const StageError& e, std::string_view repo_id, std::string_view log_target,
                          std::string_view what);

StageError classify_copy_error(const cache::CopyError& e);

cache::StageFailureClass weights_error_failure_class(const WeightsError& e);

// The failure of a per-file plan fetch.
struct PlanFetchError {
  enum class Kind {
    PlanCheck,        // the plan's own checks
    Local,            // staging directory, disk reservation or publication: class 10
    PeerClient,       // "build peer transfer client: {}": class 8
    OriginCopy,       // the class of its copy error
    OriginUnavailable,  // "shared origin is unavailable": class 9
    Transfer,         // class 8
    Mismatch,         // a size or digest mismatch: class 8
    Unauthorized,     // "peer transfer grant rejected": class 11
    Cancelled,        // either kind of cancellation: none
    HashTask,         // "hash task failed: {}": class 0
    AllSourcesFailed,
    Message,          // a plain message: none
  };
  Kind kind = Kind::Message;
  std::string message;
  std::shared_ptr<const cache::CopyError> copy;                 // OriginCopy
  std::vector<PlanFetchError> failures;                  // AllSourcesFailed

  std::string text() const;
};

cache::StageFailureClass plan_error_failure_class(const PlanFetchError& e);

// A refused disk reservation: class 0 when the reserve is exhausted, else 10.
StageError disk_reservation_stage_error(const cache::DiskReservationError& e);

// Admits one transfer under the operation: a guard while it is active, the
// cancellation text once it was cancelled.
Result<TransferAdmission, std::string> cancelled_error(const std::shared_ptr<StageOperation>& op);

// One "worker:activity" event without waiting: "staging_model" (kind "model") and
// "pulling_image" (kind "image") carry their detail; any other phase clears the line.
void report_staging_activity(const OutboundSender& out, const std::string& node_id, std::string_view phase,
                             std::string_view detail, std::string_view model_name, std::string_view image_name,
                             const std::optional<std::string>& operation_id);

struct VerifyStagedModelRequest {
  std::string node_id;
  OutboundSender outbound;
  std::filesystem::path repo_dir;
  std::string hf_repo;
  std::optional<WeightsManifest> manifest;
  std::optional<std::string> operation_id;
  std::shared_ptr<StageOperation> operation;
  bool full_check = false;
  // Digests taken while the files were fetched: those files are not read again.
  std::vector<cache::weights::ArrivedDigest> arrived;
};

awaitable<Result<void, WeightsError>> verify_staged_model(VerifyStagedModelRequest req);

}  // namespace gpuz::fetch
