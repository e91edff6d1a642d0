#include "kyv_core/plan/action.h"

#include <gtest/gtest.h>

#include "kyv_core/plan/actual.h"
#include "kyv_core/plan/secret_keys.h"

namespace kyv_core::plan {
namespace {

std::string compact(const nlohmann::ordered_json& j) { return j.dump(); }

struct FormCase {
  const char* label;
  Action action;
  const char* json;
  const char* line;
};

TEST(ActionForms, JsonAndTextOfEveryKind) {
  const std::vector<FormCase> cases = {
      {"create_volume", CreateVolume{"default", "data", {{"initial.uid", "1000"}}},
       R"({"action":"create_volume","pool":"default","volume":"data","config":{"initial.uid":"1000"}})",
       "+ volume data (pool default)"},
      {"create_instance",
       CreateInstance{"images:debian/12",
                      "fast",
                      {{"limits.cpu", "2"}},
                      {{"root", {{"type", "disk"}, {"path", "/"}, {"pool", "fast"}}}, {"eth1", {{"type", "nic"}}}},
                      {"default", "gpu"}},
       R"({"action":"create_instance","image":"images:debian/12","pool":"fast","config":{"limits.cpu":"2"},)"
       R"("devices":{"eth1":{"type":"nic"},"root":{"path":"/","pool":"fast","type":"disk"}},"profiles":["default","gpu"]})",
       "+ create from images:debian/12 on pool fast with 2 device(s)"},
      {"set_config changed", SetConfig{"limits.cpu", "1", "2", false, false},
       R"({"action":"set_config","key":"limits.cpu","from":"1","to":"2","restart":false})",
       "~ config limits.cpu: 1 -> 2"},
      {"set_config unset, restart", SetConfig{"security.privileged", std::nullopt, "true", true, false},
       R"({"action":"set_config","key":"security.privileged","to":"true","restart":true})",
       "~ config security.privileged: (unset) -> true (takes effect on restart)"},
      {"set_config secret", SetConfig{"environment.TOKEN", "(secret)", "(secret)", false, true},
       R"j({"action":"set_config","key":"environment.TOKEN","from":"(secret)","to":"(secret)","restart":false,"secret":true})j",
       "~ config environment.TOKEN: (secret) -> (secret)"},
      {"add_device", AddDevice{"eth1", {{"type", "nic"}, {"name", "eth1"}, {"network", "br0"}}},
       R"({"action":"add_device","device":"eth1","props":{"name":"eth1","network":"br0","type":"nic"}})",
       "+ device eth1: name=eth1 network=br0"},
      {"replace_device same name",
       ReplaceDevice{"data", "data", {{"type", "disk"}, {"path", "/a"}}, {{"type", "disk"}, {"path", "/b"}}},
       R"({"action":"replace_device","device":"data","replaces":"data","from":{"path":"/a","type":"disk"},"to":{"path":"/b","type":"disk"}})",
       "~ device data: path=/a -> path=/b"},
      {"replace_device renamed",
       ReplaceDevice{
           "data", "old", {{"type", "disk"}, {"path", "/a"}}, {{"type", "disk"}, {"path", "/a"}, {"source", "v"}}},
       R"({"action":"replace_device","device":"data","replaces":"old","from":{"path":"/a","type":"disk"},"to":{"path":"/a","source":"v","type":"disk"}})",
       "~ device old -> data: path=/a -> path=/a source=v"},
      {"remove_device", RemoveDevice{"old", {{"type", "nic"}}},
       R"({"action":"remove_device","device":"old","props":{"type":"nic"}})", "- device old"},
      {"start_instance", StartInstance{}, R"({"action":"start_instance"})", "> start"},
      {"add_port", AddPort{"web", {{"type", "proxy"}, {"listen", "tcp:127.0.0.1:8080"}}, 10},
       R"({"action":"add_port","device":"web","props":{"listen":"tcp:127.0.0.1:8080","type":"proxy"},"search":10})",
       "+ port web: listen=tcp:127.0.0.1:8080 (search 10)"},
      {"fix_owner owner and mode", FixOwner{"/data", "1000:1000", "0750", false},
       R"({"action":"fix_owner","path":"/data","owner":"1000:1000","mode":"0750"})",
       "~ chown 1000:1000 /data, chmod 0750"},
      {"fix_owner mode only", FixOwner{"/data", std::nullopt, "0700", false},
       R"({"action":"fix_owner","path":"/data","mode":"0700"})", "~ chmod 0700 /data"},
      {"fix_owner owner only, fresh", FixOwner{"/data", "app", std::nullopt, true},
       R"({"action":"fix_owner","path":"/data","owner":"app","fresh_only":true})",
       "~ chown app /data (new volume the image did not seed)"},
      {"fix_owner neither", FixOwner{"/data", std::nullopt, std::nullopt, false},
       R"({"action":"fix_owner","path":"/data"})", "~ chmod - /data"},
      {"note", Note{"profiles differ"}, R"({"action":"note","message":"profiles differ"})", "  note: profiles differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(compact(c.action.to_json()), c.json);
    EXPECT_EQ(c.action.display(), c.line);
    Action copy = c.action;
    EXPECT_EQ(copy, c.action);
  }
}

TEST(ActionForms, PropsRenderWithoutTypeAndEmptyWhenNothingIsLeft) {
  EXPECT_EQ(render_props({{"type", "disk"}}), "");
  EXPECT_EQ(render_props({}), "");
  EXPECT_EQ(render_props({{"b", "2"}, {"a", "1"}, {"type", "x"}}), "a=1 b=2");
  EXPECT_EQ(Action(AddDevice{"d", Props{{"type", "none"}}}).display(), "+ device d: ");
}

TEST(SandboxPlanForms, StatusNullForANewInstanceAndEmptyActions) {
  SandboxPlan fresh{"web", std::nullopt, {StartInstance{}}};
  EXPECT_EQ(compact(fresh.to_json()), R"({"name":"web","status":null,"actions":[{"action":"start_instance"}]})");
  EXPECT_EQ(fresh.display(), "> start\n");
  SandboxPlan same{"web", "Running", {}};
  EXPECT_EQ(compact(same.to_json()), R"({"name":"web","status":"Running","actions":[]})");
  EXPECT_EQ(same.display(), "");
}

TEST(ActualFromApi, MembersOfEveryShape) {
  auto object = nlohmann::json::parse(R"({
    "status": "Running", "type": "container",
    "profiles": ["default", 7],
    "config": {"limits.cpu": 2, "boot.autostart": true, "x": null, "user.a": "b"},
    "devices": {"eth0": {"type": "nic", "mtu": 1500}, "weird": "text"},
    "expanded_config": {"from.profile": "1"}
  })");
  Actual a = Actual::from_api(object);
  EXPECT_EQ(a.status, "Running");
  EXPECT_EQ(a.type, "container");
  EXPECT_EQ(a.profiles, (std::vector<std::string>{"default"}));
  EXPECT_EQ(a.config, (Props{{"limits.cpu", "2"}, {"boot.autostart", "true"}, {"x", "null"}, {"user.a", "b"}}));
  EXPECT_EQ(a.devices.at("eth0"), (Props{{"type", "nic"}, {"mtu", "1500"}}));
  EXPECT_EQ(a.devices.at("weird"), Props{});
  EXPECT_EQ(a.devices.size(), 2u);
}

TEST(ActualFromApi, IllTypedOrMissingMembersReadEmpty) {
  for (const char* text :
       {R"("text")", "[]", "null", "{}", R"({"status": 1, "type": [], "profiles": {}, "config": [], "devices": 3})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Actual::from_api(nlohmann::json::parse(text)), Actual{});
  }
}

TEST(SecretKeys, ListedKeysAreMaskedWhereverShown) {
  const std::set<std::string> keys = {"environment.TOKEN", "environment.API_KEY"};
  const std::string listing = secret_keys_value(keys);
  EXPECT_EQ(listing, "environment.API_KEY,environment.TOKEN");
  Props config{{"environment.TOKEN", "hunter2"},
               {"environment.API_KEY", "k"},
               {"environment.PLAIN", "p"},
               {std::string(kSecretKeysKey), listing}};
  EXPECT_EQ(secret_keys_of(config), keys);
  Props shown = mask_secrets(config);
  EXPECT_EQ(shown.at("environment.TOKEN"), "(secret)");
  EXPECT_EQ(shown.at("environment.API_KEY"), "(secret)");
  EXPECT_EQ(shown.at("environment.PLAIN"), "p");
  EXPECT_EQ(shown.at(std::string(kSecretKeysKey)), listing);
  // Keys known to be secret from elsewhere, and a listing with stray commas.
  EXPECT_EQ(mask_secrets({{"a", "1"}, {"b", "2"}}, {"b"}), (Props{{"a", "1"}, {"b", "(secret)"}}));
  EXPECT_EQ(secret_keys_of({{std::string(kSecretKeysKey), ",a,,b,"}}), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(secret_keys_of({}).empty());
}

}  // namespace
}  // namespace kyv_core::plan
