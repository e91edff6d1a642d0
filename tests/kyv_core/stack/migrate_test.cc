// The start-up migration of stack files with inline secret values, with
// the replicas on the simulated incusd.
#include "kyv_core/stack/migrate.h"

#include <fstream>

#include <gtest/gtest.h>

#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/stack/store.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_core::stack::migrate {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace store = kyv_core::secrets;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class MigrateTest : public ::testing::Test {
 protected:
  MigrateTest() {
    // Has to run before from_env reads the environment. The other two variables are cleared so
    // that settings of the host cannot affect which key is used; this is also why secrets is an
    // optional filled in here and not a member initializer.
    env_.unset("KYV_AGE_KEY_FILE").unset("CREDENTIALS_DIRECTORY").set("KYV_AGE_KEY", key.str());
    secrets.emplace(store::Secrets::open_or_create(tmp.path() / "state", store::keys::KeySources::from_env(), {}));
    client.socket = sim.socket();
  }
  // Writes the file directly and not through Store, so that it can hold the legacy form. The
  // default org's stacks lie in the root, other orgs' below orgs/<org>.
  void write(const std::string& name, const json& j, const std::string& org = "default") {
    fs::path p = org == "default" ? root / "stacks" : root / "orgs" / org / "stacks";
    fs::create_directories(p);
    std::ofstream(p / (name + ".json")) << j.dump(2);
  }
  // web uses both secrets and plain uses none, so only web's revision depends on them. Keys in
  // extra replace top-level ones of the same name.
  static json legacy(const json& secrets, const json& extra = json::object()) {
    json j = {
        {"name", "shop"},
        {"file",
         {{"services",
           {{"web", {{"image", "nginx"}, {"secrets", json::array({"api", "db"})}}}, {"plain", {{"image", "nginx"}}}}}}},
        {"base_dir", "/srv"},
        {"deployed_at", 5},
        {"secrets", secrets}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return j;
  }
  // The revision replicas carry under the legacy form.
  static std::string old_rev(const json& j, const std::string& service) {
    json copy = j;
    // The inline values are lifted out first, then secrets and previous are blanked in the copy
    // before it is parsed. The lookup hands the values back, so the revision covers the values
    // themselves and not bindings to them.
    auto values = legacy_values(j);
    copy["secrets"] = json::object();
    copy["previous"] = nullptr;
    return StackDef::from_json_value(copy).revision_with(service, [&](std::string_view k) {
      auto it = values.find(std::string(k));
      return it == values.end() ? std::string() : it->second;
    });
  }
  void replica(const std::string& name, const std::string& service, const std::string& rev,
               const std::string& project = "default") {
    sim.add_instance(
        name, project, "Running", "container",
        {{"config",
          {{"user.kyv.stack", "shop"}, {"user.kyv.service", service}, {"user.kyv.slot", "1"}, {"user.kyv.rev", rev}}}});
  }
  // The project parameter is left out for "default", which is the project Incus uses when none is
  // named.
  std::string rev_of(const std::string& name, const std::string& project = "default") {
    std::string q = project == "default" ? "" : "?project=" + project;
    return sim.get("/1.0/instances/" + name + q)["config"].value("user.kyv.rev", "");
  }

  kyv_test::TempDir tmp;
  kyv_test::ScopedEnv env_;
  store::age::Identity key = store::age::Identity::generate();
  std::optional<store::Secrets> secrets;
  kyv_test::Sim sim;
  client::Client client;
  fs::path root = tmp.path() / "state";
  Store st = Store::open(root);
};

TEST_F(MigrateTest, InlineValuesMoveAndReplicasAreRelabelled) {
  // The values are base64 for "secret" and "token". The second is broken by a newline, which
  // decoding has to tolerate.
  json j = legacy({{"db", "c2VjcmV0"}, {"api", "dG9r\nZW4="}});
  write("shop", j);
  sim.create_project("kyv-acme");
  sim.create_project("kyv-default");  // the default org's project
  json acme = j;
  acme["org"] = "acme";
  write("shop", acme, "acme");
  std::string old = old_rev(j, "web");
  replica("shop-web-1-aaaa", "web", old, "kyv-default");
  // This revision matches nothing, so the replica must keep its label: only those carrying the
  // legacy revision of the same definition may be moved on.
  replica("shop-web-2-bbbb", "web", "elsewhere", "kyv-default");
  replica("shop-plain-1-cccc", "plain", old_rev(j, "plain"), "kyv-default");
  replica("shop-web-1-dddd", "web", old, "kyv-acme");

  auto out = run(st, *secrets, client);
  ASSERT_EQ(out.size(), 2u);
  // The streamed text is evaluated only when the check fails, so std::get does not throw on a
  // successful result.
  for (const auto& o : out) ASSERT_TRUE(std::holds_alternative<Migrated>(o)) << std::get<std::string>(o);
  // Acme's stack comes first in the results and the default org's second, and load_all below
  // returns them in the same order.
  const auto& m = std::get<Migrated>(out[1]);
  EXPECT_EQ(m.display(),
            "migrated stack shop: 2 secret value(s) moved into the org's store (api, db); 1 instance(s) relabelled in "
            "place");
  EXPECT_EQ(std::get<Migrated>(out[0]).stack, "acme/shop");
  EXPECT_EQ(std::get<Migrated>(out[0]).relabelled, 1u);
  EXPECT_EQ(secrets->get("default", "shop_db").value, "secret");
  EXPECT_EQ(secrets->get("default", "shop_api").value, "token");
  EXPECT_EQ(secrets->find("acme", "shop_db")->version, 1u);

  auto defs = st.load_all();
  ASSERT_EQ(defs.size(), 2u);
  const StackDef& d = defs[1];
  // The name in the store is the stack name, an underscore and the key. The value was new to the
  // store, so the binding points at version 1.
  EXPECT_EQ(d.secrets.at("db"), (secrets::SecretBinding{"shop_db", "local", 1, true}));
  std::string now = d.revision("web");
  // The revision changes because it now covers bindings in place of values. A replica left with
  // the old label would no longer match its definition, although nothing about it has changed.
  EXPECT_NE(now, old);
  EXPECT_EQ(rev_of("shop-web-1-aaaa", "kyv-default"), now);
  EXPECT_EQ(rev_of("shop-web-2-bbbb", "kyv-default"), "elsewhere");
  // plain uses no secrets, so its revision stays the same and it is not among the relabelled ones
  // counted above.
  EXPECT_EQ(rev_of("shop-plain-1-cccc", "kyv-default"), old_rev(j, "plain"));
  EXPECT_EQ(rev_of("shop-web-1-dddd", "kyv-acme"), defs[0].revision("web"));

  // Migrated files are passed over from now on.
  std::string text = read(root / "stacks/shop.json");
  auto again = run(st, *secrets, client);
  ASSERT_EQ(again.size(), 2u);
  // monostate stands for a file that needed no migration, and its bytes must stay the same too.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(again[0]));
  EXPECT_EQ(read(root / "stacks/shop.json"), text);
}

TEST_F(MigrateTest, NotBase64FailsTheFileAndLeavesIt) {
  json j = legacy({{"db", "not base64!"}});
  write("shop", j);
  std::string before = read(root / "stacks/shop.json");
  json noname = legacy({{"db", "c2VjcmV0"}});
  // The secret in this file decodes well, so the missing name is the only reason left for it to
  // fail.
  noname.erase("name");
  write("other", noname);
  auto out = run(st, *secrets, client);
  // Each file reports its own failure and does not stop the next one. The results come in path
  // order, other before shop, although shop was written first.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<std::string>(out[0]),
            "cannot migrate " + (root / "stacks/other.json").string() + ": no stack name");
  EXPECT_EQ(std::get<std::string>(out[1]),
            "cannot migrate " + (root / "stacks/shop.json").string() + ": secret \"db\": not base64");
  EXPECT_EQ(read(root / "stacks/shop.json"), before);
}

TEST_F(MigrateTest, CurrentBindingsStayBesideALegacyPrevious) {
  json binding = {{"name", "shop_db"}, {"driver", "local"}, {"version", 3}, {"owned", true}};
  // The previous definition mixes both forms: db is inline, base64 for "old", and api is already a
  // binding. Its own previous holds "older".
  json prev = legacy({{"db", "b2xk"}, {"api", {{"name", "shop_api"}, {"driver", "local"}, {"version", 2}}}});
  prev["previous"] = legacy({{"db", "b2xkZXI="}});
  json j = legacy({{"db", binding}, {"api", {{"name", "shop_api"}, {"driver", "local"}, {"version", 2}}}},
                  {{"previous", prev}});
  write("shop", j);
  // The expected revision is taken from the current part alone, with the legacy previous cut out
  // before parsing.
  StackDef before = StackDef::from_json_value([&] {
    json c = j;
    c.erase("previous");
    return c;
  }());
  std::string rev = before.revision("web");
  sim.create_project("kyv-default");
  replica("shop-web-1-aaaa", "web", rev, "kyv-default");

  auto out = run(st, *secrets, client);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Migrated>(out[0])) << std::get<std::string>(out[0]);
  // The current definition already had bindings, so its revision does not move and no replica
  // needs a new label.
  EXPECT_EQ(std::get<Migrated>(out[0]).relabelled, 0u);
  auto defs = st.load_all();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].secrets.at("db").version, 3u);
  EXPECT_EQ(defs[0].secrets.at("api").version, 2u);
  EXPECT_EQ(defs[0].revision("web"), rev);
  ASSERT_TRUE(defs[0].previous);
  // The old inline value is not stored: the binding gets version 0, and the last check finds no
  // shop_db in the store. The api binding keeps its version 2, and the deeper previous is dropped.
  EXPECT_EQ(defs[0].previous->secrets.at("db"), (secrets::SecretBinding{"shop_db", "local", 0, true}));
  EXPECT_EQ(defs[0].previous->secrets.at("api").version, 2u);
  EXPECT_FALSE(defs[0].previous->previous);
  EXPECT_EQ(rev_of("shop-web-1-aaaa", "kyv-default"), rev);
  EXPECT_FALSE(secrets->find("default", "shop_db"));
}

TEST_F(MigrateTest, WithoutAClientNothingIsRelabelled) {
  write("shop", legacy({{"db", "c2VjcmV0"}, {"api", "dG9rZW4="}}));
  // Without a client the file is still migrated and only the relabelling is skipped. A root
  // without stack files gives an empty result, not an error.
  auto out = run(st, *secrets, std::nullopt);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<Migrated>(out[0]).relabelled, 0u);
  EXPECT_TRUE(run(Store::open(tmp.path() / "empty"), *secrets, std::nullopt).empty());
}

TEST_F(MigrateTest, ListingRechecksTheFilter) {
  replica("shop-web-1-aaaa", "web", "r1");
  // shop2 begins with the name asked for, so the listing has to compare the whole label.
  sim.add_instance("shop2-web-1-bbbb", "default", "Running", "container",
                   {{"config", {{"user.kyv.stack", "shop2"}, {"user.kyv.service", "web"}, {"user.kyv.slot", "+3"}}}});
  replica("shop-api-1-cccc", "api", "r1");
  auto all = controller::instances::list_instances(client, "shop", std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  // api comes first although it was added last, so the order does not follow creation. Without a
  // service given, instances of all services in the stack are listed.
  EXPECT_EQ(all[0].name, "shop-api-1-cccc");
  auto web = controller::instances::list_instances(client, "shop", "web");
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].slot, 1u);
  EXPECT_EQ(web[0].rev, "r1");
  EXPECT_EQ(web[0].status, "Running");
}

}  // namespace
}  // namespace kyv_core::stack::migrate
