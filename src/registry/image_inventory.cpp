/*
 * Builds one event from the engine's image list and offers it to the outbound queue. Publishing
 * opens a client, lists the images, filters and caps them in collect_image_inventory, turns the
 * result into JSON and hands it on. No state is kept between calls, and both early exits come
 * before an event exists, so a failed listing is never reported as an empty inventory.
 */
#include "registry/image_inventory.hpp"

#include "registry/image_reference.hpp"
#include "module.hpp"

namespace gpuz {

ImagesEvent collect_image_inventory(std::string node_id, const std::vector<DockerImage>& images) {
  ImagesEvent event;
  event.node_id = std::move(node_id);
  for (const auto& img : images) {
    for (const auto& tag : img.repo_tags) {
      if (!is_tagged_image_ref(tag)) continue;
      // The limit counts references, not images, and is tested only when another tagged one turns
      // up. Exactly 256 references leave truncated false; the 257th sets it.
      if (event.images.size() >= kImageInventoryLimit) {
        event.truncated = true;
        return event;
      }
      // The last colon splits off the tag: "host:5000/app:2" gives "host:5000/app", with the port
      // kept.
      const auto colon = tag.rfind(':');
      const std::string repo = colon == std::string::npos ? tag : tag.substr(0, colon);
      ImageInventoryEntry e;
      for (const auto& d : img.repo_digests) {
        // The size test keeps d[repo.size()] inside the string, and the "@" test stops "app" from
        // taking the digest of "app2@sha256:...".
        if (d.size() > repo.size() && d.compare(0, repo.size(), repo) == 0 && d[repo.size()] == '@') {
          e.manifest_digest = d.substr(d.find('@') + 1);
          break;
        }
      }
      e.ref = tag;
      e.image_id = img.id;
      // A negative size would wrap to a huge unsigned number, so it is reported as 0.
      e.size_bytes = img.size < 0 ? 0 : static_cast<std::uint64_t>(img.size);
      event.images.push_back(std::move(e));
    }
  }
  return event;
}

Json images_event_to_json(const ImagesEvent& event) {
  Json list = Json::array();
  for (const auto& e : event.images) {
    Json j = Json::object();
    j["ref"] = e.ref;
    j["imageId"] = e.image_id;
    j["sizeBytes"] = e.size_bytes;
    if (e.manifest_digest) j["manifestDigest"] = *e.manifest_digest;
    list.push_back(std::move(j));
  }
  Json p = Json::object();
  p["nodeId"] = event.node_id;
  p["images"] = std::move(list);
  if (event.truncated) p["truncated"] = true;
  return p;
}

void send_images_event(const OutboundSender& outbound, std::string_view type, const ImagesEvent& event) {
  outbound.offer(make_event(std::string(type), images_event_to_json(event)));
}

awaitable<void> publish_image_inventory(const ModuleContext& ctx) {
  auto client = open_docker_client(docker_socket_path());
  if (!client) co_return;
  co_await publish_image_inventory_from(**client, ctx.worker_id, ctx.outbound);
}

awaitable<void> publish_image_inventory_from(const DockerClient& client, const std::string& node_id,
                                             const OutboundSender& outbound) {
  auto listed = co_await client.list_images();
  if (!listed) co_return;
  send_images_event(outbound, kImagesEventType, collect_image_inventory(node_id, *listed));
}

}  // namespace gpuz
