/*
 * Checks that a hub directory name turns back into its repository id, and that names with another
 * prefix or nothing after it give none.
 */
#include "cache/repo_id.hpp"

#include "cache/layout.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using cache::repo_id_from_hub_dir;

TEST(RepoIdFromHubDir, InverseOfTheDirectoryName) {
  // Dashes pair from the left: "a---b" becomes "a/-b".
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"models--org--name", "org/name"}, {"models--gpt2", "gpt2"},   {"models--a--b--c", "a/b/c"},
      {"models--a---b", "a/-b"},         {"models--a----b", "a//b"}, {"models--", std::nullopt},
      {"model--a", std::nullopt},        {"datasets--a--b", std::nullopt},
  };
  for (const auto& [name, id] : rows) EXPECT_EQ(repo_id_from_hub_dir(name), id) << name;
  for (const char* id : {"org/name", "a/b/c", "gpuz/my-model"}) {
    EXPECT_EQ(repo_id_from_hub_dir(cache::hub_repo_dir_name(id)), std::optional<std::string>(id));
  }
}
