// The replacement's side of the record: its start-up claim and its record updates.
#pragma once

#include "handover/env.hpp"
#include "handover/handover_error.hpp"
#include "handover/record.hpp"

#include <filesystem>
#include <string>

namespace gpuz::handover {

// With the state lock held by the caller: re-reads the record in `dir`, requires it
// to belong to this replacement (generation and token), applies the transition,
// records this process's id and start ticks and writes the record back. Reaching
// complete, abort_finalized or aborted also empties the token and the expiry and
// removes the claim file.
HandoverResult<void> update_record_as_replacement(const std::filesystem::path& dir, const HandoverEnv& env,
                                                  HandoverState target);

// The start-up claim of a replacement whose node lock is still held by the old
// generation. Under the state lock of `dir`: the record must be a private file in
// prepared, unexpired, carry the environment's generation, token, old pid and gateway
// port, name `own_artifact_sha256` as the expected executable, and its old process
// must still be alive with its recorded start ticks. Then "worker-handover.claim" is
// created exclusively with this process id, and the record moves to claimed.
HandoverResult<void> claim_handover(const std::filesystem::path& dir, const HandoverEnv& env,
                                    const std::string& own_artifact_sha256);

}  // namespace gpuz::handover
