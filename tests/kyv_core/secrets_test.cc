// The store's rule for secret names.
#include "kyv_core/secrets.h"

#include <gtest/gtest.h>

#include "kyv_core/error.h"

namespace kyv_core::secrets {
namespace {

TEST(Secrets, ValidateName) {
  // Exactly the longest length allowed; with one more character it appears among the refused names
  // below.
  const std::string ok128(128, 'x');
  for (std::string name : {std::string("a"), std::string("Db_2.prod-X"), std::string("x."), ok128}) {
    EXPECT_NO_THROW(validate_name(name)) << name;
  }
  const std::string rule = ": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'";
  // shown is the name as the message quotes it: a newline and a zero byte are escaped, while "é"
  // appears as it is. The name with the zero byte needs its explicit length of 3, or it would be
  // the valid name "a".
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> refused = {
      {"", "\"\""},
      {ok128 + "x", "\"" + ok128 + "x\""},
      {".env", "\".env\""},
      {"a/b", "\"a/b\""},
      {"../x", "\"../x\""},
      {"a b", "\"a b\""},
      {"é", "\"é\""},
      {"a\nb", "\"a\\nb\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
  };
  for (const auto& c : refused) {
    try {
      validate_name(c.name);
      // Reached only when validate_name did not throw.
      ADD_FAILURE() << c.shown;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Kind::Invalid);
      EXPECT_EQ(e.message(), "secret name " + c.shown + rule);
    }
  }
}

}  // namespace
}  // namespace kyv_core::secrets
