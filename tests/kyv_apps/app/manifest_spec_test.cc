// App manifests: reading a document into a checked specification with a
// placed problem, exporting one as YAML that reads back the same, the
// update refusals and the helpers of plans and connection views.
#include <gtest/gtest.h>

#include <fstream>

#include "kyv_apps/app/manifest.h"
#include "support/errors.h"
#include "support/paths.h"

namespace kyv_apps::app::manifest {
namespace {

using nlohmann::json;
namespace record = kyv_core::record;

// Binary mode keeps the bytes as they are. A missing file gives an empty string, so the trouble
// shows up later, where the text is parsed.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The golden files hold whole App records, of which only the specification is used; the inline
// ones are bare specifications. Between them they cover image, database and git sources, zero
// replicas, and an environment with a comment, a blank line and nested quotes.
std::vector<AppSpec> corpus() {
  const auto dir = kyv_test::source_dir() / "tests/kyv_apps/app/golden";
  std::vector<AppSpec> out;
  for (const char* f : {"app.json", "app_database.json"}) out.push_back(record::from_json<App>(slurp(dir / f)).spec);
  for (const char* v : {
           R"({"name":"web","project":"shop","source":{"image":"docker:nginx:1.27"}})",
           R"({"name":"cache","project":"shop","environment":"staging","source":{"database":{"engine":"redis"}},
               "env":"# tuning\nMAXMEM=\"64 mb\"\nKEY=${{secret.k}}\n\nQUOTE=\"it's \\\"x\\\"\"\n"})",
           R"({"name":"api","project":"shop","source":{"git":{"url":"git@h:o/api.git","ref":"v2",
               "auth":{"ssh_key_secret":"app.api.deploy-key"},"submodules":true}},
               "build":{"builder":["nixpacks"],"args":{"B":"2","A":"yes"},"untrusted":true},"replicas":0,
               "ports":["8080:80","10.0.0.1:8443:443"],"command":"serve --fast","healthcheck":{"test":"curl -f localhost"},
               "resources":{"memory":536870912},"domains":[{"host":"api.example","port":80}]})",
       }) {
    out.push_back(AppSpec::from_value(json::parse(v)));
  }
  return out;
}

// Checks the export three ways: through this program's own reader, through Python's YAML reader,
// and through the JSON forms. A mistake shared by the exporter and its own parser would pass the
// first check but not the second.
TEST(ManifestExport, ReadsBackTheSameSpecification) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("kyv-export-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int i = 0;
  for (const auto& spec : corpus()) {
    // parse() also validates, so a bad entry in the corpus would look like a broken export; this
    // tells the two apart.
    ASSERT_EQ(kyv_test::message_of([&] { spec.validate(); }), "(no error)") << spec.name;
    const std::string yaml = export_yaml(spec);
    auto back = parse(yaml);
    ASSERT_TRUE(back.has_value()) << back.error().render() << "\n" << yaml;
    EXPECT_EQ(*back, spec) << yaml;
    // The members come in table order, the environment as a literal block.
    EXPECT_TRUE(yaml.starts_with("name: ")) << yaml;
    if (!spec.env.empty()) {
      // Matches only the start of the block header, so an indicator after the bar, such as "|-",
      // is accepted as well.
      EXPECT_NE(yaml.find("env: |"), std::string::npos) << yaml;
    }
    // Another YAML reader sees the specification's JSON value.
    const auto file = dir / (std::to_string(i++) + ".yaml");
    std::ofstream(file) << yaml;
    // Python's reader follows YAML 1.1, where a bare yes is a boolean. The build argument
    // "A":"yes" therefore compares equal only if the exporter quotes it, and "B":"2" likewise must
    // not turn into a number.
    auto py = kyv_test::run_command(kyv_test::python().string() +
                                    " -c 'import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))' " +
                                    file.string());
    ASSERT_EQ(py.status, 0) << py.out;
    EXPECT_EQ(json::parse(py.out), spec.to_value()) << yaml;
    // Both JSON forms read back the same record too.
    EXPECT_EQ(AppSpec::from_value(spec.to_value()), spec);
    EXPECT_EQ(record::from_json<AppSpec>(record::to_json_pretty(spec)), spec);
  }
  std::filesystem::remove_all(dir);
  // Keys the table does not know go after the known ones.
  EXPECT_EQ(export_yaml(json::parse(R"({"zeta":1,"name":"w","alpha":2,"project":"p"})")),
            "name: w\nproject: p\nalpha: 2\nzeta: 1\n");
}

TEST(ManifestParse, PlacesItsProblem) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> line;
    std::string message;  // the start of the message
  };
  const Case cases[] = {
      {"name: web\nproject: shop\nsource: {image: docker:nginx\n", 4, ""},
      {"name: web\nproject: shop\nsource: {image: x}\nimage: nginx\nports: [80]\n", 4, "unknown field `image`"},
      {"name: web\nproject: shop\nsource:\n  image: x\nreplicas: 101\n", std::nullopt, "replicas: at most 100"},
      {"name: web\nproject: shop\nsource:\n  image: x\nvolumes:\n  - /srv:/data\n", 6, "volume \"/srv:/data\""},
      {R"({"name": "Web", "project": "shop", "source": {"image": "x"}})", 1, "app name \"Web\""},
      {"name: web\nsource:\n  image: x\n", std::nullopt, "missing field `project`"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // Must stop the test here, since error() may not be used on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().line, c.line) << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    if (r.error().line) {
      EXPECT_EQ(r.error().render(), fmt::format("line {}: {}", *r.error().line, r.error().message));
    } else {
      EXPECT_EQ(r.error().render(), r.error().message);
    }
  }
  auto ok = parse(R"({"name":"web","project":"shop","source":{"image":"x"}})");
  ASSERT_TRUE(ok.has_value());
  // The document names no environment, so this is the default that parse() fills in.
  EXPECT_EQ(ok->environment, "production");
}

// The first case changes both the environment and the kind, and the refusal about the fixed names
// wins. The kind is compared before the database's own settings, so moving from a database to an
// image is not reported as a change of engine.
TEST(ManifestUpdate, RefusalsInOrder) {
  auto spec = [](const std::string& v) { return AppSpec::from_value(json::parse(v)); };
  // No database or user is given here. Spelling both out as "db", the app's name, is accepted
  // below as no change, and a version may be given as well.
  const AppSpec db = spec(R"({"name":"db","project":"shop","source":{"database":{"engine":"postgres"}}})");
  const AppSpec web = spec(R"({"name":"web","project":"shop","source":{"image":"x"}})");
  const std::string fixed = "an app's name, project and environment are fixed; create a new app instead";
  const std::string kind = "an app cannot become a database or stop being one; create a new app";
  const std::string data =
      "a database's engine, database and user are fixed (they live in its data volume); restore a backup into a new "
      "database instead";
  struct Case {
    AppSpec stored;
    std::string updated;
    std::string want;
  };
  const Case cases[] = {
      {web, R"({"name":"web","project":"shop","environment":"staging","source":{"database":{"engine":"redis"}}})", fixed},
      {web, R"({"name":"web","project":"shop","source":{"database":{"engine":"redis"}}})", kind},
      {db, R"({"name":"db","project":"shop","source":{"image":"docker:postgres:17"}})", kind},
      {db, R"({"name":"db","project":"shop","source":{"database":{"engine":"mysql"}}})", data},
      {db, R"({"name":"db","project":"shop","source":{"database":{"engine":"postgres","user":"other"}}})", data},
      {db, R"({"name":"db","project":"shop","source":{"database":{"engine":"postgres","database":"db","user":"db","version":"16"}}})",
       "(no error)"},
      {web, R"({"name":"web","project":"shop","replicas":3,"source":{"image":"y"}})", "(no error)"},
  };
  for (const auto& c : cases) {
    // Not const, because check_update may complete the new specification while comparing it.
    AppSpec u = spec(c.updated);
    EXPECT_EQ(kyv_test::message_of([&] { check_update(c.stored, u); }), c.want) << c.updated;
  }
  // The new source's defaults are filled in place.
  AppSpec u = spec(R"({"name":"db","project":"shop","source":{"database":{"engine":"postgres"}}})");
  check_update(db, u);
  // The update left the user out, so filling it in is what makes the omission equal to the stored
  // value and not a change.
  EXPECT_EQ(u.source.database()->user, "db");
  EXPECT_EQ(to_string(Action::Created), "created");
  EXPECT_EQ(to_string(Action::Unchanged), "unchanged");
}

TEST(ManifestHelpers, PublishedAddressesAndChangedFields) {
  EXPECT_EQ(published_address("8080:80"), "127.0.0.1:8080");
  EXPECT_EQ(published_address("0.0.0.0:8443:443"), "0.0.0.0:8443");
  EXPECT_EQ(published_address("80"), std::nullopt);
  EXPECT_EQ(published_address("a:b:c:d"), std::nullopt);
  const json a = json::parse(R"({"name":"w","replicas":1,"env":"","zz":1,"ports":["80"]})");
  const json b = json::parse(R"({"name":"w","replicas":2,"source":{"image":"x"},"aa":2,"ports":["80"]})");
  // A field counts as changed when its values differ or when just one side has it, so env and zz
  // come from a, source and aa from b. Known fields come first in table order and the unknown ones
  // follow by name; the equal name and ports are left out.
  EXPECT_EQ(changed_fields(a, b), (std::vector<std::string>{"source", "env", "replicas", "aa", "zz"}));
  EXPECT_TRUE(changed_fields(a, a).empty());
}

}  // namespace
}  // namespace kyv_apps::app::manifest
