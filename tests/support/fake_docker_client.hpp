// A Docker client double: answers from fields the test sets and records every
// call, so module code can be driven through cases the real engine cannot show
// (GPU device requests, published ports, failures).
#pragma once

#include "docker_client.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace gpuz::test {

class FakeDockerClient final : public DockerClient {
 public:
  // What the double answers; change under `m` when tasks may be running.
  mutable std::mutex m;
  std::optional<std::string> ping_error;
  std::optional<std::string> list_error;
  std::vector<DockerContainer> containers;  // every container; "running" state filters
  std::map<std::string, Json> inspections;  // by id; a missing id fails
  std::optional<std::string> images_error;
  std::vector<DockerImage> images;
  // Each subscription takes the next script; none left gives a failed subscription.
  std::deque<std::vector<Result<DockerEvent, std::string>>> event_scripts;

  // Called at each container listing, before it answers (to see what was done before it).
  std::function<void()> on_list;

  // Calls seen, as "ping", "list all", "list running", "inspect {id}", "images", "events".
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
      if (!running_only || c.state == "running") out.push_back(c);
    }
    co_return out;
  }

  awaitable<Result<Json, std::string>> inspect_container(std::string id) const override {
    std::lock_guard lk(m);
    calls.push_back("inspect " + id);
    auto it = inspections.find(id);
    if (it == inspections.end()) co_return Err{"No such container: " + id};
    co_return Result<Json, std::string>(it->second);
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

  // The calls module code of this double's tests never makes: each is recorded and
  // refused, so a test that reaches one sees it in `calls` and in the error.
  awaitable<Result<Json, std::string>> inspect_network(std::string name) const override {
    co_return Err{refuse("inspect network " + name)};
  }
  awaitable<Result<void, std::string>> create_network(Json) const override { co_return Err{refuse("create network")}; }
  awaitable<Result<void, std::string>> remove_network(std::string name) const override {
    co_return Err{refuse("remove network " + name)};
  }
  awaitable<Result<std::string, std::string>> create_container(std::string name, Json) const override {
    co_return Err{refuse("create container " + name)};
  }
  awaitable<Result<void, std::string>> start_container(std::string id) const override {
    co_return Err{refuse("start " + id)};
  }
  awaitable<Result<void, std::string>> remove_container(std::string id, bool) const override {
    co_return Err{refuse("remove " + id)};
  }
  awaitable<Result<std::unique_ptr<DockerPullStream>, std::string>> pull_image(std::string from_image,
                                                                                std::string tag) const override {
    co_return Err{refuse("pull " + from_image + ":" + tag)};
  }

  std::vector<std::string> seen() const {
    std::lock_guard lk(m);
    return calls;
  }

 private:
  std::string refuse(std::string call) const {
    std::lock_guard lk(m);
    calls.push_back(call);
    return "the double does not " + call;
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
};

// A listed container: id, first name (with its "/"), state.
inline DockerContainer listed(std::string id, std::string name, std::string state = "running") {
  DockerContainer c;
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
