#include "kyv_apps/app.h"

#include <gtest/gtest.h>

#include <string>

#include "kyv_apps/app/preview.h"
#include "support/errors.h"

namespace kyv_apps::app {
namespace {

using kyv_test::message_of;

TEST(AppNames, PreviewSuffixes) {
  struct Case {
    const char* name;
    bool pr;
  };
  const Case cases[] = {
      {"pr-7", true},      {"web-pr-12", true}, {"pr-007", true},   {"shop-production-pr-5", true},
      {"web-pr-", false},  {"web-pr-1a", false}, {"webpr-12", false}, {"pr-12-x", false},
      {"pr", false},       {"", false},          {"12", false},       {"web-pr-pr-3", true},
      {"pr-3-pr-", false}, {"xpr-3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(preview::is_pr_suffix(c.name), c.pr) << c.name;
}

TEST(AppNames, PartsAndAppsAreChecked) {
  const std::string part = ": up to 24 characters of [a-z0-9-], starting with a letter";
  struct Case {
    const char* kind;
    std::string name;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"project", "shop", ""},
      {"project", "a-1", ""},
      {"project", std::string(24, 'a'), ""},
      {"project", std::string(25, 'a'), "project name \"" + std::string(25, 'a') + "\"" + part},
      {"project", "", "project name \"\"" + part},
      {"project", "1shop", "project name \"1shop\"" + part},
      {"project", "Shop", "project name \"Shop\"" + part},
      {"project", "sh_op", "project name \"sh_op\"" + part},
      {"project", "pr-1", ""},  // only environments keep the preview names
      {"environment", "staging", ""},
      {"environment", "prod\n", "environment name \"prod\\n\"" + part},
      {"environment", "pr-1", "environment name \"pr-1\": names ending in pr-<number> are kept for previews"},
      {"environment", "qa-pr-22", "environment name \"qa-pr-22\": names ending in pr-<number> are kept for previews"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.empty() ? "(no error)" : c.message, message_of([&] {
                                          validate_part(c.kind, c.name);
                                        })) << c.name;

  const std::string app = ": up to 30 characters of [a-z0-9-], starting with a letter";
  EXPECT_EQ(message_of([] { validate_app_name("web-1"); }), "(no error)");
  EXPECT_EQ(message_of([] { validate_app_name(std::string(30, 'w')); }), "(no error)");
  EXPECT_EQ(message_of([] { validate_app_name(std::string(31, 'w')); }),
            "app name \"" + std::string(31, 'w') + "\"" + app);
  EXPECT_EQ(message_of([] { validate_app_name("Web"); }), "app name \"Web\"" + app);
  EXPECT_EQ(message_of([] { validate_app_name(""); }), "app name \"\"" + app);
}

TEST(AppNames, StackNames) {
  EXPECT_EQ(stack_name("shop", "production"), "shop-production");
  EXPECT_EQ(stack_name(std::string(15, 'a'), std::string(14, 'b')).size(), 30U);
  EXPECT_EQ(message_of([] { stack_name(std::string(15, 'a'), std::string(15, 'b')); }),
            "\"" + std::string(15, 'a') + "\" + \"" + std::string(15, 'b') + "\": the stack name " +
                std::string(15, 'a') + "-" + std::string(15, 'b') + " is over 30 characters; shorten one");
  EXPECT_EQ(message_of([] { stack_name("shop", "x-"); }),
            "stack name \"shop-x-\": up to 30 characters of [a-z0-9-], starting with a letter");
}

}  // namespace
}  // namespace kyv_apps::app
