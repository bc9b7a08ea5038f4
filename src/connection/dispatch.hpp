// Inbound dispatch: every text frame the controller sends is recognised here, one
// at a time and in arrival order, without ever waiting for a command to finish.
#pragma once

#include "base/poison.hpp"
#include "base/task_group.hpp"
#include "connection/connection_end.hpp"
#include "module.hpp"

#include <utility>

namespace gpuz {

// The session's command tasks; the session closes the group (aborts and joins what
// is left) at its end.
using CommandTaskList = TaskGroup;

struct RegisterAckPayload {
  std::optional<std::string> data_gateway_cert;
  std::optional<std::string> data_token;
  std::optional<std::string> model_transfer_token;
  std::optional<std::string> metrics_scrape_token;
  std::optional<std::string> release_base;
};
// Nothing when a present field is not a string (absent and null are none).
std::optional<RegisterAckPayload> read_register_ack(const Json& payload);

struct RegisterRejectedPayload {
  std::optional<std::string> type;
  std::optional<std::string> reason;
  std::optional<std::string> leader_addr;
  std::optional<std::string> expected_revision;
  std::optional<std::string> received_revision;
  std::optional<std::string> release_base;
  std::optional<std::string> build_id;
};
std::optional<RegisterRejectedPayload> read_register_rejected(const Json& payload);

// How a "controller:register_rejected" ends the session.
struct RegisterRejection {
  enum class Kind { Rejected, Redirect, ProtocolMismatch } kind = Kind::Rejected;
  std::string leader_addr;  // Redirect: the address as the controller gave it
  std::string expected_revision;
  std::string received_revision;
  std::optional<std::pair<std::string, std::string>> release;  // (release base, build id)
};
// A protocol mismatch, else a redirect when a leader address is present (even an
// empty one), else an ordinary rejection (which logs its reason).
RegisterRejection classify_register_rejected(const Json& payload);

// Hands the controller's answers to the worker's own requests to their requesters;
// a malformed, unknown or late answer is dropped with a warning.
void complete_eviction_advice(const Json& payload);
void complete_grant_refresh(const Json& payload);

// What a "controller:register_rejected" does to the session.
ConnectionEnd connection_end_for(const RegisterRejection& r);

// Acts on "controller:register_ack": clears the protocol-mismatch record, stores
// the release base and writes the gateway credentials it carries (an absent one
// never deletes a file) into `identity_dir`, then wakes the listeners whose
// credentials changed.
void handle_register_ack(const Json& payload, const std::filesystem::path& identity_dir);

// Recognises one inbound text frame and acts on it without waiting for a command
// (only the credential files of a register acknowledgement are awaited, written on
// the blocking pool). Only a registration rejection ends the session.
awaitable<std::optional<ConnectionEnd>> handle_controller_message(std::string text,
                                                                  std::shared_ptr<const ModuleContext> ctx,
                                                                  std::shared_ptr<const ModuleRegistry> registry,
                                                                  CommandTaskList& tasks);

// Spawns the command task of one "cmd:" message into the session's command group.
void start_command_task(WsMessage msg, std::shared_ptr<const ModuleContext> ctx,
                        std::shared_ptr<const ModuleRegistry> registry, CommandTaskList& tasks);

}  // namespace gpuz
