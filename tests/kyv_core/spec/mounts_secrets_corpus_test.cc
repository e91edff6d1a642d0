// kyv.yaml fragments of environments, mounts, named volumes, secret
// definitions and secret references in every short and long form: read from
// YAML text, a YAML value tree and the JSON roads, written, read back equal,
// and written as the same compact JSON bytes from every road.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kyv_core/spec/env.h"
#include "kyv_core/spec/mount.h"
#include "kyv_core/spec/secret.h"
#include "roads.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::In;
using kyv_test::roads::read_as;

struct Fragment {
  std::string yaml;
  std::string compact;    // the compact JSON every road writes
  std::string json = {};  // the JSON form when it differs from the YAML value tree's
};

// JSON text of the fragment: its own, or its YAML value tree as JSON.
std::string json_of(const Fragment& f) {
  if (!f.json.empty()) return f.json;
  return record::json::to_value(record::yaml::parse_tree(f.yaml)).dump();
}

// Equality by the written form, for records compared nowhere else.
template <class T>
std::string written(const T& v) {
  return record::to_json(v);
}

template <class T>
void check_corpus(const std::vector<Fragment>& corpus) {
  for (const auto& f : corpus) {
    for (In in : kyv_test::roads::kAll) {
      // The JSON text serves the buffered roads too: YAML's null forms are
      // the YAML readers' alone.
      bool yaml = in == In::YamlText || in == In::YamlTree;
      const std::string text = yaml ? f.yaml : json_of(f);
      SCOPED_TRACE(std::string(kyv_test::roads::name(in)) + ": " + text);
      T v;
      try {
        v = read_as<T>(in, text);
      } catch (const error::Error& e) {
        ADD_FAILURE() << e.message();
        continue;
      }
      const std::string compact = record::to_json(v);
      EXPECT_EQ(compact, f.compact);
      // Every writer's output reads back as the same record.
      EXPECT_EQ(written(record::from_json<T>(compact)), compact);
      EXPECT_EQ(written(record::from_json<T>(record::to_json_pretty(v))), compact);
      EXPECT_EQ(written(record::from_yaml<T>(record::to_yaml(v))), compact);
      EXPECT_EQ(written(record::from_yaml_tree<T>(record::to_tree(v))), compact);
      EXPECT_EQ(written(record::from_json_value<T>(record::to_json_value(v))), compact);
      if constexpr (!std::is_same_v<T, std::vector<SecretRef>>) {  // references have no equality
        EXPECT_EQ(record::from_json<T>(compact), v);
        EXPECT_EQ(record::from_yaml<T>(record::to_yaml(v)), v);
      }
    }
  }
}

TEST(MountsSecretsCorpus, Environment) {
  check_corpus<env::Environment>({
      {"B: x\nA: 1\nC: true\n", R"({"A":"1","B":"x","C":"true"})"},
      {"- A=1\n- A=2\n- KEY=\n- K=a=b\n", R"({"A":"2","K":"a=b","KEY":""})"},
      {"DB: {secret: db}\n", R"({"DB":{"secret":"db"}})"},
      {"DB: {secret: db, as: env}\n", R"({"DB":{"secret":"db"}})"},
      {"DB:\n  secret: db\n  on_change: roll\n  as: file\nX: {secret: x, on_change: null, as: null}\nY: 1.5\n",
       R"({"DB":{"as":"file","on_change":"roll","secret":"db"},"X":{"secret":"x"},"Y":"1.5"})"},
      {"TOKEN: {secret: api, on_change: none}\nPLAIN: \"\"\n",
       R"({"PLAIN":"","TOKEN":{"on_change":"none","secret":"api"}})"},
      {"{}\n", "{}"},
      {"[]\n", "{}"},
  });
}

TEST(MountsSecretsCorpus, Mounts) {
  check_corpus<std::vector<mount::VolumeSpec>>({
      {"- ./data:/srv/data:ro\n- db:/var/lib/db\n",
       R"([{"type":"bind","source":"./data","target":"/srv/data","read_only":true},)"
       R"({"type":"volume","source":"db","target":"/var/lib/db"}])"},
      {"- cache:/cache:nocopy,pool=fast,owner=dev:dev,mode=0770\n- ./x:/x:rshared,z\n- ~/src:/src:rw\n",
       R"([{"type":"volume","source":"cache","target":"/cache","pool":"fast","owner":"dev:dev","mode":"0770",)"
       R"("volume":{"nocopy":true}},{"type":"bind","source":"./x","target":"/x","options":{"propagation":"rshared"}},)"
       R"({"type":"bind","source":"~/src","target":"/src"}])"},
      {"- {source: data, target: /d}\n- {source: ./data, target: /d}\n- {source: '', target: /d}\n"
       "- {source: .cache, target: /c, type: volume}\n- {type: bind, source: data, target: /d}\n"
       "- {type: null, source: '~', target: /h}\n",
       R"([{"type":"volume","source":"data","target":"/d"},{"type":"bind","source":"./data","target":"/d"},)"
       R"({"type":"volume","source":"","target":"/d"},{"type":"volume","source":".cache","target":"/c"},)"
       R"({"type":"bind","source":"data","target":"/d"},{"type":"bind","source":"~","target":"/h"}])"},
      {"- type: volume\n  source: db\n  target: /db\n  read_only: yes\n  external: 'true'\n  pool: fast\n"
       "  owner: 1000\n  mode: 0750\n  device: dbdev\n  volume: {nocopy: on}\n  options: {size: 10, shift: true}\n"
       "- {source: db, target: /d, volume: {}, options: {}, mode: 750}\n",
       R"([{"type":"volume","source":"db","target":"/db","read_only":true,"external":true,"pool":"fast",)"
       R"("owner":"1000","mode":"0750","device":"dbdev","volume":{"nocopy":true},)"
       R"("options":{"shift":"true","size":"10"}},{"type":"volume","source":"db","target":"/d","mode":"750"}])"},
  });
}

TEST(MountsSecretsCorpus, NamedVolumes) {
  check_corpus<std::map<std::string, NamedVolumeSpec>>({
      {"data:\ncache: {}\nbig:\n  name: big-vol\n  pool: fast\n  config: {size: 10, initial.mode: '0700'}\n"
       "  external: true\nnamed: {name: '', external: 'no', config: }\n",
       R"({"big":{"name":"big-vol","pool":"fast","config":{"initial.mode":"0700","size":"10"},"external":true},)"
       R"("cache":{},"data":{},"named":{"name":""}})",
       // JSON takes no null entry and no null config; it takes the positional form.
       R"({"data":{},"cache":[],"big":["big-vol","fast",{"size":10,"initial.mode":"0700"},true],)"
       R"("named":{"name":"","external":"no"}})"},
  });
}

TEST(MountsSecretsCorpus, SecretDefinitions) {
  check_corpus<std::map<std::string, secret::SecretDef>>({
      {"db_pass: {file: ./secrets/db.txt}\napi: {environment: API_TOKEN, on_change: restart}\n"
       "store: {external: yes, name: prod-db}\noff: {file: x, external: false}\nsealed: {age: YWdl}\n"
       "vault:\n  rotate: [psql, -c, '']\n  refresh: 30m\n  driver: onepassword\n  name: op://vault/item/field\n",
       R"({"api":{"environment":"API_TOKEN","on_change":"restart"},"db_pass":{"file":"./secrets/db.txt"},)"
       R"("off":{"file":"x"},"sealed":{"age":"YWdl"},"store":{"external":true,"name":"prod-db"},)"
       R"("vault":{"name":"op://vault/item/field","driver":"onepassword","refresh":"30m","rotate":["psql","-c",""]}})"},
      {"empty:\nnulls: {file: null, on_change: null, rotate: null}\n", R"({"empty":{},"nulls":{}})",
       R"({"empty":{},"nulls":{"file":null,"on_change":null,"rotate":null}})"},
  });
}

TEST(MountsSecretsCorpus, SecretReferences) {
  check_corpus<std::vector<SecretRef>>({
      {"- db\n- {source: db, target: app/db.txt, uid: '1000 ', gid: +7, mode: 440, on_change: restart, extra: x}\n"
       "- {source: api, mode: '0o640', target: null, uid: null}\n- '5'\n- {source: k, mode: 0400, gid: '70'}\n",
       R"([{"source":"db"},{"source":"db","target":"app/db.txt","uid":1000,"gid":7,"mode":"440","on_change":"restart"},)"
       R"({"source":"api","mode":"0o640"},{"source":"5"},{"source":"k","gid":70,"mode":"0400"}])",
       R"(["db",{"source":"db","target":"app/db.txt","uid":"1000 ","gid":7,"mode":440,"on_change":"restart","extra":"x"},)"
       R"({"source":"api","mode":"0o640","target":null,"uid":null},"5",{"source":"k","mode":"0400","gid":"70"}])"},
  });
}

}  // namespace
}  // namespace kyv_core::spec
