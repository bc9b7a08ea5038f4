// A Docker client double: answers from fields the test sets and records every
// call, so module code can be driven through cases the real engine cannot show
// (GPU device requests, published ports, failures).
#pragma once

#include "base/sync.hpp"
#include "workloads/docker_client.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace gpuz::test {

class FakeDockerClient final : public DockerClient {
 public:
  // What the double answers; change under `m` when tasks may be running.
  mutable std::mutex m;
  std::optional<std::string> ping_error;
  std::optional<std::string> list_error;
  std::vector<DockerContainer::Fields> containers;  // every container; "running" state filters
  std::map<std::string, Json> inspections;  // by id; a missing id fails
  std::optional<std::string> images_error;
  std::vector<DockerImage> images;
  // Each subscription takes the next script; none left gives a failed subscription.
  std::deque<std::vector<Result<DockerEvent, std::string>>> event_scripts;

  // The output of each container as its log request gives it, item by item (an
  // error item ends it); an id without a script fails "No such container: {id}".
  std::map<std::string, std::vector<Result<std::string, std::string>>> log_scripts;
  // A followed output that stays open after its script (until the reader gives up).
  bool logs_stay_open = false;
  // Failures of the container calls, by call name ("create", "start",
  // "restart", "stop", "kill"); the removal's carries its status.
  std::map<std::string, std::string> call_errors;
  std::optional<DockerCallError> remove_error;
  // An inspection that never answers (until the caller gives up on it).
  bool inspect_hangs = false;
  // A stop with this grace answers only once the container was removed, as the
  // stop of an engine that ignores SIGTERM waits out its grace.
  std::optional<int> slow_stop_grace;
  // The creation records received, by container name; a created container's id is
  // "id-" followed by its name.
  std::map<std::string, Json> created;
  // The networks the engine knows, by name, with their inspection records;
  // creating one adds it, removing one takes it away.
  std::map<std::string, Json> networks;
  // The progress items of every pull (failures: "pull" in `call_errors`).
  std::vector<Result<Json, std::string>> pull_items;
  // Each pull takes the next script first, when one is left.
  std::deque<std::vector<Result<Json, std::string>>> pull_scripts;
  // The registry credential of each pull, in order.
  std::vector<std::optional<std::string>> pull_auths;
  // The images the engine knows, by every name and id they answer to.
  std::map<std::string, Json> image_inspections;

  // The system information record ("/info"); a failure when not set.
  std::optional<Json> system_info_record;

  // Called at each container listing, before it answers (to see what was done before it).
  std::function<void()> on_list;

  // Calls seen, as "ping", "list all", "list running", "inspect {id}", "images",
  // "events", "create {name}", "start {id}", "restart {id} t={}", "stop {id} t={}",
  // "kill {id}", "remove {id} force={}", "logs {id} follow={true|false} tail={tail}",
  // "inspect network {name}", "create network {name}", "remove network {name}",
  // "pull {image}:{tag}", "info", "inspect image {name}", "tag {name} {repo}:{tag}",
  // "remove image {name}".
  mutable std::vector<std::string> calls;

  awaitable<Result<void, std::string>> ping() const override {
    std::lock_guard lk(m);
    calls.push_back("ping");
    if (ping_error) co_return Err{*ping_error};
    co_return Result<void, std::string>{};
  }

  awaitable<Result<std::vector<DockerContainer>, std::string>> list_containers(ContainerListOptions opts) const override {
    std::lock_guard lk(m);
    const bool running_only = !opts.all;
    calls.push_back(running_only ? "list running" : "list all");
    if (on_list) on_list();
    if (list_error) co_return Err{*list_error};
    std::vector<DockerContainer> out;
    for (const auto& c : containers) {
      if (!running_only || c.state == "running") out.emplace_back(c);
    }
    co_return out;
  }

  awaitable<Result<Json, std::string>> inspect_container(std::string id) const override {
    bool hang = false;
    {
      std::lock_guard lk(m);
      calls.push_back("inspect " + id);
      hang = inspect_hangs;
    }
    if (hang) co_await sleep_for(std::chrono::hours(1));
    std::lock_guard lk(m);
    auto it = inspections.find(id);
    if (it == inspections.end()) co_return Err{"No such container: " + id};
    co_return Result<Json, std::string>(it->second);
  }

  awaitable<Result<Json, DockerCallError>> inspect_container_status(std::string id) const override {
    auto r = co_await inspect_container(id);
    if (r) co_return Result<Json, DockerCallError>(std::move(r).value());
    std::uint16_t status = 0;
    {
      std::lock_guard lk(m);
      if (!inspections.contains(id)) status = 404;
    }
    co_return Err{DockerCallError{status, std::move(r).error()}};
  }

  awaitable<Result<std::vector<DockerImage>, std::string>> list_images() const override {
    std::lock_guard lk(m);
    calls.push_back("images");
    if (images_error) co_return Err{*images_error};
    co_return images;
  }

  awaitable<Result<std::unique_ptr<DockerEventStream>, std::string>> events(DockerFilters) const override {
    std::lock_guard lk(m);
    calls.push_back("events");
    auto& scripts = const_cast<std::deque<std::vector<Result<DockerEvent, std::string>>>&>(event_scripts);
    if (scripts.empty()) co_return Err{std::string("no more subscriptions")};
    std::unique_ptr<DockerEventStream> s = std::make_unique<Stream>(std::move(scripts.front()));
    scripts.pop_front();
    co_return std::move(s);
  }

  awaitable<Result<std::unique_ptr<DockerLogStream>, std::string>> container_logs(std::string id, bool follow,
                                                                                  std::string tail) const override {
    std::lock_guard lk(m);
    calls.push_back("logs " + id + " follow=" + (follow ? "true" : "false") + " tail=" + tail);
    auto it = log_scripts.find(id);
    if (it == log_scripts.end()) co_return Err{"No such container: " + id};
    std::unique_ptr<DockerLogStream> s = std::make_unique<LogStream>(it->second, follow && logs_stay_open);
    co_return std::move(s);
  }

  awaitable<Result<std::string, std::string>> create_container(std::string name, Json config) const override {
    std::lock_guard lk(m);
    calls.push_back("create " + name);
    const_cast<std::map<std::string, Json>&>(created)[name] = config;
    if (auto e = failure("create")) co_return Err{*e};
    co_return "id-" + name;
  }
  awaitable<Result<void, std::string>> start_container(std::string id) const override {
    co_return plain("start", "start " + id);
  }
  awaitable<Result<void, std::string>> restart_container(std::string id, int grace) const override {
    co_return plain("restart", "restart " + id + " t=" + std::to_string(grace));
  }
  awaitable<Result<void, std::string>> stop_container(std::string id, int grace) const override {
    auto answer = plain("stop", "stop " + id + " t=" + std::to_string(grace));
    for (;;) {
      const auto ticket = removals_.ticket();
      {
        std::lock_guard lk(m);
        if (slow_stop_grace != grace || removed_.contains(id)) break;
      }
      co_await removals_.wait(ticket);
    }
    co_return answer;
  }
  awaitable<Result<void, std::string>> kill_container(std::string id) const override {
    co_return plain("kill", "kill " + id);
  }
  awaitable<Result<void, DockerCallError>> remove_container(std::string id, bool force) const override {
    std::lock_guard lk(m);
    calls.push_back("remove " + id + " force=" + (force ? "true" : "false"));
    if (remove_error) co_return Err{*remove_error};
    removed_.insert(id);
    removals_.notify_all();
    co_return Result<void, DockerCallError>{};
  }

  awaitable<Result<Json, std::string>> system_info() const override {
    std::lock_guard lk(m);
    calls.push_back("info");
    if (!system_info_record) co_return Err{std::string("unreadable system information")};
    co_return Result<Json, std::string>(*system_info_record);
  }

  awaitable<Result<Json, std::string>> inspect_network(std::string name) const override {
    std::lock_guard lk(m);
    calls.push_back("inspect network " + name);
    auto it = networks.find(name);
    if (it == networks.end()) co_return Err{"network " + name + " not found"};
    co_return Result<Json, std::string>(it->second);
  }
  awaitable<Result<void, std::string>> create_network(Json body) const override {
    const std::string name = body.value("Name", "");
    std::lock_guard lk(m);
    calls.push_back("create network " + name);
    if (auto e = failure("create network")) co_return Err{*e};
    const_cast<std::map<std::string, Json>&>(networks)[name] = body;
    co_return Result<void, std::string>{};
  }
  awaitable<Result<void, std::string>> remove_network(std::string name) const override {
    std::lock_guard lk(m);
    calls.push_back("remove network " + name);
    if (const_cast<std::map<std::string, Json>&>(networks).erase(name) == 0) co_return Err{"network " + name + " not found"};
    co_return Result<void, std::string>{};
  }
  awaitable<Result<std::unique_ptr<DockerPullStream>, std::string>> pull_image(
      std::string image, std::string tag, std::optional<std::string> registry_auth) const override {
    std::lock_guard lk(m);
    calls.push_back("pull " + image + ":" + tag);
    const_cast<std::vector<std::optional<std::string>>&>(pull_auths).push_back(registry_auth);
    auto& scripts = const_cast<std::deque<std::vector<Result<Json, std::string>>>&>(pull_scripts);
    if (!scripts.empty()) {
      std::unique_ptr<DockerPullStream> s = std::make_unique<PullStream>(std::move(scripts.front()));
      scripts.pop_front();
      co_return std::move(s);
    }
    if (auto e = failure("pull")) co_return Err{*e};
    std::unique_ptr<DockerPullStream> s = std::make_unique<PullStream>(pull_items);
    co_return std::move(s);
  }
  awaitable<Result<Json, std::string>> inspect_image(std::string name) const override {
    std::lock_guard lk(m);
    calls.push_back("inspect image " + name);
    auto it = image_inspections.find(name);
    if (it == image_inspections.end()) co_return Err{"No such image: " + name};
    co_return Result<Json, std::string>(it->second);
  }
  awaitable<Result<void, std::string>> tag_image(std::string name, std::string repo, std::string tag) const override {
    std::lock_guard lk(m);
    calls.push_back("tag " + name + " " + repo + ":" + tag);
    if (auto e = failure("tag")) co_return Err{*e};
    auto& known = const_cast<std::map<std::string, Json>&>(image_inspections);
    auto it = known.find(name);
    if (it == known.end()) co_return Err{"No such image: " + name};
    known[repo + ":" + tag] = it->second;
    co_return Result<void, std::string>{};
  }
  awaitable<Result<void, std::string>> remove_image(std::string name) const override {
    std::lock_guard lk(m);
    calls.push_back("remove image " + name);
    if (const_cast<std::map<std::string, Json>&>(image_inspections).erase(name) == 0)
      co_return Err{"No such image: " + name};
    co_return Result<void, std::string>{};
  }

  std::vector<std::string> seen() const {
    std::lock_guard lk(m);
    return calls;
  }

 private:
  class PullStream final : public DockerPullStream {
   public:
    explicit PullStream(std::vector<Result<Json, std::string>> items) : items_(std::move(items)) {}
    awaitable<std::optional<Result<Json, std::string>>> next() override {
      if (at_ >= items_.size()) co_return std::nullopt;
      co_return std::optional<Result<Json, std::string>>(items_[at_++]);
    }

   private:
    std::vector<Result<Json, std::string>> items_;
    std::size_t at_ = 0;
  };

  class LogStream final : public DockerLogStream {
   public:
    LogStream(std::vector<Result<std::string, std::string>> items, bool stay_open)
        : items_(std::move(items)), stay_open_(stay_open) {}
    awaitable<std::optional<Result<std::string, std::string>>> next() override {
      if (at_ >= items_.size() && stay_open_) co_await sleep_for(std::chrono::hours(1));
      if (at_ >= items_.size()) co_return std::nullopt;
      co_return std::optional<Result<std::string, std::string>>(items_[at_++]);
    }

   private:
    std::vector<Result<std::string, std::string>> items_;
    bool stay_open_;
    std::size_t at_ = 0;
  };

  std::optional<std::string> failure(const std::string& call) const {
    auto it = call_errors.find(call);
    if (it == call_errors.end()) return std::nullopt;
    return it->second;
  }
  Result<void, std::string> plain(const std::string& call, std::string seen_as) const {
    std::lock_guard lk(m);
    calls.push_back(std::move(seen_as));
    if (auto e = failure(call)) return Err{*e};
    return {};
  }

  class Stream final : public DockerEventStream {
   public:
    explicit Stream(std::vector<Result<DockerEvent, std::string>> items) : items_(std::move(items)) {}
    awaitable<std::optional<Result<DockerEvent, std::string>>> next() override {
      if (at_ >= items_.size()) co_return std::nullopt;
      co_return std::optional<Result<DockerEvent, std::string>>(items_[at_++]);
    }

   private:
    std::vector<Result<DockerEvent, std::string>> items_;
    std::size_t at_ = 0;
  };

  // The containers removed so far, under `m`; a removal wakes the slow stops.
  mutable std::set<std::string> removed_;
  mutable Notify removals_;
};

// A listed container: id, first name (with its "/"), state.
inline DockerContainer::Fields listed(std::string id, std::string name, std::string state = "running") {
  DockerContainer::Fields c;
  c.id = std::move(id);
  c.names = {std::move(name)};
  c.state = std::move(state);
  return c;
}

// An event of a container with this action, id and name attribute.
inline DockerEvent container_event(std::string action, std::string id, std::string name) {
  DockerEvent e;
  e.type = "container";
  e.action = std::move(action);
  e.has_actor = true;
  e.actor_id = std::move(id);
  if (!name.empty()) e.attributes["name"] = std::move(name);
  return e;
}

}  // namespace gpuz::test
