// Networks, network ACLs, org project rules and instance filters through
// the simulator's API: answers, ETags, used_by, refusals and events as
// incusd gives them.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "incusd_sim/ws_client.h"
#include "support/sim.h"

namespace {

using nlohmann::json;

// Letters, digits, '.', '-' and '_' pass unchanged and every other byte becomes '%' and two hex
// digits, so a whole filter travels as one query value: "name eq web" gives "name%20eq%20web".
// Quotes and parentheses are escaped the same way.
std::string encode(const std::string& s) {
  std::string out;
  // The bytes are taken as unsigned char because std::isalnum is undefined for negative values,
  // and so that bytes above 127 still print as exactly two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// gtest builds a new fixture object for each test, so each test talks to a Sim of its own. That is
// why several tests can create instances with the same names, such as "web" and "db".
class SimNetworks : public ::testing::Test {
 protected:
  // A null body is sent as an empty one; dump() would otherwise send the text "null". The status
  // is returned unchecked, since most callers want to look at a refusal.
  kyv_test::HttpResponse send(const std::string& method, const std::string& target, const json& body = nullptr,
                              const kyv_test::HttpHeaders& headers = {}) {
    return sim_.request(method, target, body.is_null() ? "" : body.dump(), headers);
  }
  // An answer without an "error" key gives "", so comparing with an expected message fails with a
  // readable difference instead of throwing. The answer must still be a JSON object.
  std::string error_of(const kyv_test::HttpResponse& r) { return r.json().value("error", ""); }

  kyv_test::Sim sim_;
};

// What differs between the kinds of resource that run through the same steps. "create" is sent as
// it stands, and its "name" also gives the item's URL, so it must have one.
struct Resource {
  std::string collection;
  json create;
  std::string event;  // lifecycle action prefix
};

// Each round takes one item through its whole life: create, refuse, read, update, use, delete. The
// events are compared last, when all three that are expected have been caused.
TEST_F(SimNetworks, RoutesAnswerWithEtagsUsedByRefusalsAndEvents) {
  const std::vector<Resource> resources = {
      {"/1.0/networks", {{"name", "tnet"}, {"config", {{"ipv4.address", "10.44.0.1/24"}}}}, "network"},
      {"/1.0/network-acls",
       {{"name", "tacl"},
        {"egress", json::array({{{"action", "allow"}, {"protocol", "udp"}, {"destination_port", "53"},
                                 {"state", "enabled"}}})}},
       "network-acl"},
  };
  // Opened before the first request, so that no creation event is missed. The one stream serves
  // both rounds; each round reads its own three events before the next one starts.
  auto events = kyv_test::WsClient::open(sim_.socket(), "/1.0/events?type=lifecycle");
  for (const auto& res : resources) {
    SCOPED_TRACE(res.collection);
    const std::string name = res.create.at("name");
    const std::string item = res.collection + "/" + name;

    auto r = send("POST", res.collection, res.create);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.header("Location").value_or(""), item);
    // The same body once more: the name is now taken, which is a conflict and not a bad request.
    EXPECT_EQ(send("POST", res.collection, res.create).status, 409);
    // The new name keeps the name conflict from answering first. The assignment below replaces the
    // whole config, so the bogus key is the only one left in it.
    json bad = res.create;
    bad["name"] = "other";
    bad["config"] = {{"bogus.key", "1"}};
    r = send("POST", res.collection, bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "Unknown configuration key: bogus.key");

    r = send("GET", item);
    ASSERT_EQ(r.status, 200);
    // Kept for the conditional PATCH below. A missing header becomes "" and fails the next check
    // instead of throwing.
    const std::string etag = r.header("ETag").value_or("");
    EXPECT_FALSE(etag.empty());
    EXPECT_EQ(r.json().at("metadata").at("used_by"), json::array());
    // The same change is tried first with an ETag that cannot match and must be refused with 412,
    // then with the current one. The inner quotes belong to the ETag syntax.
    EXPECT_EQ(send("PUT", item, {{"config", {{"user.a", "b"}}}}, {{"If-Match", "\"stale\""}}).status, 412);
    r = send("PATCH", item, {{"config", {{"user.a", "b"}}}}, {{"If-Match", etag}});
    EXPECT_EQ(r.status, 200) << r.body;
    // sim_.get() is read without the "metadata" step that answers of send() need.
    EXPECT_EQ(sim_.get(item).at("config").value("user.a", ""), "b");
    // The update must change the ETag, or a client still holding the old one could overwrite this
    // change unnoticed.
    EXPECT_NE(send("GET", item).header("ETag").value_or(""), etag);
    // Only the last entry is compared, so other items in the collection do not matter.
    EXPECT_EQ(send("GET", res.collection).json().at("metadata").back(), item);

    // In use by a profile's NIC: listed, and not deletable.
    json nic = {{"type", "nic"}, {"network", "incusbr0"}};
    // A network is used by being the NIC's network. An ACL is used by being named on a NIC that
    // stays on incusbr0. Either way the profile refers to the item under test.
    if (res.event == "network") nic["network"] = name;
    if (res.event == "network-acl") nic["security.acls"] = name;
    r = send("POST", "/1.0/profiles", {{"name", "user"}, {"devices", {{"eth0", nic}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(sim_.get(item).at("used_by"), json::array({"/1.0/profiles/user"}));
    r = send("DELETE", item);
    EXPECT_EQ(r.status, 400);
    // The profile has to go first, as its reference is what blocked the deletion. The item's own
    // DELETE then passes, which also shows that the refused one left it in place.
    ASSERT_EQ(send("DELETE", "/1.0/profiles/user").status, 200);
    EXPECT_EQ(send("DELETE", item).status, 200);
    EXPECT_EQ(send("GET", item).status, 404);

    std::vector<std::string> seen;
    // Events of other things, such as the profile, are skipped. A read that yields nothing ends
    // the test, so the loop does not spin on a closed stream.
    while (seen.size() < 3) {
      auto f = events.read();
      ASSERT_TRUE(f);
      json ev = json::parse(f->data);
      std::string action = ev.at("metadata").value("action", "");
      // The dash belongs to the match, yet "network-" would also fit "network-acl-created". That
      // does not mix the rounds up, because the ACL is created only after the network's three
      // events have been read.
      if (action.starts_with(res.event + "-")) {
        seen.push_back(action);
        EXPECT_EQ(ev.at("metadata").value("source", ""), item);
      }
    }
    // The order counts as well as the content: a refused POST or PUT that still sent an event
    // would put a second "created" or "updated" into the list. The extra parentheses keep the
    // macro from splitting the braces at their commas.
    EXPECT_EQ(seen, (std::vector<std::string>{res.event + "-created", res.event + "-updated", res.event + "-deleted"}));
  }
}

// One request that must fail. A null body means a request without one, and "what" names the row in
// the failure output.
struct Refusal {
  const char* what;
  const char* method;
  std::string target;
  json body;
  int status;
  std::string message;  // a part of the error
};

// No row may succeed, so the rows leave nothing behind, do not depend on each other and can share
// names such as "r" and "n1".
TEST_F(SimNetworks, BadRulesDanglingReferencesAndBadFiltersAreRefused) {
  // The rows about overlapping subnets, NIC addresses, unknown keys and deletion all lean on this
  // network, so the test stops here if it cannot be made.
  ASSERT_EQ(send("POST", "/1.0/networks", {{"name", "onet"}, {"config", {{"ipv4.address", "10.45.0.1/24"}}}}).status,
            201);
  // The instance is stopped, yet its fixed address must count as taken and its NIC must keep onet
  // from being deleted.
  sim_.add_instance("holder", "default", "Stopped", "container",
                    {{"devices", {{"eth0", {{"type", "nic"}, {"network", "onet"}, {"ipv4.address", "10.45.0.7"}}}}}});
  // Fills in a valid state, so that a row is refused for its own fault and not for a missing
  // state. The row that tests the missing state writes its body out for that reason.
  auto rule = [](json r) {
    r["state"] = "enabled";
    return json{{"name", "r"}, {"egress", json::array({r})}};
  };
  auto instance = [](json nic) {
    nic["type"] = "nic";
    return json{{"name", "n1"}, {"source", {{"type", "none"}}}, {"devices", {{"eth0", nic}}}};
  };
  const std::vector<Refusal> cases = {
      {"unknown action", "POST", "/1.0/network-acls", rule({{"action", "permit"}}), 400, "Invalid action \"permit\""},
      {"port without protocol", "POST", "/1.0/network-acls", rule({{"action", "allow"}, {"destination_port", "80"}}),
       400, "Port fields require protocol tcp or udp"},
      {"bad port", "POST", "/1.0/network-acls",
       rule({{"action", "allow"}, {"protocol", "tcp"}, {"destination_port", "http"}}), 400, "Invalid destination_port"},
      {"missing state", "POST", "/1.0/network-acls", {{"name", "r"}, {"egress", json::array({{{"action", "allow"}}})}},
       400, "Invalid state"},
      {"missing ACL in a rule", "POST", "/1.0/network-acls", rule({{"action", "allow"}, {"source", "nosuch"}}), 400,
       "Network ACL not found"},
      {"unknown rule field", "POST", "/1.0/network-acls", rule({{"action", "allow"}, {"port", "1"}}), 400,
       "Unknown field"},
      {"network with a missing ACL", "POST", "/1.0/networks", {{"name", "n2"}, {"config", {{"security.acls", "nosuch"}}}},
       400, "Network ACL not found"},
      {"unknown network key", "PATCH", "/1.0/networks/onet", {{"config", {{"ipv4.bogus", "1"}}}}, 400,
       "Unknown configuration key: ipv4.bogus"},
      {"bad network address", "POST", "/1.0/networks", {{"name", "n3"}, {"config", {{"ipv4.address", "10.1.2.3"}}}},
       400, "Not an IPv4 CIDR address"},
      {"overlapping subnet", "POST", "/1.0/networks", {{"name", "n4"}, {"config", {{"ipv4.address", "10.45.0.1/16"}}}},
       400, "already used by network \"onet\""},
      {"unknown NIC key", "POST", "/1.0/instances", instance({{"network", "onet"}, {"bogus", "1"}}), 400,
       "unknown configuration key: bogus"},
      {"NIC on a missing network", "POST", "/1.0/instances", instance({{"network", "nosuch"}}), 400,
       "Failed loading network \"nosuch\""},
      {"NIC with a missing ACL", "POST", "/1.0/instances", instance({{"network", "onet"}, {"security.acls", "nosuch"}}),
       400, "Network ACL \"nosuch\" not found"},
      {"NIC address outside the subnet", "POST", "/1.0/instances",
       instance({{"network", "onet"}, {"ipv4.address", "10.46.0.5"}}), 400, "not within network \"onet\" subnet"},
      {"NIC address taken", "POST", "/1.0/instances", instance({{"network", "onet"}, {"ipv4.address", "10.45.0.7"}}),
       400, "already defined on another NIC"},
      {"network in use", "DELETE", "/1.0/networks/onet", nullptr, 400, "currently in use"},
      {"unparsable filter", "GET", "/1.0/instances?filter=" + encode("name eq"), nullptr, 400, "Invalid filter"},
      {"unknown filter operator", "GET", "/1.0/instances?filter=" + encode("name gt web"), nullptr, 400,
       "Invalid filter"},
      {"unbalanced filter", "GET", "/1.0/instances?filter=" + encode("(name eq web"), nullptr, 400, "Invalid filter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Every row expects 400, so the message is what shows that the intended check refused the
    // request and not some other one.
    EXPECT_NE(error_of(r).find(c.message), std::string::npos) << error_of(r);
  }
}

// A refused option must change neither the stored config nor the running process.
TEST_F(SimNetworks, ARawDnsmasqThatDnsmasqRefusesLeavesTheOldOneRunning) {
  ASSERT_EQ(send("POST", "/1.0/networks", {{"name", "rnet"}, {"config", {{"ipv4.address", "10.47.0.1/24"}}}}).status,
            201);
  // Taken before the refused change, to learn whether there is a log to compare at all.
  json before = sim_.get("/sim/dnsmasq/rnet");
  auto r = send("PATCH", "/1.0/networks/rnet", {{"config", {{"raw.dnsmasq", "no-such-option=1"}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(error_of(r).find("Failed to start dnsmasq"), std::string::npos) << r.body;
  EXPECT_FALSE(sim_.get("/1.0/networks/rnet").at("config").contains("raw.dnsmasq"));
  // No restart: the log has only the first start.
  std::string log = sim_.get("/sim/dnsmasq/rnet").value("log", "");
  // The second search starts one character past the first match, so it finds only a second start
  // of dnsmasq. It is skipped when the log was empty from the beginning.
  if (!before.value("log", "").empty()) {
    EXPECT_EQ(log.find("started, version", log.find("started, version") + 1), std::string::npos) << log;
  }
  // A valid option is still accepted afterwards, so the refusal has not left the network stuck.
  r = send("PATCH", "/1.0/networks/rnet", {{"config", {{"raw.dnsmasq", "address=/fixed.test/10.47.0.99"}}}});
  EXPECT_EQ(r.status, 200) << r.body;
}

// "names" is compared as an ordered list, so it must be given in the order of the listing, which
// is by name.
struct FilterCase {
  std::string filter;
  std::vector<std::string> names;
};

TEST_F(SimNetworks, InstanceFiltersFollowIncusdsLanguage) {
  // "web" is a prefix of "web2", so "name eq web" also shows that eq compares whole values.
  // Status, role, description, type and the disk device are spread so that each filter picks a
  // different set for a clear reason.
  sim_.add_instance("web", "default", "Running", "container", {{"config", {{"user.role", "front"}}}, {"description", "my box"}});
  sim_.add_instance("web2", "default", "Stopped", "container", {{"config", {{"user.role", "front"}}}});
  sim_.add_instance("db", "default", "Stopped", "virtual-machine",
                    {{"devices", {{"data", {{"type", "disk"}, {"path", "/srv"}, {"source", "/tmp"}}}}}});
  // The mixed row shows the order of evaluation. From left to right, "db or web" gives both and
  // "and Running" then leaves web. Were "and" to bind first, db would stay in the result, which is
  // what the row with parentheses asks for.
  const std::vector<FilterCase> cases = {
      {"name eq web", {"web"}},
      {"name ne web", {"db", "web2"}},
      {"not name eq web", {"db", "web2"}},
      {"name eq web or name eq db", {"db", "web"}},
      {"config.user.role eq front and status eq Stopped", {"web2"}},
      {"name eq db or name eq web and status eq Running", {"web"}},  // left to right
      {"name eq db or (name eq web and status eq Running)", {"db", "web"}},
      {"description eq \"my box\"", {"web"}},
      {"type eq virtual-machine", {"db"}},
      {"devices.data.path eq /srv", {"db"}},
      {"config.user.role eq back", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto r = send("GET", "/1.0/instances?filter=" + encode(c.filter));
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> got;
    // Kept in a variable of its own, so that the loop does not depend on how long the object
    // behind json() lives.
    const json listed = r.json().at("metadata");
    for (const auto& url : listed) got.push_back(url.get<std::string>().substr(std::string("/1.0/instances/").size()));
    EXPECT_EQ(got, c.names);
  }
}

// A listing filtered on config reads the instances its value names: what
// it names must follow every change of config, creation and deletion.
TEST_F(SimNetworks, ConfigFiltersFollowChangesOfConfig) {
  // The second project gets a "web" with the same role, so that a lookup which mixed up projects
  // would show in the results.
  sim_.create_project("team");
  sim_.add_instance("web", "default", "Stopped", "container", {{"config", {{"user.role", "front"}}}});
  sim_.add_instance("web2", "default", "Stopped", "container", {{"config", {{"user.role", "front"}}}});
  sim_.add_instance("db", "default", "Stopped", "container", {{"config", {{"user.role", "back"}}}});
  sim_.add_instance("web", "team", "Stopped", "container", {{"config", {{"user.role", "front"}}}});
  // Instances outside the default project are listed with a query after the name, which is cut off
  // at '?'. Without one, find() gives npos and substr() keeps the whole name.
  auto names = [&](const std::string& filter, const std::string& project = "default") {
    auto r = send("GET", "/1.0/instances?project=" + project + "&filter=" + encode(filter));
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> got;
    const json listed = r.json().at("metadata");
    for (const auto& url : listed) {
      std::string u = url.get<std::string>().substr(std::string("/1.0/instances/").size());
      got.push_back(u.substr(0, u.find('?')));
    }
    return got;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names("config.user.role eq front"), (Names{"web", "web2"}));
  EXPECT_EQ(names("config.user.role eq front", "team"), (Names{"web"}));

  // The change must work on both sides: web2 leaves the results for "front" and enters those for
  // "back".
  ASSERT_EQ(send("PATCH", "/1.0/instances/web2", {{"config", {{"user.role", "back"}}}}).status, 200);
  EXPECT_EQ(names("config.user.role eq front"), (Names{"web"}));
  // The key is matched without regard to case, so this finds what "config.user.role" would.
  EXPECT_EQ(names("config.USER.Role eq back"), (Names{"db", "web2"}));
  // The role gives db and web2, and the second condition then removes db.
  EXPECT_EQ(names("config.user.role eq back and name ne db"), (Names{"web2"}));
  // With "or", the role alone must not narrow the listing: web has the role "front" and is found
  // only through its name.
  EXPECT_EQ(names("config.user.role eq back or name eq web"), (Names{"db", "web", "web2"}));

  auto del = send("DELETE", "/1.0/instances/db");
  ASSERT_EQ(del.status, 202) << del.body;
  // The 202 only says that the deletion was accepted. Listing before the operation has ended could
  // still show db.
  ASSERT_EQ(send("GET", del.json().at("operation").get<std::string>() + "/wait").status, 200);
  EXPECT_EQ(names("config.user.role eq back"), (Names{"web2"}));
  // The same name comes back with the other role. It must be found under its new value, with
  // nothing left from the deleted instance.
  sim_.add_instance("db", "default", "Stopped", "container", {{"config", {{"user.role", "front"}}}});
  EXPECT_EQ(names("config.user.role eq front"), (Names{"db", "web"}));
  EXPECT_EQ(names("config.user.role eq front", "team"), (Names{"web"}));
}

TEST_F(SimNetworks, OrgProjectsKeepTheirRulesAndLimits) {
  ASSERT_EQ(send("POST", "/1.0/networks", {{"name", "orgnet"}, {"config", {{"ipv4.address", "10.48.0.1/24"}}}}).status,
            201);
  sim_.create_project("kyv-acme", {{"user.kyv.org", "acme"},
                                   {"restricted", "true"},
                                   {"restricted.networks.access", "orgnet"},
                                   {"limits.instances", "1"},
                                   {"limits.memory", "1GiB"}});
  EXPECT_EQ(sim_.get("/1.0/projects/kyv-acme").at("config").value("user.kyv.org", ""), "acme");
  // A null nic leaves "devices" out entirely, for the rows that are not about networks.
  auto inst = [](const std::string& name, json config, json nic) {
    json body = {{"name", name}, {"source", {{"type", "none"}}}, {"config", config}};
    if (!nic.is_null()) body["devices"] = {{"eth0", nic}};
    return body;
  };
  const std::string in = "/1.0/instances?project=kyv-acme";
  // These rows run while the project is still empty, so its limit of one instance cannot be the
  // reason for a refusal. The NIC rows ask for exactly the 1GiB allowed, which keeps the memory
  // limit out of it too.
  const std::vector<Refusal> cases = {
      {"a key a limit needs is missing", "POST", in, inst("a", json::object(), nullptr), 400,
       "has no \"limits.memory\" config"},
      {"over the memory limit", "POST", in, inst("a", {{"limits.memory", "2GiB"}}, nullptr), 400,
       "Reached maximum aggregate value \"1GiB\" for \"limits.memory\" in project \"kyv-acme\""},
      {"a network the project may not use", "POST", in,
       inst("a", {{"limits.memory", "1GiB"}}, {{"type", "nic"}, {"network", "incusbr0"}}), 400,
       "Network \"incusbr0\" is not allowed in project \"kyv-acme\""},
      {"an unmanaged NIC", "POST", in,
       inst("a", {{"limits.memory", "1GiB"}}, {{"type", "nic"}, {"nictype", "bridged"}, {"parent", "orgnet"}}), 400,
       "Only managed network devices are allowed"},
      {"a bridge in a project of its own networks", "POST", "/1.0/networks?project=kyv-nets", {{"name", "x"}}, 400,
       "does not support non-default projects"},
  };
  // The last row names this project only in its URL, so it is early enough to create it before the
  // rows are sent.
  sim_.create_project("kyv-nets", {{"features.networks", "true"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(error_of(r).find(c.message), std::string::npos) << error_of(r);
  }
  auto r = send("POST", in, inst("a", {{"limits.memory", "512MiB"}}, {{"type", "nic"}, {"network", "orgnet"}}));
  ASSERT_EQ(r.status, 202) << r.body;
  // Acceptance with 202 is not yet success; the finished operation has to report 200.
  EXPECT_EQ(sim_.wait(r.json().at("operation")).value("status_code", 0), 200);
  // 512MiB and 256MiB stay below 1GiB, so only the limit of one instance can refuse this.
  r = send("POST", in, inst("b", {{"limits.memory", "256MiB"}}, nullptr));
  EXPECT_EQ(error_of(r), "Reached maximum number of instances in project \"kyv-acme\"");
  // Its features are fixed now, and it cannot go while it holds anything.
  r = send("PATCH", "/1.0/projects/kyv-acme", {{"config", {{"features.profiles", "false"}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "Features can only be changed on empty projects");
  // Only the features are fixed; other config keys can still change while the project holds an
  // instance.
  EXPECT_EQ(send("PATCH", "/1.0/projects/kyv-acme", {{"config", {{"user.note", "kept"}}}}).status, 200);
  EXPECT_EQ(error_of(send("DELETE", "/1.0/projects/kyv-acme")), "Only empty projects can be removed");
  // The network count limit of the project that holds the bridges.
  ASSERT_EQ(send("PATCH", "/1.0/projects/default", {{"config", {{"limits.networks", "2"}}}}).status, 200);
  // incusbr0 and orgnet already fill the limit of 2.
  r = send("POST", "/1.0/networks", {{"name", "third"}});
  EXPECT_EQ(error_of(r), "Reached maximum number of networks in project \"default\"");
}

TEST_F(SimNetworks, PoolResourcesComeFromTheFileSystem) {
  json res = sim_.get("/1.0/storage-pools/default/resources");
  // value() returns the type of its default, so a plain 0 would squeeze the byte count into an
  // int. The sizes depend on the machine, hence only bounds are checked.
  const auto total = res.at("space").value("total", std::uint64_t{0});
  EXPECT_GT(total, 0u);
  EXPECT_LE(res.at("space").value("used", std::uint64_t{0}), total);
  EXPECT_GT(res.at("inodes").value("total", std::uint64_t{0}), 0u);
  EXPECT_EQ(send("GET", "/1.0/storage-pools/nosuch/resources").status, 404);
}

}  // namespace
