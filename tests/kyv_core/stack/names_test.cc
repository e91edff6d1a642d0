/*
 * Pins down how instance names, stack names and org-qualified names are built and checked, mostly
 * by exact strings, so a change of format shows up here first. An instance name joins stack,
 * service, slot and a four-digit id with hyphens and stays within 63 characters; a longer one has
 * its service part cut and marked with a hash of the service name. Later tests build on that
 * limit: one picks a stack name by it, another refuses services whose names would coincide. The
 * last test covers the arguments of a local deploy.
 */
#include "kyv_core/stack/names.h"

#include <gtest/gtest.h>

#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/compose.h"
#include "support/errors.h"

namespace kyv_core::stack {
namespace {

using kyv_test::message_of;

TEST(StackNames, WorkedExamples) {
  EXPECT_EQ(service_hash(""), "02eb6e");
  EXPECT_EQ(service_hash("web"), "e911ca");
  EXPECT_EQ(instance_name("shop", "web", 1, "0a1b"), "shop-web-1-0a1b");
  std::string long_name =
      instance_name("analytics-production-1", "nightly-report-generator-and-export-worker", 12, "9f3c");
  // Stack (22), hash, slot, id and their hyphens take 38 of the 63 characters, which leaves 25 for
  // the service. The 25th character of this service is a hyphen, and it is dropped before the hash
  // is joined on, so the result has 62 characters and not 63.
  EXPECT_EQ(long_name, "analytics-production-1-nightly-report-generator-9b17b2-12-9f3c");
  EXPECT_EQ(long_name.size(), 62u);
  // Two services that sanitise alike part in the cut form by their hash.
  std::string stack(20, 'a');
  std::string svc(40, 'w');
  // Uncut, both names would have 71 characters, so both take the cut form. The id is the same in
  // both calls, which leaves the hash as the one difference: it has to be taken from the service
  // name as written, before sanitising.
  EXPECT_NE(instance_name(stack, "Web" + svc, 1, "0000"), instance_name(stack, "web" + svc, 1, "0000"));
}

TEST(StackNames, SixtyThreeIsKeptSixtyFourIsCut) {
  // "s-" + service + "-1-0000": 9 characters besides the service.
  std::string at63 = instance_name("s", std::string(54, 'a'), 1, "0000");
  EXPECT_EQ(at63, "s-" + std::string(54, 'a') + "-1-0000");
  EXPECT_EQ(at63.size(), 63u);
  EXPECT_TRUE(instance_name_fits("s", std::string(54, 'a'), 1));
  std::string at64 = instance_name("s", std::string(55, 'a'), 1, "0000");
  // The hash with its hyphen takes 7 characters, so the service keeps 63 - 2 - 7 - 7 = 47 of its
  // 55.
  EXPECT_EQ(at64, "s-" + std::string(47, 'a') + "-" + service_hash(std::string(55, 'a')) + "-1-0000");
  EXPECT_FALSE(instance_name_fits("s", std::string(55, 'a'), 1));
  // A stack of 50 plus its hyphen, the hash part (7) and "-1-0000" (7) already makes 65, so no cut
  // of the service can help and the call throws.
  EXPECT_EQ(message_of([] { instance_name(std::string(50, 'a'), std::string(20, 'w'), 1, "0000"); }),
            "instance names of service \"" + std::string(20, 'w') + "\" in stack \"" + std::string(50, 'a') +
                "\" (slot 1) cannot fit incus' 63 characters even with the service name shortened; shorten the stack "
                "name (50 characters) or use fewer replicas");
}

TEST(StackNames, StackNameRule) {
  // The last name has exactly 30 characters, the longest that is accepted.
  for (const char* ok : {"a", "a1-b", "abcdefghijklmnopqrstuvwxyz0123"}) {
    EXPECT_NO_THROW(validate_stack_name(ok)) << ok;
  }
  // A trailing hyphen is refused as well, under the same message as the other cases.
  for (const std::string& bad :
       std::vector<std::string>{"", "a-", "1a", "Shop", "web_1", "a/b", "..", std::string(31, 'a')}) {
    EXPECT_EQ(message_of([&] { validate_stack_name(bad); }),
              "stack name \"" + bad + "\": up to 30 characters of [a-z0-9-], starting with a letter")
        << bad;
  }
}

TEST(StackNames, QualifiedNames) {
  struct Case {
    const char* text;
    const char* org;
    const char* name;
  };
  // The split is at the first slash, so later slashes stay in the name. An empty name passes here;
  // refusing it is left to validate_stack_name.
  for (const Case& c : {Case{"shop", "default", "shop"}, Case{"acme/shop", "acme", "shop"},
                        Case{"acme/team/shop", "acme", "team/shop"}, Case{"acme/", "acme", ""}}) {
    auto [org, name] = split_qualified(c.text);
    EXPECT_EQ(org.str(), c.org);
    EXPECT_EQ(name, c.name);
  }
  EXPECT_EQ(message_of([] { split_qualified("Bad/shop"); }),
            "org name \"Bad\": up to 31 characters of [a-z0-9-], starting with a letter");
  // The default org adds no prefix, which matches how split_qualified reads a name without a
  // slash.
  EXPECT_EQ(qualified(org::OrgId::default_org(), "shop"), "shop");
  EXPECT_EQ(qualified(org::OrgId::parse("acme"), "shop"), "acme/shop");
  auto [org, name] = split_qualified(qualified(org::OrgId::parse("acme"), "shop"));
  EXPECT_EQ(org.str(), "acme");
  EXPECT_EQ(name, "shop");
}

TEST(StackNames, PickStackName) {
  std::string svc(45, 'w');
  // The first fits only cut, the second uncut: the second wins.
  EXPECT_EQ(pick_stack_name({"aaaaaaaaaaaaaaa", "b"}, svc, 100), "b");
  // Invalid candidates are skipped, and one that fits only when cut is taken if no better one
  // follows.
  EXPECT_EQ(pick_stack_name({"Bad", "aaaaaaaaaaaaaaa"}, svc, 100), "aaaaaaaaaaaaaaa");
  EXPECT_EQ(pick_stack_name({"Bad", "1x"}, "web", 1), std::nullopt);
}

TEST(StackNames, ServicesThatSanitiseAlikeAreRefused) {
  spec::ComposeFile f;
  f.services["Web"].image = "x";
  f.services["web"].image = "x";
  EXPECT_EQ(message_of([&] { check_service_names(f); }),
            "services \"Web\" and \"web\" would share the instance and DNS name web; rename one of them");
  spec::ComposeFile g;
  g.services["my-app"].image = "x";
  g.services["my_app"].image = "x";
  EXPECT_EQ(message_of([&] { check_service_names(g); }),
            "services \"my-app\" and \"my_app\" would share the instance and DNS name my-app; rename one of them");
  spec::ComposeFile ok;
  ok.services["api"].image = "x";
  ok.services["web"].image = "x";
  EXPECT_NO_THROW(check_service_names(ok));
}

TEST(StackNames, IdsAreFourHexDigits) {
  for (int i = 0; i < 20; ++i) {
    // Small values must keep their leading zeros, or the length check would fail on some draws.
    std::string id = new_id();
    ASSERT_EQ(id.size(), 4u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_GT(now_secs(), 1'700'000'000u);
}

}  // namespace
}  // namespace kyv_core::stack

namespace kyv_core::stack {
namespace {

TEST(StackNames, LocalDeployArguments) {
  compose::Project p;
  p.dir = "/srv/shop";
  p.compose = record::from_json_value<spec::ComposeFile>(
      {{"services", {{"web", {{"image", "nginx"}, {"secrets", nlohmann::json::array({"tok"})}}}}},
       {"secrets", {{"tok", {{"environment", "TOKEN"}}}, {"unused", {{"environment", "NOPE"}}}}}});
  p.variables["TOKEN"] = "abc";
  auto args = local_deploy_args(p, "shop", true, std::nullopt);
  EXPECT_EQ(args["name"], "shop");
  EXPECT_EQ(args["base_dir"], "/srv/shop");
  EXPECT_EQ(args["secrets"], (nlohmann::json{{"tok", "abc"}}));
  EXPECT_EQ(args["wait"], true);
  EXPECT_FALSE(args.contains("timeout"));
  EXPECT_TRUE(args["file"]["services"].contains("web"));
  EXPECT_EQ(local_deploy_args(p, "shop", false, "90s")["timeout"], "90s");
  // The byte 0xff never occurs in UTF-8, so JSON text cannot carry this value; it is refused by
  // the secret's name.
  p.variables["TOKEN"] = "\xff";
  EXPECT_EQ(kyv_test::message_of([&] { local_deploy_args(p, "shop", false, std::nullopt); }),
            "secret \"tok\" is not UTF-8 text");
}

}  // namespace
}  // namespace kyv_core::stack
