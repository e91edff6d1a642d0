// The change and delivery modes of secrets.
#include "kyv_core/spec/secret.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "roads.h"

namespace kyv_core::spec::secret {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::read_as;

TEST(SecretModes, WordsOnEveryRoad) {
  for (In in : kyv_test::roads::kAll) {
    EXPECT_EQ(read_as<OnChange>(in, "\"roll\""), OnChange::Roll);
    EXPECT_EQ(read_as<OnChange>(in, "\"none\""), OnChange::None);
    EXPECT_EQ(read_as<SecretAs>(in, "\"file\""), SecretAs::File);
    EXPECT_EQ(bare(in, error_of<OnChange>(in, "\"Roll\"")),
              "unknown variant `Roll`, expected one of `none`, `restart`, `roll`");
    EXPECT_EQ(bare(in, error_of<SecretAs>(in, "\"files\"")), "unknown variant `files`, expected `env` or `file`");
    EXPECT_EQ(bare(in, error_of<SecretAs>(in, "\" env\"")), "unknown variant ` env`, expected `env` or `file`");
  }
  EXPECT_EQ(error_of<OnChange>(In::JsonValue, "3"), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(error_of<std::optional<SecretAs>>(In::JsonValue, "null"), "ok");
}

TEST(SecretModes, OrderedWeakestFirstAndWrittenLowerCase) {
  EXPECT_EQ(std::max(OnChange::Restart, OnChange::Roll), OnChange::Roll);
  EXPECT_EQ(std::max(OnChange::None, OnChange::Restart), OnChange::Restart);
  EXPECT_LT(OnChange::None, OnChange::Restart);
  for (auto m : {OnChange::None, OnChange::Restart, OnChange::Roll}) {
    EXPECT_EQ(record::from_json<OnChange>(record::to_json(m)), m);
    EXPECT_EQ(record::from_yaml<OnChange>(record::to_yaml(m)), m);
  }
  EXPECT_EQ(record::to_json(OnChange::Restart), "\"restart\"");
  EXPECT_EQ(record::to_json(SecretAs::File), "\"file\"");
}

}  // namespace
}  // namespace kyv_core::spec::secret
