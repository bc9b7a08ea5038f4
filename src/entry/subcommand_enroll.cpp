// The "enroll" subcommand: token enrollment against a controller, driven by an
// operator. It takes no node lock and never enrolls over an identity that loads.
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text/userinfo.hpp"
#include "config.hpp"
#include "discovery/controller_endpoint.hpp"
#include "enroll.hpp"
#include "entry.hpp"
#include "identity.hpp"

namespace gpuz {

namespace {
constexpr std::string_view kSubcommandEnrollLog = "gpu_zorvane_worker";
// A token is well under a kilobyte; standard input far beyond that is not one.
constexpr std::uint64_t kTokenInputLimit = 64 * 1024;
}

// Works from the cheapest refusal to the step that cannot be repeated: address, existing identity,
// token, writable folders, and only then the exchange. Each refusal returns before anything is
// sent to the controller.
awaitable<WorkerResult<void>> run_enroll_subcommand(const Args& args) {
  auto controller = flag_value(args, "--controller");
  if (!controller) co_return Err{WorkerError::config("enroll needs --controller wss://host:port")};
  // Checked before the identity is read, so a malformed address is an error even on a node that is
  // already enrolled.
  if (auto valid = validate_controller_url(*controller); !valid) co_return Err{std::move(valid).error()};

  const NodePaths paths = read_node_paths();
  const auto dir = paths.identity_dir;
  // Only an identity that loads ends the command early. The kind of a load error is not looked at
  // here, so every failure, not just a missing identity, goes on to the token steps.
  auto existing = co_await blocking([&dir] { return load_worker_identity(dir); });
  if (existing) {
    log::info(kSubcommandEnrollLog, "already enrolled; keeping the persisted identity");
    // May be empty: the comparison below is then skipped, and the command ends in success whatever
    // controller was asked for.
    const std::string& enrolled_with = existing->meta.controller_url;
    const std::string start_over = fmt::format(
        "To enroll it anew: stop the daemon, remove the identity folder {} and run enroll again.", dir.string());
    // Asked for another controller: nothing changes, and the operator learns why.
    if (!enrolled_with.empty() && !same_controller(enrolled_with, *controller)) {
      co_return Err{WorkerError::config(fmt::format(
          "this node is already enrolled with {} (worker id {}), not with {}; nothing was changed. {}",
          hide_userinfo(enrolled_with), existing->meta.worker_id,
          hide_userinfo(controller_url_or_placeholder(*controller)), start_over))};
    }
    log::info(kSubcommandEnrollLog,
              "this node is enrolled with that controller; nothing to do (to enroll it anew: stop the daemon, "
              "remove the identity folder and run enroll again)",
              {{"controller", hide_userinfo(enrolled_with)}, {"worker_id", existing->meta.worker_id}, {"identity_dir", dir.string()}});
    // Success, so a script may run the same enrollment twice; the token of the second run is never
    // read.
    co_return WorkerResult<void>{};
  }

  std::string token;
  // This flag wins when both are given: blank standard input is refused below rather than replaced
  // by the value of --token.
  if (has_flag(args, "--token-stdin")) {
    // Standard input may block until the other end writes or closes, hence the blocking pool.
    auto input = co_await blocking([] { return read_input_stream(0, kTokenInputLimit); });
    if (!input) {
      const InputFileError& e = input.error();
      if (e.kind == InputFileError::Kind::Os) co_return Err{WorkerError::io(e.os)};
      co_return Err{WorkerError::io(std::make_error_code(std::errc::file_too_large),
                                    fmt::format("the token on standard input is {}; an enrollment token is far "
                                                "smaller: pass only the token",
                                                e.message()))};
    }
    if (!is_valid_utf8(*input)) {
      co_return Err{WorkerError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                    "stream did not contain valid UTF-8")};
    }
    // Trimming drops the newline that echo or a text file leaves at the end: "abc\n" becomes
    // "abc". A value from --token is taken as it stands.
    token = std::string(trim(*input));
  } else if (auto t = flag_value(args, "--token")) {
    token = *t;
  }
  // Reached with neither flag, with an empty --token value, or with input that was only
  // whitespace.
  if (token.empty()) {
    co_return Err{WorkerError::config("enroll needs --token-stdin (or --token for interactive compatibility)")};
  }

  // A token is spent by the exchange: a node that could not keep what it gets back
  // is refused before it.
  if (auto writable = co_await blocking([&paths] { return check_enrollment_writable(paths); }); !writable) {
    co_return Err{std::move(writable).error()};
  }

  (void)write_all_fd(1, fmt::format("[worker] enrolling against {} ...\n", hide_userinfo(*controller)));
  auto enrolled = co_await enroll_with_token(paths, *controller, std::move(token));
  if (!enrolled) co_return Err{std::move(enrolled).error()};
  (void)write_all_fd(1, fmt::format("[worker] enrolled. Identity persisted under {}. Start the daemon with "
                                    "`gpu-zorvane-worker`.\n",
                                    dir.string()));
  co_return WorkerResult<void>{};
}

}  // namespace gpuz
