/*
 * Tests two conversions on fixed input: image names split into repository and reference, with the
 * pull options built from them, and Docker's image list flattened into an inventory event. The
 * inventory is mostly compared as JSON, so the absence of an optional key is checked as well as
 * the values.
 */
#include "registry/image_reference.hpp"

#include "registry/image_inventory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace gpuz {
namespace {

TEST(ImageReference, ParsesNamesIntoRepositoryAndReference) {
  struct Row {
    const char* name;
    const char* repository;
    const char* reference;
    bool digest;
  };
  // The part before the first slash is a registry host if it holds a dot or colon or is localhost;
  // otherwise docker.io goes in front, and a name without a slash also gets library/. A digest
  // replaces the tag, so engine:1.2@sha256:abc loses its 1.2. Only a missing tag becomes latest,
  // while the empty one in "app:" stays empty.
  const Row rows[] = {
      {"ubuntu", "docker.io/library/ubuntu", "latest", false},
      {"team/engine:2.1", "docker.io/team/engine", "2.1", false},
      {"localhost:5000/app", "localhost:5000/app", "latest", false},
      {"localhost/app:3", "localhost/app", "3", false},
      {"myregistry:5000/team/engine:2", "myregistry:5000/team/engine", "2", false},
      {"myregistry:5000/engine:1.2@sha256:abc", "myregistry:5000/engine", "sha256:abc", true},
      {"myregistry:5000/engine@sha256:abc", "myregistry:5000/engine", "sha256:abc", true},
      {"app:1@sha256:abc", "docker.io/library/app", "sha256:abc", true},
      {":1@sha256:abc", ":1", "sha256:abc", true},
      {"app:", "docker.io/library/app", "", false},
      {"my.host/app", "my.host/app", "latest", false},
      {"team/app", "docker.io/team/app", "latest", false},
      {"", "docker.io/library/", "latest", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const ImageReference ref = parse_image_reference(r.name);
    EXPECT_EQ(ref.repository, r.repository);
    EXPECT_EQ(ref.reference, r.reference);
    EXPECT_EQ(ref.is_digest, r.digest);
  }
}

TEST(ImageReference, PullOptionsJoinADigestToTheRepository) {
  const PullOptions tagged = pull_options_for_reference("127.0.0.1:5000/app:7");
  EXPECT_EQ(tagged.from_image, "127.0.0.1:5000/app");
  EXPECT_EQ(tagged.tag, "7");
  // With a digest the whole reference sits in from_image behind the "@" and the tag stays empty;
  // the 22.04 is dropped.
  const PullOptions digest = pull_options_for_reference("ubuntu:22.04@sha256:feed");
  EXPECT_EQ(digest.from_image, "docker.io/library/ubuntu@sha256:feed");
  EXPECT_EQ(digest.tag, "");
}

DockerImage image(std::string id, std::int64_t size, std::vector<std::string> tags,
                  std::vector<std::string> digests = {}) {
  return DockerImage{std::move(id), size, std::move(tags), std::move(digests)};
}

TEST(ImageInventory, EntriesPerTagWithTheirOwnRepositoryDigest) {
  const std::vector<DockerImage> images = {
      image("sha256:1", 10, {"a:1", "b:2"}, {"b@sha256:x", "a@sha256:y"}),
      image("sha256:2", -1, {"<none>:<none>"}),
      image("sha256:3", 5, {"<none>:<none>", "app:1"}),
      image("sha256:4", 7, {"local:dev"}, {"localx@sha256:z"}),
  };
  const ImagesEvent e = collect_image_inventory("n1", images);
  const Json j = images_event_to_json(e);
  const Json expected = Json::parse(R"({"nodeId":"n1","images":[
    {"ref":"a:1","imageId":"sha256:1","sizeBytes":10,"manifestDigest":"sha256:y"},
    {"ref":"b:2","imageId":"sha256:1","sizeBytes":10,"manifestDigest":"sha256:x"},
    {"ref":"app:1","imageId":"sha256:3","sizeBytes":5},
    {"ref":"local:dev","imageId":"sha256:4","sizeBytes":7}]})");
  EXPECT_EQ(j, expected) << j.dump();
  // The event's size is unsigned, so a size of -1 must become 0 instead of wrapping round to a
  // huge number.
  const ImagesEvent negative = collect_image_inventory("n1", {image("sha256:5", -1, {"neg:1"})});
  EXPECT_EQ(negative.images.at(0).size_bytes, 0u);
}

TEST(ImageInventory, StopsAtTheLimitAndSaysSoOnlyBeyondIt) {
  for (std::size_t count : {std::size_t{256}, std::size_t{257}, std::size_t{300}}) {
    SCOPED_TRACE(count);
    // Two tags per image, so the limit falls inside an image when the count is odd.
    std::vector<DockerImage> images;
    // Tags are numbered straight through the images. With 257 tags there are 129 images, and the
    // last one carries only r:256.
    for (std::size_t i = 0; i < count; i += 2) {
      std::vector<std::string> tags = {fmt::format("r:{}", i)};
      if (i + 1 < count) tags.push_back(fmt::format("r:{}", i + 1));
      images.push_back(image(fmt::format("sha256:{}", i), 1, std::move(tags)));
    }
    const Json j = images_event_to_json(collect_image_inventory("n", images));
    ASSERT_EQ(j["images"].size(), 256u);
    // The first 256 tags are kept in input order, so the last entry is r:255 for all three counts.
    EXPECT_EQ(j["images"][255]["ref"], "r:255");
    // Exactly 256 tags fit, and then the key is absent, not false.
    if (count == 256) {
      EXPECT_FALSE(j.contains("truncated"));
    } else {
      EXPECT_EQ(j["truncated"], true);
    }
  }
}

}  // namespace
}  // namespace gpuz
