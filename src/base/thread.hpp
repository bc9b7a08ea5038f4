// Dedicated operating-system threads for work that must run on several cards at
// once and is joined before its caller goes on (the LED batch, the GPU tests).
// A thread that cannot be created is an error the caller sees, never an abort of
// the process; an exception that escapes the body is caught and handed to `join`.
#pragma once

#include "base/result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace gpuz {

class JoinableThread {
 public:
  JoinableThread();
  JoinableThread(JoinableThread&&) noexcept;
  JoinableThread& operator=(JoinableThread&&) noexcept;
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;
  // Joins a thread nobody joined.
  ~JoinableThread();

  // Starts `body` on a new thread with the process's default stack size. `name`
  // (at most 15 bytes kept) labels it in the system's thread list; empty leaves it
  // unnamed. The system's text when the thread cannot be created.
  static Result<JoinableThread, std::string> start(std::function<void()> body, std::string name = {});

  // Waits for the body to end. Gives the text of an exception that escaped it (a
  // panic), nothing when it returned normally or was already joined.
  std::optional<std::string> join();

  bool joinable() const;
  // Whether the body is still running: false once it has returned or thrown (the
  // thread may then still be exiting, so a `join` ends at once or nearly so), and
  // for an empty or joined handle.
  bool running() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// How a caller starts its threads; the default is `JoinableThread::start`. Tests
// hand in one that refuses, to see the caller's answer to a thread that cannot be
// created.
using ThreadStarter = std::function<Result<JoinableThread, std::string>(std::function<void()> body)>;
ThreadStarter default_thread_starter();

}  // namespace gpuz
