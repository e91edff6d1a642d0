// incusd's project-limit refusals rewritten as quota messages.
#include "kyv_core/org/limits.h"

#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "support/fixture_server.h"

namespace kyv_core::org::limits {
namespace {

using kyv_test::FixtureServer;
using kyv_test::json_response;
using Json = nlohmann::json;

// Checks how translate() turns an incusd limit refusal into a message that says which quota is
// full, how much is used and what to do. A scripted server plays incusd with fixed usage figures,
// and the numbers in the expected messages come from there or from the request at hand. Most tests
// pass the refusal text straight to translate(); the last sends a real request and expects the
// client to raise the translated error itself. The constant is 64 bits wide because 8 * GiB does
// not fit in 32.
constexpr std::int64_t GiB = 1024LL * 1024 * 1024;

// An incusd whose projects report the usage given, and whose default
// profile asks for 1GiB of memory and 2 CPUs.
FixtureServer::Script incusd(bool readable = true) {
  // The flag is captured by value, because the script runs after this function has returned.
  return kyv_test::respond([readable](const std::string& req) {
    std::string line = kyv_test::request_line(req);
    if (!readable) return json_response(500, {{"type", "error"}, {"error", "down"}});
    // Instances are at 5 of 5, CPUs at 7 of 8 and memory at 7.5GiB of 8GiB. The disk limit of -1
    // stands for no limit, so its message shows only the 3GiB in use.
    if (line.find("/state") != std::string::npos) {
      return json_response(200, {{"type", "sync"},
                                 {"metadata",
                                  {{"resources",
                                    {{"instances", {{"limit", 5}, {"usage", 5}}},
                                     {"cpu", {{"limit", 8}, {"usage", 7}}},
                                     {"memory", {{"limit", 8 * GiB}, {"usage", 7 * GiB + GiB / 2}}},
                                     {"disk", {{"limit", -1}, {"usage", 3 * GiB}}}}}}}});
    }
    if (line.find("/1.0/profiles/default") != std::string::npos) {
      return json_response(200, {{"type", "sync"},
                                 {"metadata",
                                  {{"config", {{"limits.memory", "1GiB"}, {"limits.cpu", "2"}}},
                                   {"devices", {{"root", {{"size", "10GiB"}}}}}}}});
    }
    // A request on instances is refused for memory, which gives the last test a real API error to
    // translate.
    if (line.find("/1.0/instances") != std::string::npos) {
      return json_response(400,
                           {{"type", "error"},
                            {"error",
                             "Reached maximum aggregate value \"8GiB\" for \"limits.memory\" in "
                             "project \"kyv-acme\""}});
    }
    return json_response(404, {{"type", "error"}, {"error", "not found"}});
  });
}

TEST(Translate, OnlyLimitRefusalsAreRewritten) {
  FixtureServer server(incusd());
  client::Client c;
  c.socket = server.socket();
  EXPECT_FALSE(translate(c.in_project("kyv-acme"), "Instance not found", nullptr));
  EXPECT_FALSE(translate(c, "Reached maximum", nullptr));  // the blank belongs to the marker
  // The text alone decides that there is nothing to translate, so no usage is read for ordinary
  // errors.
  EXPECT_TRUE(server.requests().empty());
}

TEST(Translate, Messages) {
  FixtureServer server(incusd());
  FixtureServer down(incusd(false));
  client::Client c;
  c.socket = server.socket();
  client::Client unreadable;
  // This server does answer, but with a 500 to each read, so the messages must manage without
  // usage and profile.
  unreadable.socket = down.socket();
  // Names no memory size, so the need in the message comes from the default profile: 1GiB.
  Request create{"/1.0/instances", {{"name", "web"}, {"config", Json::object()}}};
  // Carries its own size, which takes the place of the profile's 1GiB. The query in the path must
  // not keep it from being seen as an instance creation.
  Request sized{"/1.0/instances?target=x", {{"config", {{"limits.memory", "2GiB"}}}}};
  struct Case {
    client::Client client;
    std::string project;
    std::string text;
    // Null when the request is not known; the message then leaves out the "this needs" part.
    const Request* request;
    std::string message;
  };
  // A project named kyv- plus a valid org name gets the org wording, and other projects get an
  // incus command instead. An empty project means incus's default one. With failed reads, the
  // create row knows neither usage nor need and falls back to "all of it in use", while the sized
  // row can still state its 2GiB.
  const Case cases[] = {
      {c, "kyv-acme", "Reached maximum number of instances in project \"kyv-acme\"", &create,
       "org acme is at its instances quota (5 of 5 allocated; this needs 1 more): delete a "
       "sandbox it no longer needs, or ask a platform admin to raise it (the org_update tool's "
       "instances)"},
      {c, "kyv-acme",
       "Reached maximum aggregate value \"8GiB\" for \"limits.memory\" in project \"kyv-acme\"",
       &create,
       "org acme is at its memory quota (7.5GiB of 8GiB allocated; this needs 1GiB): give its "
       "sandboxes a smaller mem_limit or delete one, or ask a platform admin to raise it (the "
       "org_update tool's memory)"},
      {c, "kyv-acme", "Reached maximum aggregate value \"8\" for \"limits.cpu\"", nullptr,
       "org acme is at its CPU quota (7 of 8 allocated): give its sandboxes fewer cpus or "
       "delete one, or ask a platform admin to raise it (the org_update tool's cpus)"},
      {c, "team", "Reached maximum aggregate value for \"limits.memory\"", &sized,
       "incus project team is at its limits.memory limit (7.5GiB of 8GiB allocated; this needs "
       "2GiB): give its sandboxes a smaller mem_limit or delete one, or raise it with `incus "
       "project set team limits.memory=...`"},
      {c, "", "Reached maximum aggregate value for \"limits.disk\"", nullptr,
       "incus project default is at its limits.disk limit (3GiB allocated): delete volumes or "
       "sandboxes it no longer needs, or raise it with `incus project set default "
       "limits.disk=...`"},
      // "Acme" is no org name: the project wording
      {c, "kyv-Acme", "Reached maximum number of networks in project", nullptr,
       "incus project kyv-Acme is at its limits.networks limit (all of it in use): free some "
       "of what it holds, or raise it with `incus project set kyv-Acme limits.networks=...`"},
      {c, "kyv-acme", "Reached maximum aggregate value \"100\" for \"limits.processes\"", nullptr,
       "kyv does not set limits.processes; an operator raises it with `incus project set "
       "kyv-acme limits.processes=N`"},
      // what the reads would add is left out when they fail
      {unreadable, "kyv-acme", "Reached maximum aggregate value \"8GiB\" for \"limits.memory\"",
       &create,
       "org acme is at its memory quota (all of it in use): give its sandboxes a smaller "
       "mem_limit or delete one, or ask a platform admin to raise it (the org_update tool's "
       "memory)"},
      {unreadable, "kyv-acme", "Reached maximum aggregate value for \"limits.memory\"", &sized,
       "org acme is at its memory quota (this needs 2GiB): give its sandboxes a smaller "
       "mem_limit or delete one, or ask a platform admin to raise it (the org_update tool's "
       "memory)"},
  };
  for (const auto& k : cases) {
    auto e = translate(k.client.in_project(k.project), k.text, k.request);
    // Asserted, since the lines below dereference the result.
    ASSERT_TRUE(e) << k.text;
    EXPECT_EQ(e->kind(), error::Kind::Invalid);
    EXPECT_EQ(e->message(), k.message);
  }
}

TEST(Translate, ReadsRefusedTheSameWayAreNotTranslatedAgain) {
  // Each read made for the message is itself refused with a limit text. If those errors were
  // translated as well, every translation would start new reads without end.
  FixtureServer server(kyv_test::respond([](const std::string&) {
    return json_response(
        400, {{"type", "error"}, {"error", "Reached maximum number of instances in project"}});
  }));
  client::Client c;
  c.socket = server.socket();
  auto e = translate(c.in_project("kyv-acme"), "Reached maximum number of instances", nullptr);
  ASSERT_TRUE(e);
  // The usage could not be read, so the message falls back to the wording without figures.
  EXPECT_EQ(e->message(),
            "org acme is at its instances quota (all of it in use): delete a sandbox it no longer "
            "needs, or ask a platform admin to raise it (the org_update tool's instances)");
}

TEST(Translate, ReplacesTheApiErrorOfARequest) {
  FixtureServer server(incusd());
  client::Client c;
  c.socket = server.socket();
  // Asks for 4GiB, which must win over the profile's 1GiB in the message.
  Json body = {{"name", "web"}, {"config", {{"limits.memory", "4GiB"}}}};
  try {
    c.in_project("kyv-acme")
        .request_etag("POST", "/1.0/instances", &body, nullptr, std::chrono::seconds(5));
    // Without this, a request that raised no error would let the test pass unchecked.
    ADD_FAILURE() << "no error";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::Invalid);
    // Joins three sources: the refusal names the limit, the state read gives 7.5GiB of 8GiB, and
    // the request body gives the 4GiB.
    EXPECT_NE(e.message().find("(7.5GiB of 8GiB allocated; this needs 4GiB)"), std::string::npos)
        << e.message();
  }
}

}  // namespace
}  // namespace kyv_core::org::limits
