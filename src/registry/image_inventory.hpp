// The image inventory: the tagged images of the local engine, reported to the
// controller as "worker:images_event" so that it knows which engine images a node
// can start without a pull. Every publication lists the images from scratch.
#pragma once

#include "base/task.hpp"
#include "module/outbound.hpp"
#include "workloads/docker_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

struct ModuleContext;

inline constexpr std::size_t kImageInventoryLimit = 256;
inline constexpr std::string_view kImagesEventType = "worker:images_event";

struct ImageInventoryEntry {
  std::string ref;  // the repository tag as the engine lists it
  std::string image_id;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> manifest_digest;  // none when no repository digest matches
};

struct ImagesEvent {
  std::string node_id;
  std::vector<ImageInventoryEntry> images;
  bool truncated = false;  // more tagged references existed than the limit
};

// Walks the images in listed order, each image's tags in theirs, skipping untagged
// markers; stops at the limit and says so.
ImagesEvent collect_image_inventory(std::string node_id, const std::vector<DockerImage>& images);

// The payload: "nodeId", "images" (each "ref", "imageId", "sizeBytes" and, when
// one matched, "manifestDigest"), and "truncated" only when set.
Json images_event_to_json(const ImagesEvent& event);

// Offers the event without waiting (a full queue drops it with its warning).
void send_images_event(const OutboundSender& outbound, std::string_view type, const ImagesEvent& event);

// Lists the local images and sends "worker:images_event". No engine or a failed
// list sends nothing and says nothing: the next publication reports again.
awaitable<void> publish_image_inventory(const ModuleContext& ctx);
// The same through a client the caller already holds.
awaitable<void> publish_image_inventory_from(const DockerClient& client, const std::string& node_id,
                                             const OutboundSender& outbound);

}  // namespace gpuz
