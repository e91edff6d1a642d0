#include "kyv_core/volume.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/org/disk.h"
#include "support/fixture_server.h"
#include "support/sim.h"
#include "support/errors.h"

namespace kyv_core::volume {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The pool is taken from the argument and not from the record: the first case says "other" in its
// JSON and still yields "p". Anything of an unexpected type becomes an empty field instead of an
// exception.
TEST(VolumeInfo, FromApiReadsWhatIsThereAndNeverFails) {
  struct Case {
    const char* what;
    json record;
    VolumeInfo want;
  };
  // Config values are kept as text, so the number 10 becomes "10", true becomes "true" and a
  // nested object becomes its compact JSON. A config that is itself a string, such as "size=1",
  // gives an empty map, because there are no keys to read from it.
  const Case cases[] = {
      {"full record",
       json{{"name", "data"},
            {"content_type", "filesystem"},
            {"pool", "other"},
            {"config", {{"size", "10GiB"}, {"snapshots.expiry", "1d"}}},
            {"used_by", {"/1.0/instances/b", "/1.0/profiles/default"}}},
       {"data",
        "p",
        "filesystem",
        {{"size", "10GiB"}, {"snapshots.expiry", "1d"}},
        {"/1.0/instances/b", "/1.0/profiles/default"}}},
      {"config values of other kinds as JSON text",
       json{{"name", "v"}, {"config", {{"n", 10}, {"b", true}, {"z", nullptr}, {"o", {{"k", 1}}}}}},
       {"v", "p", "", {{"b", "true"}, {"n", "10"}, {"o", "{\"k\":1}"}, {"z", "null"}}, {}}},
      {"wrong kinds give empty fields",
       json{{"name", 5}, {"content_type", nullptr}, {"config", "size=1"}, {"used_by", "x"}},
       {"", "p", "", {}, {}}},
      {"used_by keeps only strings, in order",
       json{{"used_by", {"/1.0/instances/z", 3, nullptr, "/1.0/instances/a"}}},
       {"", "p", "", {}, {"/1.0/instances/z", "/1.0/instances/a"}}},
      {"not an object", json::array({"name", "data"}), {"", "p", "", {}, {}}},
      {"null", json(), {"", "p", "", {}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeInfo::from_api("p", c.record), c.want) << c.what;
}

// One conversion serves both JSON types. The ordered type keeps the order in which keys are
// inserted, which makes the declared order visible, while the plain type sorts its keys.
TEST(VolumeInfo, WritesFiveKeysInDeclaredOrderOrSorted) {
  const VolumeInfo v{"data", "default", "filesystem", {{"size", "1GiB"}}, {"/1.0/instances/a"}};
  const nlohmann::ordered_json ordered = v;
  EXPECT_EQ(
      ordered.dump(),
      R"({"name":"data","pool":"default","content_type":"filesystem","config":{"size":"1GiB"},"used_by":["/1.0/instances/a"]})");
  const json sorted = v;
  EXPECT_EQ(
      sorted.dump(),
      R"({"config":{"size":"1GiB"},"content_type":"filesystem","name":"data","pool":"default","used_by":["/1.0/instances/a"]})");
  // Empty fields are still written, so a reader can count on all five keys being there, with {}
  // and [] for the empty containers.
  const json empty = VolumeInfo{};
  EXPECT_EQ(empty.dump(), R"({"config":{},"content_type":"","name":"","pool":"","used_by":[]})");
}

// A slash inside a name has to become %2F, otherwise "../x/y" would spread over three path
// segments and address something else. The dots are left as they are, since without a slash after
// them they are only part of a longer segment.
TEST(VolumePath, EncodesPoolAndNameAsSegments) {
  EXPECT_EQ(vol_path("default", "data"), "/1.0/storage-pools/default/volumes/custom/data");
  EXPECT_EQ(vol_path("my pool", "../x/y"),
            "/1.0/storage-pools/my%20pool/volumes/custom/..%2Fx%2Fy");
}

// A scripted incusd holding custom volumes in one pool and project records.
class FakeIncusd {
 public:
  // The handler reads a request and sends back whatever answer() makes of it. It captures this, so
  // the object must stay where it was built.
  FakeIncusd()
      : server_([this](kyv_test::FixtureConnection& c) {
          const std::string req = c.read_request();
          c.send(answer(req));
        }) {
    client.socket = server_.socket();
  }

  // Records the request first and then routes it by method and path, holding the mutex throughout
  // so that the log, the bodies and the state change together. Requests are logged even when they
  // are answered with an error.
  std::string answer(const std::string& req) {
    std::lock_guard l(mu);
    const std::string line = kyv_test::request_line(req);
    const auto sp1 = line.find(' ');
    const std::string method = line.substr(0, sp1);
    // The target lies between the first and the last space. For "GET /1.0/projects/p HTTP/1.1"
    // these are at 3 and 19, which gives 15 characters starting at 4.
    const std::string target = line.substr(sp1 + 1, line.rfind(' ') - sp1 - 1);
    const std::string body = req.substr(req.find("\r\n\r\n") + 4);
    log.push_back(method + " " + target);
    bodies.push_back(body);

    const std::string coll = "/1.0/storage-pools/default/volumes/custom";
    std::string path = target;
    // Cuts the project parameter along with the ? or & before it, so
    // "custom?recursion=1&project=kyv-team" is routed as "custom?recursion=1". The log keeps the
    // full target, which is where tests check the project. Volumes here are therefore not kept
    // apart by project.
    if (const auto q = path.find("project="); q != std::string::npos) path.resize(q - 1);
    if (method == "GET" && path.starts_with("/1.0/projects/")) {
      // The prefix "/1.0/projects/" has 14 characters. What follows is looked up still
      // percent-encoded, so a project with a space in its name needs a key such as "a%20b".
      const auto p = projects.find(path.substr(14));
      if (p == projects.end()) return not_found();
      return sync(p->second);
    }
    if (method == "GET" && path == coll + "?recursion=1") {
      // The map would hand out volumes already sorted by name, so a test of sorting, or of a
      // malformed answer, has to supply its own metadata here.
      if (list_answer) return sync(*list_answer);
      json all = json::array();
      for (const auto& [n, rec] : volumes) all.push_back(rec);
      return sync(all);
    }
    if (path.starts_with(coll + "/")) {
      const std::string name = path.substr(coll.size() + 1);
      if (method == "GET") {
        // Only the lookup of a single volume fails through this flag; lists and project records
        // are still answered.
        if (get_fails) return error(500, "storage is offline");
        const auto v = volumes.find(name);
        return v == volumes.end() ? not_found() : sync(v->second);
      }
      if (method == "DELETE") {
        volumes.erase(name);
        return sync(nullptr);
      }
    }
    if (method == "POST" && path == coll) {
      const json b = json::parse(body);
      // The rival's volume must be stored before the failure below is returned, so that a caller
      // looking again after the failed POST finds it.
      if (create_races) volumes[b["name"]] = json{{"name", b["name"]}};
      if (post_fails) {
        // Switching the lookup to failing only now lets the caller's first look get an ordinary
        // 404 and its second one a 500. With get_fails set from the start, the POST would not be
        // reached.
        if (get_fails_after_post) get_fails = true;
        return error(500, "Failed creating storage volume");
      }
      volumes[b["name"]] = json{{"name", b["name"]}, {"config", b["config"]}};
      return sync(nullptr);
    }
    // A request that no route expects is answered with its own request line, so the resulting
    // error message shows what was sent.
    return error(400, "unexpected request " + line);
  }

  static std::string sync(const json& metadata) {
    return kyv_test::json_response(200, {{"type", "sync"}, {"metadata", metadata}});
  }
  // The status is sent twice, as the HTTP status and as error_code in the body, so both agree
  // whichever one the client reads.
  static std::string error(int status, const std::string& msg) {
    return kyv_test::json_response(status,
                                   {{"type", "error"}, {"error", msg}, {"error_code", status}});
  }
  static std::string not_found() { return error(404, "Not Found"); }

  // Each request appends one entry to log and one to bodies, so the same index finds the body that
  // belongs to a method and path.
  std::vector<std::string> posts() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].starts_with("POST ")) out.push_back(bodies[i]);
    }
    return out;
  }
  // Matches by prefix, so "POST" counts requests to all paths and a full "DELETE /1.0/..." counts
  // those to one volume.
  std::size_t count(const std::string& prefix) {
    std::lock_guard l(mu);
    std::size_t n = 0;
    for (const auto& e : log) n += e.starts_with(prefix);
    return n;
  }

  std::mutex mu;
  std::map<std::string, json> volumes;
  std::map<std::string, json> projects;
  // When set, replaces the metadata of the list answer as it stands, whatever its JSON type.
  std::optional<json> list_answer;
  bool post_fails = false;
  bool create_races = false;
  bool get_fails = false;
  bool get_fails_after_post = false;
  std::vector<std::string> log;
  std::vector<std::string> bodies;
  client::Client client;

 private:
  // Declared last, so it is built after the state its handler uses and destroyed before that state
  // goes.
  kyv_test::FixtureServer server_;
};

using kyv_test::error_of;

// Only "not found" turns into an empty result. A 500 is thrown with method, path and status in its
// message, so an outage is not mistaken for a missing volume.
TEST(Volumes, GetGivesNothingForAMissingVolume) {
  FakeIncusd incusd;
  incusd.volumes["data"] = {{"name", "data"}, {"content_type", "filesystem"}};
  const auto got = get(incusd.client, "default", "data");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "data");
  EXPECT_EQ(got->pool, "default");
  EXPECT_FALSE(get(incusd.client, "default", "missing"));
  incusd.get_fails = true;
  EXPECT_EQ(
      error_of([&] { get(incusd.client, "default", "data"); }).message(),
      "incusd: GET /1.0/storage-pools/default/volumes/custom/data: storage is offline (HTTP 500)");
}

TEST(Volumes, ListIsSortedByName) {
  FakeIncusd incusd;
  // The order is by byte value: "B" (0x42) comes before "a" (0x61), and "b" before "ba" because it
  // is a prefix of it.
  incusd.list_answer =
      json::array({{{"name", "ba"}}, {{"name", "b"}}, {{"name", "a"}}, {{"name", "B"}}});
  std::vector<std::string> names;
  for (const auto& v : list(incusd.client.in_project("kyv-team"), "default")) {
    EXPECT_EQ(v.pool, "default");
    names.push_back(v.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "ba"}));
  EXPECT_EQ(incusd.log.back(),
            "GET /1.0/storage-pools/default/volumes/custom?recursion=1&project=kyv-team");
}

TEST(Volumes, AListAnswerThatIsNotAnArrayIsAProtocolError) {
  // An empty object, null and a string are all rejected; null in particular must not pass for an
  // empty list.
  for (const json& answer : {json::object(), json(), json("x")}) {
    FakeIncusd incusd;
    incusd.list_answer = answer;
    const auto e = error_of([&] { list(incusd.client, "default"); });
    EXPECT_EQ(e.kind(), error::Kind::Protocol) << answer.dump();
  }
}

// The size is added only if the project's record has a limits.disk string and the caller gave no
// size. A limit of another type, an unknown project and a client without a project all leave the
// config as passed.
TEST(Volumes, EnsureCreatesWithTheDefaultSizeOnlyInDiskLimitedProjects) {
  struct Case {
    const char* what;
    std::optional<std::string> project;
    std::map<std::string, std::string> config;
    json want_config;
  };
  const Case cases[] = {
      {"limited, no size", "kyv-team", {}, {{"size", "10GiB"}}},
      {"limited, own size", "kyv-team", {{"size", "2GiB"}}, {{"size", "2GiB"}}},
      {"limited, other keys kept",
       "kyv-team",
       {{"security.shifted", "true"}},
       {{"security.shifted", "true"}, {"size", "10GiB"}}},
      {"not limited", "plain", {}, json::object()},
      {"limit not a string", "odd", {}, json::object()},
      {"project missing", "ghost", {}, json::object()},
      {"default project", std::nullopt, {}, json::object()},
  };
  for (const auto& c : cases) {
    FakeIncusd incusd;
    incusd.projects["kyv-team"] = {{"name", "kyv-team"}, {"config", {{"limits.disk", "50GiB"}}}};
    incusd.projects["plain"] = {{"name", "plain"}, {"config", json::object()}};
    incusd.projects["odd"] = {{"name", "odd"}, {"config", {{"limits.disk", 5}}}};
    incusd.projects["default"] = {{"name", "default"}, {"config", json::object()}};
    client::Client cl = incusd.client;
    if (c.project) cl = cl.in_project(*c.project);
    EXPECT_TRUE(ensure(cl, "default", "data", c.config)) << c.what;
    const auto posts = incusd.posts();
    // Exactly one POST is expected, so the posted body checked next is the only creation there
    // was. Comparing parsed JSON keeps the order of keys out of the check.
    ASSERT_EQ(posts.size(), 1u) << c.what;
    EXPECT_EQ(json::parse(posts[0]), (json{{"name", "data"},
                                           {"type", "custom"},
                                           {"content_type", "filesystem"},
                                           {"config", c.want_config}}))
        << c.what;
  }
}

// The result tells whether a volume was created, not whether it matches: 5GiB is asked for, the
// existing 1GiB stays, and nothing is sent to change it.
TEST(Volumes, EnsureLeavesAnExistingVolumeAlone) {
  FakeIncusd incusd;
  incusd.volumes["data"] = {{"name", "data"}, {"config", {{"size", "1GiB"}}}};
  EXPECT_FALSE(ensure(incusd.client, "default", "data", {{"size", "5GiB"}}));
  EXPECT_EQ(incusd.count("POST"), 0u);
  EXPECT_EQ(incusd.volumes["data"]["config"]["size"], "1GiB");
}

// After a failed POST the volume is looked up once more. If it exists by then, another creator won
// and the result is false; if it is still missing, the original POST error is reported.
TEST(Volumes, EnsureToleratesACreatorThatWasFaster) {
  FakeIncusd incusd;
  incusd.post_fails = true;
  incusd.create_races = true;
  EXPECT_FALSE(ensure(incusd.client, "default", "data", {}));

  FakeIncusd failing;
  failing.post_fails = true;
  EXPECT_EQ(error_of([&] { ensure(failing.client, "default", "data", {}); }).message(),
            "incusd: POST /1.0/storage-pools/default/volumes/custom: Failed creating storage "
            "volume (HTTP 500)");

  // When the second look fails too, its failure is the one reported.
  FakeIncusd broken;
  broken.post_fails = true;
  broken.get_fails_after_post = true;
  EXPECT_EQ(
      error_of([&] { ensure(broken.client, "default", "data", {}); }).message(),
      "incusd: GET /1.0/storage-pools/default/volumes/custom/data: storage is offline (HTTP 500)");
}

// Both refusals come from looking at the volume first, so neither sends a DELETE. The message for
// a used volume lists its users in the order of used_by.
TEST(Volumes, RemoveRefusesMissingAndUsedVolumes) {
  FakeIncusd incusd;
  incusd.volumes["data"] = {{"name", "data"},
                            {"used_by", {"/1.0/instances/a", "/1.0/instances/b"}}};
  incusd.volumes["free"] = {{"name", "free"}, {"used_by", json::array()}};

  auto e = error_of([&] { remove(incusd.client, "default", "data"); });
  EXPECT_EQ(e.kind(), error::Kind::Invalid);
  EXPECT_EQ(e.message(), "volume data is in use by /1.0/instances/a, /1.0/instances/b");

  e = error_of([&] { remove(incusd.client, "default", "gone"); });
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(e.message(), "volume gone in pool default not found");
  EXPECT_EQ(incusd.count("DELETE"), 0u);

  remove(incusd.client, "default", "free");
  EXPECT_EQ(incusd.count("DELETE /1.0/storage-pools/default/volumes/custom/free"), 1u);
  EXPECT_FALSE(incusd.volumes.contains("free"));
  EXPECT_TRUE(incusd.volumes.contains("data"));
}

// A project that cannot be read counts as not limited, whether it is unknown, lacks a config or
// the socket cannot be reached at all.
TEST(DiskLimited, AsksFromTheDefaultProjectAndNeverFails) {
  FakeIncusd incusd;
  incusd.projects["kyv-team"] = {{"config", {{"limits.disk", "50GiB"}}}};
  incusd.projects["a%20b"] = {{"config", {{"limits.disk", "1GiB"}}}};  // as the path names it
  incusd.projects["odd"] = {{"config", {{"limits.disk", 5}}}};
  incusd.projects["noconf"] = {{"name", "noconf"}};
  struct Case {
    std::optional<std::string> project;
    bool want;
  };
  const Case cases[] = {
      {"kyv-team", true}, {"a b", true},    {"odd", false},
      {"noconf", false},  {"ghost", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    client::Client cl = incusd.client;
    if (c.project) cl = cl.in_project(*c.project);
    EXPECT_EQ(org::disk::disk_limited(cl), c.want) << c.project.value_or("(none)");
  }
  // The first and last log entries belong to the first and last cases. Neither has a project
  // parameter, and a client without a project asks about "default".
  EXPECT_EQ(incusd.log.front(), "GET /1.0/projects/kyv-team");
  EXPECT_EQ(incusd.log.back(), "GET /1.0/projects/default");

  client::Client unreachable;
  unreachable.socket = "/nonexistent/unix.socket";
  EXPECT_FALSE(org::disk::disk_limited(unreachable.in_project("kyv-team")));
}

// Against the simulated incusd.
class VolumesOnSim : public ::testing::Test {
 protected:
  void SetUp() override { client.socket = sim.socket(); }

  // Paths of the logged requests with this method, in log order; clear the log first to see only
  // those of the step under test.
  std::vector<std::string> requests(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& e : sim.log()) {
      if (e["method"] == method) out.push_back(e["path"].get<std::string>());
    }
    return out;
  }

  // A disk device whose source is the volume name; giving it to an instance is what puts the
  // volume in use.
  static json disk(const std::string& volume) {
    return {{"type", "disk"}, {"pool", "default"}, {"source", volume}, {"path", "/data"}};
  }

  kyv_test::Sim sim;
  client::Client client;
};

// Both projects keep volumes of their own, so "data" can be created once in each, and only the one
// in the limited project gets the 10GiB default.
TEST_F(VolumesOnSim, EnsureCreatesOnceWithTheDefaultSizeOnlyInDiskLimitedProjects) {
  sim.create_project("kyv-team", {{"features.storage.volumes", "true"}, {"limits.disk", "50GiB"}});
  sim.create_project("plain", {{"features.storage.volumes", "true"}});
  const auto team = client.in_project("kyv-team");
  const auto plain = client.in_project("plain");

  EXPECT_TRUE(ensure(team, "default", "data", {}));
  EXPECT_TRUE(ensure(team, "default", "sized", {{"size", "2GiB"}}));
  EXPECT_TRUE(ensure(plain, "default", "data", {}));
  // Clears away the three creations above, so an empty POST list proves that the repeated call
  // created nothing.
  sim.clear_log();
  EXPECT_FALSE(ensure(team, "default", "data", {{"size", "1GiB"}}));
  EXPECT_TRUE(requests("POST").empty());

  const auto data = get(team, "default", "data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->content_type, "filesystem");
  EXPECT_EQ(data->config.at("size"), "10GiB");
  EXPECT_EQ(get(team, "default", "sized")->config.at("size"), "2GiB");
  EXPECT_FALSE(get(plain, "default", "data")->config.contains("size"));
  EXPECT_FALSE(get(client, "default", "data"));  // another project's volume
}

TEST_F(VolumesOnSim, EnsureReportsAFailedCreation) {
  sim.add_fault({{"kind", "op_fail"},
                 {"method", "POST"},
                 {"path", "/1.0/storage-pools/default/volumes/custom"},
                 {"message", "disk full"}});
  try {
    ensure(client, "default", "data", {});
    // Reached only if nothing was thrown; without it a creation that wrongly succeeds would skip
    // the catch block and go unnoticed here.
    ADD_FAILURE() << "no error";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::OperationFailed) << e.message();
  }
  EXPECT_FALSE(get(client, "default", "data"));
}

TEST_F(VolumesOnSim, ListIsSortedAndRemoveRefusesUsedVolumes) {
  for (const char* name : {"ba", "data", "b", "a"}) ensure(client, "default", name, {});
  std::vector<std::string> names;
  for (const auto& v : list(client, "default")) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "ba", "data"}));

  // Two instances mount the same volume, so the refusal has to name both of them.
  sim.add_instance("a", "default", "Stopped", "container", {{"devices", {{"d", disk("data")}}}});
  sim.add_instance("b", "default", "Stopped", "container", {{"devices", {{"d", disk("data")}}}});
  sim.clear_log();
  try {
    remove(client, "default", "data");
    ADD_FAILURE() << "removed a used volume";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "volume data is in use by /1.0/instances/a, /1.0/instances/b");
  }
  try {
    remove(client, "default", "gone");
    ADD_FAILURE() << "removed a missing volume";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "volume gone in pool default not found");
  }
  EXPECT_TRUE(requests("DELETE").empty());

  remove(client, "default", "ba");
  EXPECT_EQ(requests("DELETE"),
            std::vector<std::string>{"/1.0/storage-pools/default/volumes/custom/ba"});
  EXPECT_FALSE(get(client, "default", "ba"));
  EXPECT_TRUE(get(client, "default", "data"));
}

}  // namespace
}  // namespace kyv_core::volume
