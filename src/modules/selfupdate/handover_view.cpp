/*
 * Builds the handover status reply in two stages: one job on the blocking pool gathers the record,
 * the systemd check and the lock state, then plain functions shape them into JSON. The shaping
 * functions read nothing themselves, so their output depends only on their arguments.
 */
#include "modules/selfupdate/handover_view.hpp"

#include "handover/prepare.hpp"
#include "traffic/drain.hpp"

namespace gpuz::modules::selfupdate {

Json handover_record_view(const handover::HandoverRecord& r) {
  Json view = Json::object();
  view["generation"] = r.generation;
  view["state"] = std::string(handover::handover_state_wire_name(r.state));
  view["oldPid"] = r.oldPid;
  // The key is present even before a replacement is known, with null as its value.
  view["replacementPid"] = r.replacementPid ? Json(*r.replacementPid) : Json(nullptr);
  view["oldGatewayPort"] = r.oldGatewayPort;
  view["gatewayPort"] = r.gatewayPort;
  view["activeStreams"] = r.activeStreams;
  view["systemdBarrierFailures"] = r.systemdBarrierFailures;
  view["createdAtMs"] = r.createdAtMs;
  return view;
}

Json handover_status_reply(const std::optional<handover::HandoverRecord>& record,
                           const handover::SystemdHandoverSupport& systemd, std::uint64_t active_streams,
                           bool owns_kernel_lock) {
  Json reply = Json::object();
  // Without a record this is null, while the systemd, stream and lock fields are still filled in.
  reply["handover"] = record ? handover_record_view(*record) : Json(nullptr);
  Json support = Json::object();
  support["required"] = systemd.required;
  support["ready"] = systemd.ready;
  support["detail"] = systemd.detail;
  reply["systemdHandover"] = std::move(support);
  reply["localActiveStreams"] = active_streams;
  reply["ownsKernelLock"] = owns_kernel_lock;
  return reply;
}

awaitable<Json> read_handover_status(std::filesystem::path runtime_dir) {
  struct Read {
    std::optional<handover::HandoverRecord> record;
    handover::SystemdHandoverSupport systemd;
    bool owns_lock = false;
  };
  // The job has its own copy of the path and returns its findings by value, so it shares no data
  // with the waiting coroutine.
  auto read = [runtime_dir] {
    Read r;
    r.record = handover::load_handover_record(runtime_dir);
    r.systemd = handover::check_systemd_handover_support();
    r.owns_lock = handover::owns_kernel_lock();
    return r;
  };
  Read r = co_await blocking(std::move(read));
  // The stream count is taken after the job has finished, so it can be slightly newer than the
  // record and may differ from the record's own `activeStreams`.
  co_return handover_status_reply(r.record, r.systemd, traffic::active_gateway_streams(), r.owns_lock);
}

}  // namespace gpuz::modules::selfupdate
