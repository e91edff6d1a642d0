// Stack definitions: their file form, the store, revisions and change lists.
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/stack/changes.h"
#include "kyv_core/stack/store.h"
#include "support/errors.h"
#include "support/paths.h"

namespace kyv_core::stack {
namespace {

namespace fs = std::filesystem;
using kyv_test::message_of;
using nlohmann::json;

spec::DomainSpec domain(std::string host) {
  spec::DomainSpec d;
  d.host = std::move(host);
  return d;
}

// Host is the default side; the revision test passes Guest to get the other one.
spec::PortSpec port(std::string listen, std::string connect, spec::PortBind bind = spec::PortBind::Host) {
  spec::PortSpec p;
  p.listen = std::move(listen);
  p.connect = std::move(connect);
  p.bind = bind;
  return p;
}

StackDef def_of(const json& j) { return StackDef::from_json_value(j); }

// Keys in `extra` replace top-level keys whole and are not merged: an `extra` with its own "file"
// discards the services passed as the first argument.
json base(const json& services, const json& extra = json::object()) {
  json j = {{"name", "shop"}, {"file", {{"services", services}}}, {"base_dir", "/srv/shop"}, {"deployed_at", 1}};
  for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  return j;
}

// Writes past the store, so tests can plant files that it would not produce itself.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // lstat reports on a link itself and not on its target. The struct starts zeroed, so a missing
  // path gives mode 0 besides the failure.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(StackDefFile, WritesOnlyWhatItHasAndReadsBackEqual) {
  StackDef d = def_of(base({{"web", {{"image", "nginx"}}}}));
  EXPECT_EQ(d.org, org::OrgId::default_org());
  EXPECT_EQ(d.deployed_by, "");
  std::string text = d.to_json_pretty();
  // The whole text is fixed, key order included. secrets, force and deployed_by are written even
  // when empty; images, source, domains and previous are not.
  EXPECT_EQ(text,
            "{\n  \"name\": \"shop\",\n  \"org\": \"default\",\n  \"file\": {\n    \"services\": {\n      \"web\": {\n"
            "        \"image\": \"nginx\"\n      }\n    }\n  },\n  \"base_dir\": \"/srv/shop\",\n  \"secrets\": {},\n"
            "  \"force\": {},\n  \"deployed_at\": 1,\n  \"deployed_by\": \"\"\n}");
  EXPECT_EQ(StackDef::from_json_text(text), d);

  StackDef full = d;
  // One owned and one not, because the flag is written only when true: the text must hold "owned":
  // true for db and no "owned": false for api.
  full.secrets["db"] = {"shop_db", "local", 3, true};
  full.secrets["api"] = {"api", "vault", 1, false};
  full.images["web"] = "sha256:" + std::string(64, 'a');
  full.source = "services: {}\n";
  full.domains["web"].push_back(domain("example.com"));
  // A definition can carry the one it replaced, and the nested copy has to survive the trip
  // through text too.
  full.previous = Previous(d);
  std::string t2 = full.to_json_pretty();
  EXPECT_NE(t2.find("\"owned\": true"), std::string::npos);
  EXPECT_EQ(t2.find("\"owned\": false"), std::string::npos);
  StackDef back = StackDef::from_json_text(t2);
  EXPECT_EQ(back, full);
  EXPECT_EQ(back.previous->name, "shop");
  // A copy is deep.
  StackDef copy = full;
  copy.previous->name = "other";
  EXPECT_EQ(full.previous->name, "shop");
}

TEST(StackDefFile, ReaderRules) {
  struct Case {
    json j;
    std::string message;  // empty: reads
  };
  // Each variant changes one thing in a readable definition, so a message can only come from that
  // change.
  json no_version = base(json::object());
  no_version["secrets"] = {{"db", {{"name", "x"}, {"driver", "local"}}}};
  json bad_org = base(json::object());
  bad_org["org"] = "Acme";
  json unknown = base(json::object());
  // A key the reader does not know is passed over, so this definition still loads.
  unknown["colour"] = "blue";
  json prev_null = base(json::object());
  // A null previous reads the same as none.
  prev_null["previous"] = nullptr;
  json no_deployed_at = base(json::object());
  no_deployed_at.erase("deployed_at");
  const std::vector<Case> cases = {
      {no_deployed_at, "missing field `deployed_at`"},
      {no_version, "missing field `version`"},
      {bad_org, "org name \"Acme\": up to 31 characters of [a-z0-9-], starting with a letter"},
      {unknown, ""},
      {prev_null, ""},
  };
  for (const auto& c : cases) {
    // message_of gives "(no error)" when nothing is thrown, which is what the readable cases
    // compare with.
    std::string m = message_of([&] { def_of(c.j); });
    if (c.message.empty()) {
      EXPECT_EQ(m, "(no error)") << c.j.dump();
    } else {
      EXPECT_NE(m.find(c.message), std::string::npos) << m;
    }
  }
  // This has to go in as text, since a json object cannot hold the same key twice.
  EXPECT_NE(message_of([] { StackDef::from_json_text(R"({"name":"a","name":"b"})"); }).find("duplicate field `name`"),
            std::string::npos);
}

TEST(StackDefQueries, ImagesPoliciesAndSecrets) {
  // db asks for a restart on change, while "plain" says nothing and so falls back to a roll. web
  // takes its secret through the environment and has no binding for it.
  json svc = {{"api",
               {{"image", "registry:api:stable"},
                {"secrets", json::array({{{"source", "db"}, {"on_change", "restart"}}, "plain"})}}},
              {"web", {{"image", "docker.io/library/nginx"}, {"environment", {{"TOKEN", {{"secret", "tok"}}}}}}}};
  // Both services have a digest, so the image checks below differ only in the form of the name.
  // "unused" is bound but no service refers to it.
  json extra = {{"images", {{"api", "sha256:" + std::string(64, 'b')}, {"web", "sha256:" + std::string(64, 'c')}}},
                {"secrets",
                 {{"db", {{"name", "shop_db"}, {"driver", "local"}, {"version", 2}}},
                  {"plain", {{"name", "shop_plain"}, {"driver", "local"}, {"version", 5}}},
                  {"unused", {{"name", "stale"}, {"driver", "local"}, {"version", 1}}}}}};
  StackDef d = def_of(base(svc, extra));
  // The digest is appended after an @ for names that begin with registry:, so the replica gets
  // exactly the pinned image.
  EXPECT_EQ(d.instance_image("api", "registry:api:stable"), "registry:api:stable@sha256:" + std::string(64, 'b'));
  // Without that prefix the name stays as it is, although web has a digest too.
  EXPECT_EQ(d.instance_image("web", "docker.io/library/nginx"), "docker.io/library/nginx");
  // Nothing follows the prefix, so there is no image to pin and the text comes back unchanged.
  EXPECT_EQ(d.instance_image("api", "registry:"), "registry:");
  EXPECT_EQ(d.on_change("api", "db"), spec::secret::OnChange::Restart);
  EXPECT_EQ(d.on_change("api", "plain"), spec::secret::OnChange::Roll);
  // Holds the secrets that can change without a roll, each with its mode and bound version. That
  // is db at version 2; "plain" rolls and is left out.
  auto live = d.live_secrets("api");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.at("db"), std::make_pair(spec::secret::OnChange::Restart, std::uint64_t{2}));
  EXPECT_TRUE(d.live_secrets("nope").empty());
  // These are names in the store and not the keys used in the stack. "stale" is missing because no
  // service uses its key, and tok because it is not bound.
  EXPECT_EQ(d.store_secrets(), (std::set<std::string>{"shop_db", "shop_plain"}));
  EXPECT_EQ(d.services_using("tok"), std::vector<std::string>{"web"});
  EXPECT_EQ(message_of([&] { d.service("db"); }), "service db in stack shop not found");
  // The default org adds no prefix; a stack web in org beta is beta/web.
  EXPECT_EQ(d.qualified(), "shop");
}

class StackStoreTest : public ::testing::Test {
 protected:
  kyv_test::TempDir tmp;
  // Uses `tmp`, so it must be declared after it. The directory does not exist yet, which leaves
  // its creation and mode to Store::open.
  fs::path root = tmp.path() / "state";
};

TEST_F(StackStoreTest, SavesWherePlacedAndLoadsInQualifiedOrder) {
  Store s = Store::open(root);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "stacks"), 0700u);
  EXPECT_TRUE(s.files().empty());
  // Saved in neither path order nor name order, so the sorted results below cannot come from the
  // order of saving.
  for (auto [org, name] : {std::pair{"default", "shop"}, {"beta", "web"}, {"default", "api"}}) {
    StackDef d = def_of(base({{"web", {{"image", "nginx"}}}}));
    d.org = org::OrgId::parse(org);
    d.name = name;
    s.save(d);
  }
  EXPECT_TRUE(fs::exists(root / "stacks/shop.json"));
  EXPECT_EQ(mode_of(root / "stacks/shop.json"), 0600u);
  EXPECT_EQ(mode_of(root / "orgs/beta/stacks"), 0700u);
  // Stands for a write that was cut short; its name does not end in .json, so neither the listing
  // nor the load picks it up.
  write(root / "stacks/shop.json.tmp", "junk");
  // Files are sorted by path, which puts orgs/ before stacks/. load_all sorts by qualified name
  // instead, so api comes ahead of beta/web there.
  EXPECT_EQ(s.files(), (std::vector<fs::path>{root / "orgs/beta/stacks/web.json", root / "stacks/api.json",
                                              root / "stacks/shop.json"}));
  std::vector<std::string> notes;
  auto all = s.load_all([&](const std::string& n) { notes.push_back(n); });
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].qualified(), "api");
  EXPECT_EQ(all[1].qualified(), "beta/web");
  EXPECT_EQ(all[2].qualified(), "shop");
  EXPECT_TRUE(notes.empty());
  // The revision survives the trip through the file.
  StackDef d = def_of(base({{"web", {{"image", "nginx"}}}}));
  EXPECT_EQ(all[2].revision("web"), d.revision("web"));
  s.remove(org::OrgId::default_org(), "shop");
  // Removing a stack that is already gone must not throw.
  s.remove(org::OrgId::default_org(), "shop");
  EXPECT_FALSE(fs::exists(root / "stacks/shop.json"));
  // The name is checked before a path is built, so one that climbs out of the directory gives an
  // error and no path.
  EXPECT_EQ(message_of([&] { s.path(org::OrgId::default_org(), "../x"); }),
            "stack name \"../x\": up to 30 characters of [a-z0-9-], starting with a letter");
}

TEST_F(StackStoreTest, LoadAllSkipsWhatDoesNotReadOneLineEach) {
  Store s = Store::open(root);
  StackDef good = def_of(base({{"web", {{"image", "nginx"}}}}));
  s.save(good);
  std::string good_text = good.to_json_pretty();
  // The byte 0xff cannot occur in UTF-8, so the text is not valid JSON.
  write(root / "stacks/bad.json", "{\"name\": \"bad\xff\"}");
  // A directory that only has the name of a definition file.
  fs::create_directories(root / "stacks/x.json");
  fs::create_symlink(root / "nowhere", root / "stacks/dangling.json");
  json misplaced = base(json::object());
  // Readable, but the name inside does not agree with the file it lies in, and the load relies on
  // the two matching.
  misplaced["name"] = "elsewhere";
  write(root / "stacks/misplaced.json", misplaced.dump());
  json dotted = base(json::object());
  dotted["name"] = "..";
  write(root / "orgs/acme/stacks/dots.json", dotted.dump());
  std::vector<std::string> notes;
  auto all = s.load_all([&](const std::string& n) { notes.push_back(n); });
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], good);
  // Five lines in all and exactly one for each path below: a bad file is reported once and does
  // not stop the good one from loading.
  ASSERT_EQ(notes.size(), 5u);
  for (const char* f : {"orgs/acme/stacks/dots.json", "stacks/bad.json", "stacks/dangling.json",
                        "stacks/misplaced.json", "stacks/x.json"}) {
    std::string prefix = "kyv serve: skipping " + (root / f).string() + ": ";
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(prefix); }), 1)
        << f;
  }
}

TEST_F(StackStoreTest, SaveReplacesALinkAtTheTemporaryPath) {
  Store s = Store::open(root);
  fs::path victim = tmp.path() / "victim";
  write(victim, "keep");
  // "shop" is the name that base() gives, so this is the path the save uses for its temporary
  // file. Writing through the link would overwrite the victim.
  fs::create_symlink(victim, root / "stacks/shop.json.tmp");
  s.save(def_of(base(json::object())));
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep");
  // mode_of does not follow links, so this looks at the file that was put in place.
  EXPECT_EQ(mode_of(root / "stacks/shop.json"), 0600u);
}

TEST(StackRevision, GoldenAndWhatMovesIt) {
  StackDef d = def_of(base({{"web", {{"image", "nginx"}}}}));
  // Fixed values guard the computation itself: a change in what is hashed, or how, shows here even
  // if the comparisons below still agree with each other.
  EXPECT_EQ(d.revision("web"), "2c7f5dec");
  d.force["web"] = 1;
  EXPECT_EQ(d.revision("web"), "97e4d7ff");
  EXPECT_EQ(message_of([&] { d.revision("nope"); }), "service nope in stack shop not found");

  // Holds one secret of each kind: db rolls by default, while cfg is marked restart through the
  // LIVE variable.
  json svc = {{"image", "nginx"},
              {"secrets", json::array({"db"})},
              {"environment", {{"LIVE", {{"secret", "cfg"}, {"on_change", "restart"}}}}},
              {"volumes", json::array({"data:/data", "./src:/src"})},
              {"ports", json::array({"8080:80"})}};
  json extra = {
      {"file",
       {{"services", {{"web", svc}, {"other", {{"image", "nginx"}}}}}, {"volumes", {{"data", json::object()}}}}},
      {"secrets",
       {{"db", {{"name", "shop_db"}, {"driver", "local"}, {"version", 1}}},
        {"cfg", {{"name", "shop_cfg"}, {"driver", "local"}, {"version", 1}}}}}};
  // Here `extra` brings its own file, so the empty services given first are dropped.
  const StackDef start = def_of(base(json::object(), extra));
  const std::string rev = start.revision("web");
  const std::string other = start.revision("other");
  struct Case {
    const char* what;
    std::function<void(StackDef&)> change;
    bool moves;
  };
  // The return type is spelled out because a lambda would otherwise return a copy, and the changes
  // would never reach the definition.
  auto web = [](StackDef& d) -> spec::SandboxSpec& { return d.file.services.at("web"); };
  // The revision covers what needs a new replica. Raising cfg from 1 to 7 leaves it alone because
  // a restart is enough, but raising db from 1 to 2 moves it. Moving LIVE from restart to none
  // changes nothing, while restart to roll brings its version into the hash. Another listen
  // address for a host TCP port leaves it alone; a UDP or guest port moves it.
  const std::vector<Case> cases = {
      {"replicas", [&](StackDef& d) { web(d).deploy.emplace().replicas = 3; }, false},
      {"update_config", [&](StackDef& d) { web(d).deploy.emplace().update_config.emplace().parallelism = 2; }, false},
      {"empty deploy", [&](StackDef& d) { web(d).deploy.emplace(); }, false},
      {"depends_on", [&](StackDef& d) { web(d).depends_on["other"] = {}; }, false},
      {"container_name", [&](StackDef& d) { web(d).container_name = "x"; }, false},
      {"domains", [&](StackDef& d) { web(d).domains.push_back(domain("a.example")); }, false},
      {"tcp port", [&](StackDef& d) { web(d).ports[0].listen = "tcp:127.0.0.1:9090"; }, false},
      {"none to restart", [&](StackDef& d) { web(d).environment.change_modes["LIVE"] = spec::secret::OnChange::None; },
       false},
      {"restart secret version", [&](StackDef& d) { d.secrets["cfg"].version = 7; }, false},
      {"deployed_by", [&](StackDef& d) { d.deployed_by = "ann"; }, false},
      {"roll secret version", [&](StackDef& d) { d.secrets["db"].version = 2; }, true},
      {"restart to roll", [&](StackDef& d) { web(d).environment.change_modes["LIVE"] = spec::secret::OnChange::Roll; },
       true},
      {"unbound secret", [&](StackDef& d) { d.secrets.erase("db"); }, true},
      {"udp port", [&](StackDef& d) { web(d).ports.push_back(port("udp:203.0.113.7:53", "udp:127.0.0.1:53")); }, true},
      {"guest port",
       [&](StackDef& d) { web(d).ports.push_back(port("tcp:127.0.0.1:1", "tcp:127.0.0.1:2", spec::PortBind::Guest)); },
       true},
      {"volume pool", [&](StackDef& d) { d.file.volumes["data"].pool = "fast"; }, true},
      {"force", [&](StackDef& d) { d.force["web"] = 1; }, true},
      {"pinned digest", [&](StackDef& d) { d.images["web"] = "sha256:" + std::string(64, 'd'); }, true},
      {"image", [&](StackDef& d) { web(d).image = "caddy"; }, true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one change cannot hide or cause the result of another.
    StackDef d = start;
    c.change(d);
    if (c.moves) {
      EXPECT_NE(d.revision("web"), rev) << c.what;
    } else {
      EXPECT_EQ(d.revision("web"), rev) << c.what;
    }
    // Only the volume pool reaches past the service, and "other" mounts none.
    EXPECT_EQ(d.revision("other"), other) << c.what;
  }
}

TEST(StackChanges, Diff) {
  auto def = [](const json& services) { return def_of(base(services)); };
  json one = {{"web", {{"image", "nginx"}}}};
  StackDef a = def(one);
  struct Case {
    const char* what;
    // Empty when nothing is deployed yet, which diff is told by a null pointer.
    std::optional<StackDef> current;
    StackDef next;
    std::vector<std::pair<std::string, std::string>> want;  // service, change
  };
  // Services of the new definition come first, by name, and removed ones follow: a rename from web
  // to www gives create www, then remove web. A missing replica count means 1, so writing 1 is no
  // change. When image and count both change, the result is a single update, not a scale.
  const std::vector<Case> cases = {
      {"first deploy",
       std::nullopt,
       def({{"web", {{"image", "nginx"}}}, {"api", {{"image", "x"}}}}),
       {{"api", "create"}, {"web", "create"}}},
      {"same", a, a, {{"web", "unchanged"}}},
      {"scaled", a, def({{"web", {{"image", "nginx"}, {"deploy", {{"replicas", 3}}}}}}), {{"web", "scale"}}},
      {"replicas 1 is the default",
       a,
       def({{"web", {{"image", "nginx"}, {"deploy", {{"replicas", 1}}}}}}),
       {{"web", "unchanged"}}},
      {"replicas 0", a, def({{"web", {{"image", "nginx"}, {"deploy", {{"replicas", 0}}}}}}), {{"web", "scale"}}},
      {"new image and scale",
       a,
       def({{"web", {{"image", "caddy"}, {"deploy", {{"replicas", 2}}}}}}),
       {{"web", "update"}}},
      {"renamed", a, def({{"www", {{"image", "nginx"}}}}), {{"www", "create"}, {"web", "remove"}}},
      {"emptied", a, def(json::object()), {{"web", "remove"}}},
  };
  for (const auto& c : cases) {
    auto got = changes::diff(c.current ? &*c.current : nullptr, c.next);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& g : got) seen.emplace_back(g.service, g.change);
    EXPECT_EQ(seen, c.want) << c.what;
    for (const auto& g : got) {
      if (g.change == "remove") {
        // A removed service has no definition to take these from, so they stay empty and 0.
        EXPECT_EQ(g.rev, "");
        EXPECT_EQ(g.replicas, 0u);
      } else {
        EXPECT_EQ(g.rev, c.next.revision(g.service));
      }
    }
  }
  auto scaled = changes::diff(&a, def({{"web", {{"image", "nginx"}, {"deploy", {{"replicas", 0}}}}}}));
  // The keys keep the order given here, not the alphabetical one. The revision equals the fixed
  // one for plain nginx above, because the replica count is not part of it.
  EXPECT_EQ(scaled[0].to_json().dump(), R"({"service":"web","change":"scale","rev":"2c7f5dec","replicas":0})");
}

}  // namespace
}  // namespace kyv_core::stack
