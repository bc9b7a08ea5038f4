// Starts the engine stand-in the benchmarks talk to: a process on 127.0.0.1 on a
// port of its own choosing, which it announces as its first line, "port N".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

extern char** environ;

namespace gpuz::bench {

struct EngineStandIn {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// `args` follow "--port 0"; the caller owns the process (kill and wait).
inline EngineStandIn start_engine_stand_in(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string bin = GPUZ_FAKE_ENGINE;
  std::vector<std::string> all{bin, "--port", "0"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  EngineStandIn e;
  const int rc = ::posix_spawn(&e.pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + bin);
  }
  std::string line;
  char c;
  while (line.size() < 64 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.rfind("port ", 0) != 0) throw std::runtime_error("the engine stand-in did not start: " + line);
  e.port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  return e;
}

}  // namespace gpuz::bench
