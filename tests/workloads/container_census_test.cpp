/*
 * Checks the census digest and the text it is taken over, sorted by id so that the order of
 * publishing does not matter.
 */
#include "workloads/container_census.hpp"

#include <gtest/gtest.h>

using namespace gpuz;

TEST(ContainerCensus, TextSortedByIdAndFnv1aDigest) {
  // Published values of FNV-1a 64: "" and "a".
  EXPECT_EQ(container_census_digest(""), "cbf29ce484222325");
  EXPECT_EQ(container_census_digest("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(container_census_digest("foobar"), "85944171f73967e8");

  // The census is shared by the whole process, so this has to run before anything publishes.
  EXPECT_EQ(snapshot_container_census().digest, "") << "nothing is published before the first census";
  publish_container_census({{"b2", "infer-a"}, {"a1", "recipe-x"}});
  auto c = snapshot_container_census();
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0].container_id, "a1");
  EXPECT_EQ(container_census_text(c.entries), "a1/recipe-x\nb2/infer-a");
  EXPECT_EQ(c.digest, container_census_digest("a1/recipe-x\nb2/infer-a"));
  EXPECT_EQ(c.digest.size(), 16u);

  // An empty census still has a digest, unlike one not yet published.
  publish_container_census({});
  EXPECT_EQ(snapshot_container_census().digest, "cbf29ce484222325");
}
