// What "cmd:handover_status" shows of this node's handover: the record without its
// secrets, whether systemd lets the main process move, the gateway's open streams
// and whether this process holds the node lock.
#pragma once

#include "base/runtime.hpp"
#include "handover/record.hpp"
#include "handover/systemd.hpp"
#include "module/envelope.hpp"

#include <filesystem>
#include <optional>

namespace gpuz::modules::selfupdate {

// The record's nine public keys in order; never the token, the expected digest,
// the start ticks or the expiry.
Json handover_record_view(const handover::HandoverRecord& record);

Json handover_status_reply(const std::optional<handover::HandoverRecord>& record,
                           const handover::SystemdHandoverSupport& systemd, std::uint64_t active_streams,
                           bool owns_kernel_lock);

// The reply for the records of `runtime_dir`, read with the systemd check and the
// lock on the blocking pool; never fails.
awaitable<Json> read_handover_status(std::filesystem::path runtime_dir);

}  // namespace gpuz::modules::selfupdate
