/*
 * Quick check that a Policy reads from YAML, JSON text and a JSON value.
 */
#include <gtest/gtest.h>

#include "sample.h"

namespace kyv_core::record::sample {
namespace {

TEST(RecordSmoke, ReadsAndWrites) {
  auto p = from_yaml<Policy>("condition: on-failure\ndelay: 5\n");
  EXPECT_EQ(p.condition, Condition::OnFailure);
  EXPECT_EQ(p.delay, "5");
  EXPECT_EQ(to_json(p), R"({"condition":"on-failure","delay":"5"})");
  EXPECT_EQ(to_yaml(p), "condition: on-failure\ndelay: '5'\n");
  // An array is read by position, so "any" lands in condition, the first field in the table.
  auto q = from_json<Policy>(R"(["any", "10s"])");
  EXPECT_EQ(q.condition, Condition::Any);
  EXPECT_EQ(from_json_value<Policy>(nlohmann::json::parse(R"({"max_attempts": 3})")).max_attempts, 3u);
}

}  // namespace
}  // namespace kyv_core::record::sample
