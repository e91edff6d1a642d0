/*
 * Checks the JSON form of a controller event in both directions: which keys are written and in
 * what order, that reading gives back an equal event, and that malformed input throws.
 */
#include "kyv_core/stack/controller/event.h"

#include <gtest/gtest.h>

#include "kyv_core/error.h"

namespace kyv_core::stack::controller {
namespace {

TEST(ControllerEvent, WritesKeysInOrderAndOmitsUnset) {
  Event e;
  e.seq = 3;
  e.at = 1700000000123;
  e.level = "warn";
  e.stack = "acme/web";
  e.message = "m";
  EXPECT_EQ(e.to_json().dump(), R"({"seq":3,"at":1700000000123,"level":"warn","stack":"acme/web","message":"m"})");
  // Once set, service and instance go between stack and message, and kind comes last.
  e.service = "api";
  e.instance = "web-api-1";
  e.kind = "health.unhealthy";
  EXPECT_EQ(e.to_json().dump(),
            R"({"seq":3,"at":1700000000123,"level":"warn","stack":"acme/web","service":"api",)"
            R"("instance":"web-api-1","message":"m","kind":"health.unhealthy"})");
  EXPECT_EQ(Event::from_json(nlohmann::json::parse(e.to_json().dump())), e);
}

TEST(ControllerEvent, RefusesMalformedRecords) {
  // In turn: not an object, no message, a negative seq, and a level that is a number.
  for (const char* text : {R"([])", R"({"seq":1,"at":1,"level":"info","stack":"s"})",
                           R"({"seq":-1,"at":1,"level":"info","stack":"s","message":"m"})",
                           R"({"seq":1,"at":1,"level":3,"stack":"s","message":"m"})"}) {
    EXPECT_THROW(Event::from_json(nlohmann::json::parse(text)), error::Error) << text;
  }
}

}  // namespace
}  // namespace kyv_core::stack::controller
