// A stand-in "docker" program for what a real engine cannot show (a tool that
// hangs, floods stderr, refuses a rename...). It records every call, one line per
// call with the arguments separated by the unit separator, and answers through a
// bash handler the test writes: the handler sees the arguments as "$@" and the
// state folder as "$FAKE_DOCKER_DIR", and prints, exits or sleeps as it likes.
#pragma once

#include "workloads/docker_cli.hpp"
#include "support/scoped.hpp"

#include <string>
#include <vector>

namespace gpuz::test {

class FakeDocker {
 public:
  // `handler`: bash code run for each call (with "$@" the arguments).
  explicit FakeDocker(const std::string& handler);
  // Replaces the handler.
  void set_handler(const std::string& handler);
  // The options that reach this stand-in.
  workloads::appcontainer::DockerCli cli() const;
  // Every call so far, each as its argument list.
  std::vector<std::vector<std::string>> calls() const;
  // Calls whose first arguments are `prefix`.
  std::vector<std::vector<std::string>> calls_of(const std::vector<std::string>& prefix) const;
  // The raw record, for searching a text in every argv.
  std::string record() const;
  const std::filesystem::path& dir() const { return dir_.path; }

 private:
  TempDir dir_;
};

// A small JSON answer of "docker inspect" for one container.
std::string inspect_json(const std::string& status, bool running, const std::string& image = "img:1",
                         const std::string& health = "");

}  // namespace gpuz::test
