/*
 * Compares a wanted instance state with what incusd reports and checks the plan that comes out,
 * mostly through its rendered lines. Table rows start from two base states that agree, edit one or
 * both, and pass them to diff with the missing volumes and the prune flag. Expectations are whole
 * ordered lists, so an extra, absent or moved action fails a test just as wrong text does.
 * Separate tests cover new instances, secret masking and external volumes, and the last two call
 * device_matches and normalize directly on property maps.
 */
#include "kyv_core/plan/diff.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/errors.h"

namespace kyv_core::plan {
namespace {

using kyv_test::error_of;

// These property maps feed both base states, so the two sides differ only where a function or a
// table row edits its own copy.
const Props kRoot{{"type", "disk"}, {"path", "/"}, {"pool", "default"}};
const Props kData{{"type", "disk"}, {"path", "/data"}, {"pool", "default"}, {"source", "data"}};
// Port 8080 is the wanted start of the search; rows move the reported port around it to probe both
// ends of the range.
const Props kWeb{
    {"type", "proxy"}, {"bind", "host"}, {"listen", "tcp:127.0.0.1:8080"}, {"connect", "tcp:127.0.0.1:80"}};

// Takes the map by value, so the shared constants stay untouched, and adds the key or replaces its
// value. Calls can be nested to edit several keys.
Props with(Props p, const std::string& key, const std::string& value) {
  p[key] = value;
  return p;
}

// A running container with a volume, a searched port and an owner fix-up,
// and the instance incusd reports for it once converged.
Desired base_desired() {
  Desired d;
  d.name = "web";
  d.image = ImageSource::parse("images:debian/12");
  d.pool = "default";
  d.profiles = {"default"};
  d.config = {{"limits.cpu", "2"}, {"environment.A", "1"}};
  // The second field is the port search count. Only web has one: 10 accepts a reported port from
  // 8080 to 8090.
  d.devices = {{"root", {kRoot, std::nullopt}}, {"data", {kData, std::nullopt}}, {"web", {kWeb, 10}}};
  d.volumes = {EnsureVolume{"default", "data", {{"initial.uid", "1000"}}, false}};
  // The empty last field leaves this fix-up independent of volume creation. Rows that put a
  // VolumeKey there get a fix-up that runs only for a newly created volume.
  d.owners = {OwnerFixup{"data", "/data", "1000:1000", "0750", std::nullopt}};
  d.idmap_mode = kIdmapUnset;
  return d;
}

Actual base_actual() {
  Actual a;
  a.status = "Running";
  a.type = "container";
  a.profiles = {"default"};
  // volatile.idmap.base exists on the reported side only. The converged row therefore also proves
  // that a key unknown to the wanted state yields no action.
  a.config = {{"limits.cpu", "2"}, {"environment.A", "1"}, {"volatile.idmap.base", "0"}};
  // Two devices are spelled differently from the wanted ones on purpose: a trailing slash and
  // readonly=false on data, port 8085 instead of 8080 on web. Each must still count as equal, or
  // the converged row would get a device line.
  a.devices = {{"root", kRoot},
               {"data", with(with(kData, "path", "/data/"), "readonly", "false")},
               {"web", with(kWeb, "listen", "tcp:127.0.0.1:8085")}};
  return a;
}

// Renders the actions in plan order, one string each, so that comparing the vectors checks both
// the wording and the sequence.
std::vector<std::string> lines(const SandboxPlan& p) {
  std::vector<std::string> out;
  for (const auto& a : p.actions) out.push_back(a.display());
  return out;
}

// Properties print in key order and without type; the search count comes last. The line shows the
// wanted port 8080, even when the reported device had another one.
const std::string kPortLine = "+ port web: bind=host connect=tcp:127.0.0.1:80 listen=tcp:127.0.0.1:8080 (search 10)";
const std::string kOwnerLine = "~ chown 1000:1000 /data, chmod 0750";

// One table row. want and have edit fresh base states in place, expect lists the plan's lines in
// order, and rows that need neither pruning nor a missing volume leave out the last two fields.
struct DiffCase {
  const char* label;
  std::function<void(Desired&)> want;
  std::function<void(Actual&)> have;
  std::vector<std::string> expect;
  bool prune = false;
  std::vector<VolumeKey> missing = {};
};

// No-op edits for rows that change only one side, or neither.
void none(Desired&) {}
void same(Actual&) {}

// Each row isolates one rule. An empty expectation matters as much as a filled one: it states that
// the difference must not lead to any action.
TEST(Diff, ExistingInstanceOneRowPerRule) {
  const std::vector<DiffCase> cases = {
      {"converged", none, same, {}},
      {"value change without restart",
       [](Desired& d) { d.config["limits.cpu"] = "4"; },
       same,
       {"~ config limits.cpu: 2 -> 4"}},
      {"key incusd lacks",
       [](Desired& d) { d.config["boot.autostart"] = "true"; },
       same,
       {"~ config boot.autostart: (unset) -> true"}},
      {"keys that take effect on restart, in key order",
       [](Desired& d) {
         // The keys are set out of order to show that the output is sorted. user.raw gets no
         // restart remark, so raw counts only as the first part of a key and not further along.
         d.config["security.privileged"] = "true";
         d.config["raw.lxc"] = "x";
         d.config["oci.cwd"] = "/app";
         d.config["user.raw"] = "y";
       },
       same,
       {"~ config oci.cwd: (unset) -> /app (takes effect on restart)",
        "~ config raw.lxc: (unset) -> x (takes effect on restart)",
        "~ config security.privileged: (unset) -> true (takes effect on restart)", "~ config user.raw: (unset) -> y"}},
      {"secret changed",
       [](Desired& d) {
         // Both sides print as (secret), so the line looks like no change; it is there because the
         // real values differ. The reported listing already names the key, so no second line for
         // the listing follows.
         d.secret_config_keys = {"environment.TOKEN"};
         d.config["environment.TOKEN"] = "new-value";
       },
       [](Actual& a) {
         a.config["environment.TOKEN"] = "old-value";
         a.config["user.kyv.secret-keys"] = "environment.TOKEN";
       },
       {"~ config environment.TOKEN: (secret) -> (secret)"}},
      {"secret unchanged",
       [](Desired& d) {
         // Equal secrets give no line, which means the comparison uses the real values and masking
         // touches only what is shown.
         d.secret_config_keys = {"environment.TOKEN"};
         d.config["environment.TOKEN"] = "v";
       },
       [](Actual& a) {
         a.config["environment.TOKEN"] = "v";
         a.config["user.kyv.secret-keys"] = "environment.TOKEN";
       },
       {}},
      {"secret incusd lacks",
       [](Desired& d) {
         // The wanted config never sets user.kyv.secret-keys here; diff derives that entry from
         // secret_config_keys. Absence is not masked, so the old side still reads (unset).
         d.secret_config_keys = {"environment.TOKEN"};
         d.config["environment.TOKEN"] = "v";
       },
       same,
       {"~ config environment.TOKEN: (unset) -> (secret)",
        "~ config user.kyv.secret-keys: (unset) -> environment.TOKEN"}},
      {"a key the instance lists as secret stays masked",
       [](Desired& d) { d.config["environment.TOKEN"] = "now-plain"; },
       [](Actual& a) {
         // The wanted side no longer marks the key as secret, but the value held by incusd was
         // one. The reported listing alone is enough to mask both sides of the line.
         a.config["environment.TOKEN"] = "old-secret";
         a.config["user.kyv.secret-keys"] = "environment.TOKEN";
       },
       {"~ config environment.TOKEN: (secret) -> (secret)"}},
      {"a secret the record dropped stays listed while its value stays",
       [](Desired& d) {
         // The wanted listing names only NEW, while the instance still holds the value of OLD.
         // Writing the wanted listing as it stands would unmask OLD in later plans, so the names
         // are merged; the result equals the reported listing and nothing changes.
         d.secret_config_keys = {"environment.NEW"};
         d.config["environment.NEW"] = "v";
         d.config["user.kyv.secret-keys"] = "environment.NEW";
       },
       [](Actual& a) {
         a.config["environment.NEW"] = "v";
         a.config["environment.OLD"] = "old-secret";
         a.config["user.kyv.secret-keys"] = "environment.NEW,environment.OLD";
       },
       {}},
      {"the listing grows by the new secrets",
       [](Desired& d) {
         // The same merge with a new name: wanted NEW and reported OLD combine to the sorted list
         // environment.NEW,environment.OLD, and this is written instead of the wanted value.
         d.secret_config_keys = {"environment.NEW"};
         d.config["environment.NEW"] = "v";
         d.config["user.kyv.secret-keys"] = "environment.NEW";
       },
       [](Actual& a) {
         a.config["environment.OLD"] = "old-secret";
         a.config["user.kyv.secret-keys"] = "environment.OLD";
       },
       {"~ config environment.NEW: (unset) -> (secret)",
        "~ config user.kyv.secret-keys: environment.OLD -> environment.NEW,environment.OLD"}},
      {"a listed key replaced by a plain value leaves the listing",
       [](Desired& d) { d.config["environment.OLD"] = "plain"; },
       [](Actual& a) {
         a.config["environment.OLD"] = "old-secret";
         a.config["user.kyv.secret-keys"] = "environment.OLD";
       },
       {"~ config environment.OLD: (secret) -> (secret)"}},
      {"key only incusd has", none, [](Actual& a) { a.config["limits.memory"] = "1GiB"; }, {}},
      {"stale id map, mode auto",
       [](Desired& d) { d.idmap_mode = kIdmapAuto; },
       [](Actual& a) { a.config["raw.idmap"] = "both 1000 1000"; },
       {"  note: raw.idmap is set but not needed on this host; kyv never removes config keys, unset it by hand"}},
      {"stale id map, mode none",
       [](Desired& d) { d.idmap_mode = kIdmapNone; },
       [](Actual& a) { a.config["raw.idmap"] = "both 1000 1000"; },
       {"  note: raw.idmap is set but the spec says idmap: none; kyv never removes config keys, unset it by hand"}},
      {"stale id map, other modes",
       [](Desired& d) { d.idmap_mode = kIdmapAlways; },
       [](Actual& a) { a.config["raw.idmap"] = "both 1000 1000"; },
       {}},
      {"status in another case", none, [](Actual& a) { a.status = "RUNNING"; }, {}},
      {"stopped", none, [](Actual& a) { a.status = "Stopped"; }, {"> start"}},
      {"no status", none, [](Actual& a) { a.status = ""; }, {"> start"}},
      {"type fixed at creation",
       none,
       [](Actual& a) { a.type = "virtual-machine"; },
       {"  note: type is virtual-machine (spec: container); fixed at creation"}},
      {"empty type says nothing", none, [](Actual& a) { a.type = ""; }, {}},
      {"root pool fixed at creation",
       none,
       [](Actual& a) { a.devices["root"]["pool"] = "fast"; },
       {"  note: root disk is on pool fast (spec: default); fixed at creation"}},
      {"root disk never changed",
       [](Desired& d) { d.devices["root"].props["size"] = "20GiB"; },
       [](Actual& a) { a.devices["root"].erase("pool"); },
       {}},
      {"profiles added",
       [](Desired& d) {
         // A profile difference gives a note and no change, because the plan treats profiles as
         // fixed at creation.
         d.profiles = {"default", "gpu"};
       },
       same,
       {"  note: profiles are [default] (spec: [default, gpu]); fixed at creation"}},
      {"profiles reordered",
       [](Desired& d) {
         d.profiles = {"gpu", "default"};
       },
       [](Actual& a) {
         // Both sides hold the same two names. The note still appears, since profiles are compared
         // as ordered lists and not as sets.
         a.profiles = {"default", "gpu"};
       },
       {"  note: profiles are [default, gpu] (spec: [gpu, default]); fixed at creation"}},
      {"no profiles wanted",
       [](Desired& d) { d.profiles = {}; },
       same,
       {"  note: profiles are [default] (spec: []); fixed at creation"}},
      {"device added",
       [](Desired& d) {
         // The type is left out of the printed properties, as in the port line. Without a search
         // count the device is added with the plain device wording.
         d.devices["eth1"] = {{{"type", "nic"}, {"name", "eth1"}, {"network", "br0"}}, std::nullopt};
       },
       same,
       {"+ device eth1: name=eth1 network=br0"}},
      {"device changed, its fix-up runs again",
       [](Desired& d) { d.devices["data"].props["readonly"] = "true"; },
       same,
       {"~ device data: path=/data/ pool=default readonly=false source=data -> path=/data pool=default readonly=true "
        "source=data",
        kOwnerLine}},
      {"disk at the same path under another name",
       none,
       [](Actual& a) {
         // The reported disk is paired with data through its path /data, not its name. As the
         // source differs too, one action replaces vol-data by data, and the fix-up follows
         // because the device was touched.
         a.devices.erase("data");
         a.devices["vol-data"] = with(kData, "source", "old");
       },
       {"~ device vol-data -> data: path=/data pool=default source=old -> path=/data pool=default source=data",
        kOwnerLine}},
      {"renamed disk is not removed again by pruning",
       none,
       [](Actual& a) {
         // The same states as in the row before, now with pruning on. vol-data is not a wanted
         // name, yet the replacement already takes it away, so a separate removal line would
         // remove it twice.
         a.devices.erase("data");
         a.devices["vol-data"] = with(kData, "source", "old");
       },
       {"~ device vol-data -> data: path=/data pool=default source=old -> path=/data pool=default source=data",
        kOwnerLine},
       true},
      {"device present under another name",
       none,
       [](Actual& a) {
         // Here only the name differs, so the disk is left alone: there is a note, no fix-up runs,
         // and pruning must spare mydata although no wanted device has that name.
         a.devices.erase("data");
         a.devices["mydata"] = kData;
       },
       {"  note: device data already present as mydata; left as is"},
       true},
      {"unknown devices stay without pruning",
       none,
       [](Actual& a) {
         // A device known only to incusd survives unless pruning is asked for; the next row is its
         // counterpart with the flag set.
         a.devices["gpu0"] = {{"type", "gpu"}};
       },
       {}},
      {"pruning removes unknown devices only",
       none,
       [](Actual& a) {
         // The changed root size is a decoy: pruning must remove gpu0 and still leave the root
         // disk as it is.
         a.devices["gpu0"] = {{"type", "gpu"}};
         a.devices["root"]["size"] = "9GiB";
       },
       {"- device gpu0"},
       true},
      {"searched port within its range",
       none,
       [](Actual& a) { a.devices["web"]["listen"] = "tcp:127.0.0.1:8090"; },
       {}},
      {"searched port outside its range is re-added after the start",
       none,
       [](Actual& a) {
         // 8091 is one past 8080 + 10, so the device no longer matches. It has to be removed
         // before the same name can be added again, and the stopped status makes visible that the
         // start falls between the two steps.
         a.devices["web"]["listen"] = "tcp:127.0.0.1:8091";
         a.status = "Stopped";
       },
       {"- device web", "> start", kPortLine}},
      {"searched port missing",
       none,
       [](Actual& a) {
         // With no old device there is nothing to remove, but the port is still added only after
         // the start.
         a.devices.erase("web");
         a.status = "Stopped";
       },
       {"> start", kPortLine}},
      {"missing volume first; an unchanged device runs no fix-up",
       none,
       same,
       {"+ volume data (pool default)"},
       false,
       {{"default", "data"}}},
      {"fresh-only fix-up when its volume is created and its device attached",
       [](Desired& d) {
         // The VolumeKey ties the fix-up to a volume created by this plan. Both conditions hold
         // here: default/data is listed as missing, and its device is attached anew. With no mode
         // given, the line has no chmod part.
         d.owners = {OwnerFixup{"data", "/data", "app", std::nullopt, VolumeKey{"default", "data"}}};
       },
       [](Actual& a) { a.devices.erase("data"); },
       {"+ volume data (pool default)", "+ device data: path=/data pool=default source=data",
        "~ chown app /data (new volume the image did not seed)"},
       false,
       {{"default", "data"}}},
      {"fresh-only fix-up without its volume created",
       [](Desired& d) {
         // The same fix-up with the volume already there: the device is attached, but the
         // ownership of existing data is left alone.
         d.owners = {OwnerFixup{"data", "/data", "app", std::nullopt, VolumeKey{"default", "data"}}};
       },
       [](Actual& a) { a.devices.erase("data"); },
       {"+ device data: path=/data pool=default source=data"}},
  };
  for (const auto& c : cases) {
    // Names the row in the failure message; without it a failing row could not be told from the
    // others.
    SCOPED_TRACE(c.label);
    // Both states are rebuilt for each row, so the edits of one row cannot leak into the next.
    Desired d = base_desired();
    c.want(d);
    Actual a = base_actual();
    c.have(a);
    SandboxPlan p = diff(d, a, c.missing, c.prune);
    EXPECT_EQ(lines(p), c.expect);
    EXPECT_EQ(p.name, "web");
    // The plan carries the status as reported, without changing its case: the row with RUNNING
    // expects RUNNING here, although it counts as running when the start is decided.
    EXPECT_EQ(p.status, a.status);
  }
}

// Combines many differences in one plan to pin the sequence: volumes, notes on fixed properties,
// config, devices, the start, searched ports, then owner fix-ups. Volumes must exist before
// devices use them, and a chown inside the instance follows the start.
TEST(Diff, ChangesComeInTheirOrder) {
  Desired d = base_desired();
  d.config["limits.cpu"] = "4";
  d.devices["eth1"] = {{{"type", "nic"}, {"network", "br0"}}, std::nullopt};
  d.devices["data"].props["readonly"] = "true";
  Actual a = base_actual();
  // Frozen is not running either, so the plan needs a start.
  a.status = "Frozen";
  a.type = "virtual-machine";
  a.profiles = {};
  // The port number is the wanted one, but a search covers only the number; another protocol
  // forces the device to be removed and added again.
  a.devices["web"]["listen"] = "udp:127.0.0.1:8080";
  a.devices["zz"] = {{"type", "nic"}};
  EXPECT_EQ(lines(diff(d, a, {{"default", "data"}}, true)),
            (std::vector<std::string>{
                "+ volume data (pool default)",
                "  note: type is virtual-machine (spec: container); fixed at creation",
                "  note: profiles are [] (spec: [default]); fixed at creation",
                "~ config limits.cpu: 2 -> 4",
                "~ device data: path=/data/ pool=default readonly=false source=data -> path=/data pool=default "
                "readonly=true source=data",
                "+ device eth1: network=br0",
                "- device web",
                "- device zz",
                "> start",
                kPortLine,
                kOwnerLine,
            }));
}

// With no reported state, the wanted devices go into one create action and the instance is started
// afterwards. The searched port is left out of the creation and added after the start.
TEST(Diff, NewInstance) {
  Desired d = base_desired();
  // These two fix-ups differ in whether their volume is missing. default/data is about to be
  // created, so the first one runs; default/other is not in the missing list, so the second must
  // not appear.
  d.owners.push_back(OwnerFixup{"data", "/data", "app", std::nullopt, VolumeKey{"default", "data"}});
  d.owners.push_back(OwnerFixup{"other", "/other", "app", std::nullopt, VolumeKey{"default", "other"}});
  SandboxPlan p = diff(d, std::nullopt, {{"default", "data"}}, false);
  EXPECT_EQ(lines(p), (std::vector<std::string>{
                          "+ volume data (pool default)",
                          "+ create from images:debian/12 on pool default with 2 device(s)",
                          "> start",
                          kPortLine,
                          kOwnerLine,
                          "~ chown app /data (new volume the image did not seed)",
                      }));
  // There is no instance to report a status, so the field stays empty instead of holding an empty
  // string.
  EXPECT_EQ(p.status, std::nullopt);
  // Index 1, because the missing volume takes index 0. The assertion below stops the test before a
  // null pointer would be read.
  const auto* create = p.actions[1].get_if<CreateInstance>();
  ASSERT_NE(create, nullptr);
  // Accounts for the "2 device(s)" above: three devices are wanted, but web has a search count and
  // is added later.
  EXPECT_EQ(create->devices, (std::map<std::string, Props>{{"root", kRoot}, {"data", kData}}));
  EXPECT_EQ(create->profiles, d.profiles);
  EXPECT_EQ(create->config, d.config);
}

// Checks both kinds of plan, for an existing and for a new instance, in both output forms. The
// three values share the fragment s3cr3t, so one search finds a leak of any of them.
TEST(Diff, SecretValuesAppearNowhereInThePlan) {
  Desired d = base_desired();
  d.secret_config_keys = {"environment.TOKEN", "environment.OTHER"};
  d.config["environment.TOKEN"] = "s3cr3t-new";
  d.config["environment.OTHER"] = "s3cr3t-other";
  Actual a = base_actual();
  a.config["environment.TOKEN"] = "s3cr3t-old";
  // The reported listing already holds both names in sorted order, which keeps a listing change
  // out of the exact JSON expected below.
  a.config["user.kyv.secret-keys"] = "environment.OTHER,environment.TOKEN";

  SandboxPlan changed = diff(d, a, {}, false);
  SandboxPlan fresh = diff(d, std::nullopt, {}, false);
  // OTHER has no "from" because incusd lacks the key, while TOKEN masks both sides. The raw
  // strings need the delimiter j, since the text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(
      changed.to_json().dump(),
      R"({"name":"web","status":"Running","actions":[)"
      R"j({"action":"set_config","key":"environment.OTHER","to":"(secret)","restart":false,"secret":true},)j"
      R"j({"action":"set_config","key":"environment.TOKEN","from":"(secret)","to":"(secret)","restart":false,"secret":true}]})j");
  for (const SandboxPlan* p : {&changed, &fresh}) {
    const std::string shown = p->to_json().dump() + p->display();
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
  }
  // Nothing is missing here, so the create action is at index 0. It holds the mask itself, not
  // merely a masked rendering of the real value.
  EXPECT_EQ(fresh.actions[0].get_if<CreateInstance>()->config.at("environment.TOKEN"), "(secret)");
  // The wanted state keeps the real values for the apply step.
  EXPECT_EQ(d.config.at("environment.TOKEN"), "s3cr3t-new");
}

TEST(Diff, ExternalVolumeThatDoesNotExistFailsThePlan) {
  Desired d = base_desired();
  // The last field marks a volume as external. All three are missing in the first call: first
  // could be created, but shared and later cannot, and the error names the earlier of these two in
  // wanted order.
  d.volumes = {EnsureVolume{"default", "first", {}, false}, EnsureVolume{"fast", "shared", {}, true},
               EnsureVolume{"fast", "later", {}, true}};
  auto e = error_of([&] {
    diff(d, std::nullopt, {{"default", "first"}, {"fast", "shared"}, {"fast", "later"}}, false);
  });
  EXPECT_EQ(e.kind(), error::Kind::Invalid);
  EXPECT_EQ(e.message(), "volume shared is external but does not exist in pool fast");
  // An external volume that exists is fine.
  EXPECT_EQ(lines(diff(d, base_actual(), {{"default", "first"}}, false)),
            (std::vector<std::string>{"+ volume first (pool default)"}));
}

// A constructor rather than an aggregate: g++ 12 at -O2 takes the
// aggregate array's clean-up path for a read of uninitialised maps.
struct MatchCase {
  MatchCase(const char* l, DesiredDevice w, Props h, bool m)
      : label(l), want(std::move(w)), have(std::move(h)), matches(m) {}
  const char* label;
  DesiredDevice want;
  Props have;
  bool matches;
};

TEST(DeviceMatches, Rules) {
  const Props web8085 = with(kWeb, "listen", "tcp:127.0.0.1:8085");
  // Accepts ports 8080 to 8090, both ends included; the rows try 8079, 8090 and 8091 around these
  // limits.
  const DesiredDevice searched{kWeb, 10};
  // The search loosens only the port: host, protocol and other properties must still be equal. In
  // the overflow row, 65530 + 10 gives 65540, which would wrap to 4 in 16 bits and wrongly refuse
  // 65535. Slash trimming and ignoring initial.copy apply to disks alone, while a false readonly,
  // shift or nat equals an absent one.
  const std::vector<MatchCase> cases = {
      {"equal", {kWeb, std::nullopt}, kWeb, true},
      {"other port without search", {kWeb, std::nullopt}, web8085, false},
      {"port within search", searched, web8085, true},
      {"top of the range", searched, with(kWeb, "listen", "tcp:127.0.0.1:8090"), true},
      {"above the range", searched, with(kWeb, "listen", "tcp:127.0.0.1:8091"), false},
      {"below the wanted port", searched, with(kWeb, "listen", "tcp:127.0.0.1:8079"), false},
      {"other host", searched, with(kWeb, "listen", "tcp:0.0.0.0:8085"), false},
      {"other protocol", searched, with(kWeb, "listen", "udp:127.0.0.1:8085"), false},
      {"other prop besides the port", searched, with(web8085, "connect", "tcp:127.0.0.1:81"), false},
      {"range without overflow",
       {with(kWeb, "listen", "tcp:127.0.0.1:65530"), 10},
       with(kWeb, "listen", "tcp:127.0.0.1:65535"),
       true},
      {"incusd listen that does not split", searched, with(kWeb, "listen", "tcp:127.0.0.1:8085-8086"), false},
      {"incusd without listen", searched,
       [&] {
         // Built in place, because with can set a key but not remove one. A reported device
         // without listen must give a mismatch.
         Props p = kWeb;
         p.erase("listen");
         return p;
       }(),
       false},
      {"disk trailing slashes and readonly false",
       {{{"type", "disk"}, {"path", "/data/"}, {"source", "/srv/x/"}}, std::nullopt},
       {{"type", "disk"}, {"path", "/data"}, {"source", "/srv/x"}, {"readonly", "false"}},
       true},
      {"disk initial.copy ignored", {with(kData, "initial.copy", "true"), std::nullopt}, kData, true},
      {"disk readonly true differs", {with(kData, "readonly", "true"), std::nullopt}, kData, false},
      {"readonly False is a value", {kData, std::nullopt}, with(kData, "readonly", "False"), false},
      {"shift and nat false mean absent",
       {with(kWeb, "nat", "false"), std::nullopt},
       with(kWeb, "shift", "false"),
       true},
      {"initial.copy counts off disks", {with(kWeb, "initial.copy", "true"), std::nullopt}, kWeb, false},
      {"slashes count off disks",
       {{{"type", "unix-char"}, {"path", "/dev/x/"}}, std::nullopt},
       {{"type", "unix-char"}, {"path", "/dev/x"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(device_matches(c.want, c.have), c.matches);
  }
}

TEST(Normalize, DropsFalseFlagsAndTrimsDiskPaths) {
  // Trimming stops at the root: "/" stays and "//" becomes "/", never an empty path. Only the
  // false flag is dropped; shift=true is kept.
  EXPECT_EQ(normalize({{"type", "disk"}, {"path", "/"}, {"source", "//"}, {"readonly", "false"}, {"shift", "true"}}),
            (Props{{"type", "disk"}, {"path", "/"}, {"source", "/"}, {"shift", "true"}}));
  // All trailing slashes go, not just one.
  EXPECT_EQ(normalize({{"type", "disk"}, {"path", "/a//"}, {"nat", "false"}}),
            (Props{{"type", "disk"}, {"path", "/a"}}));
  // The type is compared by exact case, so "Disk" gets no path trimming.
  EXPECT_EQ(normalize({{"type", "Disk"}, {"path", "/a/"}}), (Props{{"type", "Disk"}, {"path", "/a/"}}));
  // Only the literal text false means absent; "no" is kept as a value, and a map without a type is
  // accepted.
  EXPECT_EQ(normalize({{"readonly", "no"}}), (Props{{"readonly", "no"}}));
}

}  // namespace
}  // namespace kyv_core::plan
