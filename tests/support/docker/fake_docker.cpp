/*
 * Writes a bash script that stands in for the docker program, and reads back the calls it logged.
 * The script, its handler and its log share one temporary directory, which cli() passes on in the
 * environment, so each object keeps its own record. A call is logged before the handler runs, so
 * one that hangs or fails is recorded too.
 */
#include "support/docker/fake_docker.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sys/stat.h>

namespace gpuz::test {

FakeDocker::FakeDocker(const std::string& handler) {
  const auto script = dir_.path / "docker";
  {
    // The handler is sourced, so its "exit 3" becomes the program's status, and running off its
    // end gives 0. IFS is changed in a subshell only, which leaves the handler's word splitting
    // alone.
    std::ofstream out(script);
    out << "#!/bin/bash\n"
           "d=\"$FAKE_DOCKER_DIR\"\n"
           "( IFS=$'\\x1f'; printf '%s\\n' \"$*\" ) >> \"$d/calls\"\n"
           "source \"$d/handler\"\n"
           "exit 0\n";
  }
  ::chmod(script.c_str(), 0755);
  set_handler(handler);
}

// The script reads this file on each call, so a new handler applies from the next call on.
void FakeDocker::set_handler(const std::string& handler) {
  std::ofstream out(dir_.path / "handler");
  out << handler << "\n";
}

workloads::appcontainer::DockerCli FakeDocker::cli() const {
  workloads::appcontainer::DockerCli cli;
  cli.program = (dir_.path / "docker").string();
  cli.env["FAKE_DOCKER_DIR"] = dir_.path.string();
  return cli;
}

std::string FakeDocker::record() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_.path / "calls", ec)) return "";
  return slurp(dir_.path / "calls");
}

std::vector<std::vector<std::string>> FakeDocker::calls() const {
  std::vector<std::vector<std::string>> out;
  const std::string text = record();
  std::size_t i = 0;
  while (i < text.size()) {
    // The minimum turns "not found" into the end of the text.
    const std::size_t nl = std::min(text.find('\n', i), text.size());
    std::vector<std::string> args;
    std::size_t j = i;
    // "<=" keeps empty arguments, also a last one: "ps", separator, newline gives "ps" and "". A
    // call without arguments gives one empty string.
    while (j <= nl) {
      const std::size_t sep = std::min(text.find('\x1f', j), nl);
      args.push_back(text.substr(j, sep - j));
      j = sep + 1;
    }
    out.push_back(std::move(args));
    i = nl + 1;
  }
  return out;
}

std::vector<std::vector<std::string>> FakeDocker::calls_of(const std::vector<std::string>& prefix) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : calls()) {
    // The size is checked first, as std::equal would read past a shorter call. An empty prefix
    // matches every call.
    if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) out.push_back(c);
  }
  return out;
}

std::string inspect_json(const std::string& status, bool running, const std::string& image,
                         const std::string& health) {
  // The comma belongs to this part, so the JSON stays valid when health is empty.
  const std::string health_part = health.empty() ? "" : fmt::format(R"(,"Health":{{"Status":"{}"}})", health);
  return fmt::format(R"([{{"State":{{"Status":"{}","Running":{}{}}},"Config":{{"Image":"{}"}},)"
                     R"("NetworkSettings":{{"IPAddress":"","Networks":{{}}}}}}])",
                     status, running ? "true" : "false", health_part, image);
}

}  // namespace gpuz::test
