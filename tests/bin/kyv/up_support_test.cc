/*
 * Checks how a service's definition decides what a foreground run does with it, and how secret
 * values in the daemon's answer are decoded. The first test parses YAML through load and puts its
 * services through foreground_run one by one; the second hands JSON straight to
 * read_store_secrets.
 */
#include "kyv/up_support.h"

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/supervise.h"

namespace kyv::project {
namespace {

using FgRun = kyv_core::foreground::Run;

kyv_core::compose::Project load(const std::string& text) {
  return kyv_core::compose::load_docs({{"kyv.yaml", text}}, "/tmp", std::nullopt,
                                      kyv_core::compose::make_lookup({}, {}, {}));
}

TEST(UpSupport, ForegroundRunOfEachService) {
  auto p = load(
      "name: t\nservices:\n"
      "  plain:\n    image: images:debian/12\n    command: [sleep, '1']\n"
      "  no:\n    image: images:debian/12\n    command: [sleep, '1']\n    restart: 'no'\n"
      "  always:\n    image: images:debian/12\n    command: [sleep, '1']\n    restart: always\n"
      "  oci:\n    image: docker:nginx\n    command: [nginx]\n"
      "  idle:\n    image: images:debian/12\n");
  struct Case {
    const char* service;
    FgRun::Kind kind;
    std::vector<std::string> argv;
  };
  // With a command, a missing restart and 'no' give the command itself, while restart: always
  // gives the follower's argv. The docker: image gives Console and an empty argv although it names
  // a command.
  const Case cases[] = {
      {"plain", FgRun::Kind::Command, {"sleep", "1"}},
      {"no", FgRun::Kind::Command, {"sleep", "1"}},
      {"always", FgRun::Kind::Supervised, kyv_core::supervise::follow_argv("always")},
      {"oci", FgRun::Kind::Console, {}},
      {"idle", FgRun::Kind::Nothing, {}},
  };
  for (const auto& c : cases) {
    FgRun r = foreground_run(p, c.service);
    EXPECT_EQ(r.kind, c.kind) << c.service;
    EXPECT_EQ(r.argv, c.argv) << c.service;
  }
  EXPECT_THROW(foreground_run(p, "nope"), kyv_core::error::Error);
}

TEST(UpSupport, StoreSecretsFromTheDaemon) {
  using nlohmann::json;
  // aGk= is base64 for hi. The number under b is no string, so its key stays with an empty value.
  EXPECT_EQ(read_store_secrets({{"values", {{"a", "aGk="}, {"b", 7}}}}),
            (std::map<std::string, std::string>{{"a", "hi"}, {"b", ""}}));
  EXPECT_TRUE(read_store_secrets(json::object()).empty());
  EXPECT_TRUE(read_store_secrets({{"values", json::array()}}).empty());
  try {
    // The quote in the name has to come out escaped in the message.
    read_store_secrets({{"values", {{"db\"pw", "!!"}}}});
    FAIL();
  } catch (const kyv_core::error::Error& e) {
    EXPECT_EQ(e.message(), "secret \"db\\\"pw\": bad value from kyv serve");
  }
}

}  // namespace
}  // namespace kyv::project
