/*
 * Maps the failures of copying, fetching, disk reservation and weight checks to a message with an
 * optional failure class, and turns that pair into the command's answer. The class decides the
 * outcome: with one, the failure is logged and answered as internal, without one it is a plain
 * failure. The rest announces staging phases to the controller and runs the manifest check on a
 * staged model, which is admitted under the stage operation before the work starts.
 */
#include "fetch/progress_errors.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "cache/layout.hpp"
#include "cache/weights/verify.hpp"

#include <fmt/format.h>

#include <system_error>

namespace gpuz::fetch {

StageError classify_copy_error(const cache::CopyError& e) { return StageError{cache::fmt_copy_error(e), cache::copy_error_failure_class(e)}; }

cache::StageFailureClass weights_error_failure_class(const WeightsError& e) {
  using K = WeightsError::Kind;
  // Has no default branch; the kinds that break out, cancellation among them, carry no class.
  switch (e.kind()) {
    case K::Refused:
    case K::Io: return 10;
    case K::Mismatch: return 8;
    case K::TaskFailed: return 0;
    case K::InvalidInput:
    case K::MarkerEncode:
    case K::OperationEnded:
    case K::Cancelled: break;
  }
  return std::nullopt;
}

std::string PlanFetchError::text() const {
  switch (kind) {
    // Falls back to the plain message when no copy error is attached.
    case Kind::OriginCopy: return copy ? cache::fmt_copy_error(*copy) : message;
    case Kind::Unauthorized: return "peer transfer grant rejected";
    default: return message;
  }
}

cache::StageFailureClass plan_error_failure_class(const PlanFetchError& e) {
  using K = PlanFetchError::Kind;
  switch (e.kind) {
    case K::Local: return 10;
    case K::PeerClient:
    case K::Transfer:
    case K::Mismatch: return 8;
    // Without an attached copy error there is nothing to derive a class from, so none is given.
    case K::OriginCopy: return e.copy ? cache::copy_error_failure_class(*e.copy) : std::nullopt;
    case K::OriginUnavailable: return 9;
    case K::Unauthorized: return 11;
    case K::HashTask: return 0;
    case K::AllSourcesFailed: {
      // The class all classed failures share; 8 when they differ or none has one.
      cache::StageFailureClass shared;
      // Recurses, so nested lists work too. Unclassified failures are skipped: 11, none, 11 gives
      // 11; 9 and 11 give 8; an empty list gives 8.
      for (const auto& f : e.failures) {
        auto c = plan_error_failure_class(f);
        if (!c) continue;
        if (shared && *shared != *c) return 8;
        shared = c;
      }
      return shared ? shared : cache::StageFailureClass(8);
    }
    case K::PlanCheck:
    case K::Cancelled:
    case K::Message: break;
  }
  return std::nullopt;
}

StageError disk_reservation_stage_error(const cache::DiskReservationError& e) {
  const bool exhausted = e.kind == cache::DiskReservationError::Kind::ReserveExhausted;
  // Both outcomes are classified, so stage_failure() logs them and answers Internal.
  return StageError::classified(e.message(), exhausted ? 0 : 10);
}

// Success means the operation is still active; only the error case is a cancellation. `op` is
// dereferenced unchecked, so callers test it for null first.
Result<TransferAdmission, std::string> cancelled_error(const std::shared_ptr<StageOperation>& op) {
  return op->admit_transfer();
}

void report_staging_activity(const OutboundSender& out, const std::string& node_id, std::string_view phase,
                             std::string_view detail, std::string_view model_name, std::string_view image_name,
                             const std::optional<std::string>& operation_id) {
  if (phase != "staging_model" && phase != "pulling_image") {
    // With an id only that operation's line is cleared; without one the node's activity is ended.
    if (operation_id) {
      clear_operation_activity(out, node_id, *operation_id);
    } else {
      end_activity(out, node_id);
    }
    return;
  }
  StagingActivity a;
  a.kind = phase == "staging_model" ? "model" : "image";
  a.name = std::string(phase == "staging_model" ? model_name : image_name);
  a.detail = std::string(detail);
  a.updatedAt = static_cast<std::int64_t>(epoch_millis_now());
  send_activity_event(out, node_id, operation_id, std::move(a));
}

// Takes the request by value so that it lives in the coroutine's frame across the suspension.
awaitable<Result<void, WeightsError>> verify_staged_model(VerifyStagedModelRequest req) {
  if (!req.manifest) {
    // Without a manifest nothing can be compared: names under this prefix are refused, and other
    // repositories succeed with no check made.
    if (req.hf_repo.starts_with("gpuz/")) {
      co_return Err{WeightsError::invalid_input(
          fmt::format("Private model \"{}\" is missing its controller manifest; refusing to use unverified private "
                      "weights",
                      req.hf_repo))};
    }
    co_return Result<void, WeightsError>{};
  }
  // Files are looked for in the resolved revision's snapshot directory, or in the repository
  // directory itself when there is no revision or no such directory. The error_code overload makes
  // a failed lookup count as "not a directory" instead of throwing.
  std::filesystem::path content = req.repo_dir;
  if (auto rev = cache::resolve_repo_revision(req.repo_dir)) {
    std::error_code ec;
    auto snap = req.repo_dir / "snapshots" / *rev;
    if (std::filesystem::is_directory(snap, ec)) content = snap;
  }
  std::optional<ActivityReporter> reporter;
  if (req.operation_id) {
    reporter = new_model_activity(req.node_id, req.outbound, *req.operation_id, req.hf_repo);
    begin_activity_phase(*reporter, "verifying weights");
  } else {
    report_staging_activity(req.outbound, req.node_id, "staging_model", "verifying weights", req.hf_repo, "",
                            std::nullopt);
  }
  // Declared at function scope so the admission is held until the check has finished, not just
  // inside the `if`.
  std::optional<TransferAdmission> admitted;
  if (req.operation) {
    auto a = cancelled_error(req.operation);
    if (!a) co_return Err{WeightsError::operation_ended(a.error())};
    admitted.emplace(std::move(a).value());
  }
  cache::weights::VerifyRequest v;
  v.repo_dir = req.repo_dir;
  v.content_dir = content;
  v.manifest = *req.manifest;
  v.node_id = req.node_id;
  v.reporter = reporter;
  if (req.operation) v.cancelled = req.operation->cancel_flag();
  v.progress_total = req.manifest->total_size;
  v.full_check = req.full_check;
  // Moved out of the request, which must not be asked for its digests after this.
  v.arrived = std::move(req.arrived);
  // The job owns its whole input, so it does not depend on this coroutine's locals.
  auto job = [v = std::move(v)] { return cache::weights::verify_weights_against_manifest(v); };
  try {
    co_return co_await blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    // An aborted wait is passed on as an exception, so cancelling the coroutine is not reported as
    // a failed check. This handler must stand before the general one, which would catch it too.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return Err{WeightsError::task_failed(e.what())};
  } catch (const std::exception& e) {
    co_return Err{WeightsError::task_failed(e.what())};
  }
}

ModuleError stage_failure(const StageError& e, std::string_view repo_id, std::string_view log_target,
                          std::string_view what) {
  // Tests whether a class is present, not its value: class 0 is a real class and is logged and
  // answered Internal.
  if (!e.failure_class) return ModuleError::failed(e.message);
  log::warn(log_target, what, {{"model", repo_id}, {"error", e.message}, {"class", *e.failure_class}});
  return ModuleError::internal(e.message);
}

}  // namespace gpuz::fetch
