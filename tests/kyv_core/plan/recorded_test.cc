// A sandbox record resolved and planned against instance objects as incusd
// returns them, shown in both plan forms.
#include <gtest/gtest.h>

#include "kyv_core/plan/diff.h"
#include "kyv_core/record.h"

namespace kyv_core::plan {
namespace {

// The token is a reference to a secret, not a value. The port range 8080-8090 means a listen port
// of 8080 with a search width of 10.
const char* kRecord = R"(
container_name: web
image: images:debian/12
cpus: '2'
environment:
  MODE: prod
  API_TOKEN: {secret: api}
volumes: ['data:/srv/data:owner=1000:1000,mode=0750']
ports: ['8080-8090:80']
)";

// GET /1.0/instances/web once the record above was applied; the profile's
// own devices and keys show only in the expanded members.
const char* kConverged = R"({
  "name": "web", "type": "container", "status": "Running", "status_code": 103,
  "profiles": ["default"], "architecture": "x86_64", "ephemeral": false, "stateful": false,
  "config": {
    "image.os": "Debian", "volatile.base_image": "abc", "volatile.idmap.base": "0",
    "limits.cpu": "2", "environment.MODE": "prod", "environment.API_TOKEN": "real-token",
    "user.kyv.secret-keys": "environment.API_TOKEN", "user.kyv.create-token": "0123456789abcdef01234567ab"
  },
  "devices": {
    "root": {"type": "disk", "path": "/", "pool": "default"},
    "srv-data": {"type": "disk", "path": "/srv/data", "pool": "default", "source": "data"},
    "port-host-8080": {"type": "proxy", "bind": "host", "listen": "tcp:127.0.0.1:8083",
                       "connect": "tcp:127.0.0.1:80"}
  },
  "expanded_config": {"limits.memory": "4GiB"},
  "expanded_devices": {"eth0": {"type": "nic", "network": "incusbr0", "name": "eth0"}}
})";

// Builds the wanted state with one pool and no egress hook. resolve leaves the secret's value out
// of the config and records just its key, so the value has to be added here before diff can
// compare it.
Desired desired(const std::string& api_token) {
  Desired d = resolve(
      record::from_yaml<spec::SandboxSpec>(kRecord), {},
      [] {
        HostFacts f;
        f.pools = {"default"};
        return f;
      }(),
      "/", EgressContribute{});
  d.config["environment.API_TOKEN"] = api_token;  // as the caller holding the secret does
  return d;
}

// Parses the JSON afresh on each call, so one test's edit cannot reach another, and applies the
// edit before Actual reads the object.
std::optional<Actual> instance(const std::function<void(nlohmann::json&)>& edit = nullptr) {
  auto j = nlohmann::json::parse(kConverged);
  if (edit) edit(j);
  return Actual::from_api(j);
}

TEST(RecordedInstance, ConvergedPlansNothing) {
  // The instance listens on 8083 while the record starts at 8080. That is inside 8080-8090, so the
  // port counts as matching and is not moved. The image, volatile and create-token keys and the
  // profile's eth0 and memory limit are not in the record either, and they cause no action.
  SandboxPlan p = diff(desired("real-token"), instance(), {}, false);
  EXPECT_EQ(p.to_json().dump(), R"({"name":"web","status":"Running","actions":[]})");
  EXPECT_EQ(p.display(), "");
}

TEST(RecordedInstance, ChangedInstanceInBothForms) {
  SandboxPlan p = diff(desired("rotated-token"), instance([](nlohmann::json& j) {
                         j["status"] = "Stopped";
                         // A number in place of a string: the plan below must still show the old
                         // value as the text "1".
                         j["config"]["limits.cpu"] = 1;
                         j["config"]["environment.MODE"] = "dev";
                         j["devices"].erase("srv-data");
                         // One past the end of 8080-8090, so the device is removed and added again
                         // from 8080.
                         j["devices"]["port-host-8080"]["listen"] = "tcp:127.0.0.1:8091";
                         // Unlike eth0, this device sits in the instance's own devices, so the
                         // plan removes it.
                         j["devices"]["gpu"] = {{"type", "gpu"}};
                       }),
                       {{"default", "data"}}, true);
  // The order matters: the volume exists before the device that uses it, and the port and the
  // ownership change wait until the instance has started. The changed token is still noticed,
  // though both its values are masked.
  EXPECT_EQ(p.display(),
            "+ volume data (pool default)\n"
            "~ config environment.API_TOKEN: (secret) -> (secret)\n"
            "~ config environment.MODE: dev -> prod\n"
            "~ config limits.cpu: 1 -> 2\n"
            "- device port-host-8080\n"
            "+ device srv-data: path=/srv/data pool=default source=data\n"
            "- device gpu\n"
            "> start\n"
            "+ port port-host-8080: bind=host connect=tcp:127.0.0.1:80 listen=tcp:127.0.0.1:8080 (search 10)\n"
            "~ chown 1000:1000 /srv/data, chmod 0750\n");
  // The raw string needs its j delimiter because "(secret)" contains the two characters that would
  // end a plain one. The volume's config is empty since desired does not turn on
  // storage_initial_owner, which leaves ownership to the fix_owner step.
  EXPECT_EQ(p.to_json().dump(2), R"j({
  "name": "web",
  "status": "Stopped",
  "actions": [
    {
      "action": "create_volume",
      "pool": "default",
      "volume": "data",
      "config": {}
    },
    {
      "action": "set_config",
      "key": "environment.API_TOKEN",
      "from": "(secret)",
      "to": "(secret)",
      "restart": false,
      "secret": true
    },
    {
      "action": "set_config",
      "key": "environment.MODE",
      "from": "dev",
      "to": "prod",
      "restart": false
    },
    {
      "action": "set_config",
      "key": "limits.cpu",
      "from": "1",
      "to": "2",
      "restart": false
    },
    {
      "action": "remove_device",
      "device": "port-host-8080",
      "props": {
        "bind": "host",
        "connect": "tcp:127.0.0.1:80",
        "listen": "tcp:127.0.0.1:8091",
        "type": "proxy"
      }
    },
    {
      "action": "add_device",
      "device": "srv-data",
      "props": {
        "path": "/srv/data",
        "pool": "default",
        "source": "data",
        "type": "disk"
      }
    },
    {
      "action": "remove_device",
      "device": "gpu",
      "props": {
        "type": "gpu"
      }
    },
    {
      "action": "start_instance"
    },
    {
      "action": "add_port",
      "device": "port-host-8080",
      "props": {
        "bind": "host",
        "connect": "tcp:127.0.0.1:80",
        "listen": "tcp:127.0.0.1:8080",
        "type": "proxy"
      },
      "search": 10
    },
    {
      "action": "fix_owner",
      "path": "/srv/data",
      "owner": "1000:1000",
      "mode": "0750"
    }
  ]
})j");
}

TEST(RecordedInstance, NewInstanceInBothForms) {
  // With no instance to compare, the plan creates one. The two devices counted are root and
  // srv-data; the port is left out of the creation and added after the start, where its search can
  // run.
  SandboxPlan p = diff(desired("real-token"), std::nullopt, {{"default", "data"}}, false);
  EXPECT_EQ(p.display(),
            "+ volume data (pool default)\n"
            "+ create from images:debian/12 on pool default with 2 device(s)\n"
            "> start\n"
            "+ port port-host-8080: bind=host connect=tcp:127.0.0.1:80 listen=tcp:127.0.0.1:8080 (search 10)\n"
            "~ chown 1000:1000 /srv/data, chmod 0750\n");
  // Index 1 is the creation, as the volume comes first. The token must be masked here too, and its
  // key still listed under user.kyv.secret-keys.
  EXPECT_EQ(
      p.actions[1].to_json().dump(),
      R"j({"action":"create_instance","image":"images:debian/12","pool":"default",)j"
      R"j("config":{"environment.API_TOKEN":"(secret)","environment.MODE":"prod","limits.cpu":"2",)j"
      R"j("user.kyv.secret-keys":"environment.API_TOKEN"},)j"
      R"j("devices":{"root":{"path":"/","pool":"default","type":"disk"},)j"
      R"j("srv-data":{"path":"/srv/data","pool":"default","source":"data","type":"disk"}},"profiles":["default"]})j");
  // An instance that does not exist yet has a null status in the JSON.
  EXPECT_EQ(p.to_json()["status"], nullptr);
}

}  // namespace
}  // namespace kyv_core::plan
