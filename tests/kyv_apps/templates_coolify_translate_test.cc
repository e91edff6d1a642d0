// Coolify service templates translated into templates: the header and its
// listing facts, each service's environment, volumes, inline files, health
// check and domains, the refusals, and a whole template that plans and
// renders.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_apps/app/render.h"
#include "kyv_apps/templates/coolify.h"
#include "kyv_apps/templates/coolify/service.h"

namespace kyv_apps::templates {
namespace {

namespace fs = std::filesystem;

// Reads the whole file through its stream buffer. A path that can't be opened gives an empty
// string and not an exception, so a missing golden file shows up as a failed comparison against
// "".
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The root comes from a macro the build has to define as a string literal, so the tests don't look
// for their fixtures by way of the working directory.
fs::path fixtures() { return fs::path(KYV_SOURCE_DIR) / "tests/kyv_apps/templates/fixtures"; }

// An empty header and no base address leave only what the id itself gives: id demo and the name
// Demo. No header port or logo can then influence a test that uses it.
coolify::Meta meta(std::string id = "demo") { return coolify::meta(id, "", std::nullopt); }

// The body lands directly under the services key, so each service name in it needs two spaces of
// indentation and its fields four. The header is never taken from the body here, since the
// metadata is made separately by meta().
shared::Outcome services(const std::string& body) { return coolify::translate(meta(), "services:\n" + body); }

// Fixed answers to what planning asks about its surroundings, so a plan comes out the same on any
// machine. Every call for a free port returns 25000, and every image is said to have the
// entrypoint /entry.
Facts facts() {
  Facts f;
  f.public_ip = kyv_core::net::parse_ip("192.0.2.10");
  f.free_port = []() -> std::optional<std::uint16_t> { return 25000; };
  f.entrypoint = [](const std::string&) -> std::optional<std::vector<std::string>> {
    return std::vector<std::string>{"/entry"};
  };
  return f;
}

// Carries a template through planning and rendering, for tests that need to know it is usable and
// not merely well formed. The rendered result is thrown away: an exception from plan or render is
// what fails the test. Each planned app is expected to come from an image, because its image is
// dereferenced for the render call.
Plan plan_all(const Template& t) {
  Params p{"default", "shop", "production", "t", {}};
  // Only required variables are filled in, which leaves plan to settle the others by itself. A
  // domain gets a value shaped like a host name, and the remaining types share one plain word.
  for (const auto& v : t.variables)
    if (is_required(v)) p.values[v.name] = v.type == VarKind::Domain ? "t.example.com" : "given-value";
  Plan out = plan(t, p, facts());
  for (const auto& spec : out.apps) (void)app::render(spec, *spec.source.image());
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The reference points into the template passed in, so that template must outlive it. An unknown
// name throws, which makes the test fail with the name instead of going on with another app.
const AppTemplate& app_of(const Template& t, const std::string& name) {
  for (const auto& a : t.apps)
    if (a.name == name) return a;
  throw std::runtime_error("no app " + name);
}

TEST(CoolifyHeader, ReadsTheLeadingCommentBlock) {
  // Blank lines and CRLF ahead of the block are tolerated. Keys are trimmed and lowercased, and
  // the split is at the first colon, so the address keeps its later ones. "key 1", "ta9s" and the
  // line without a colon yield nothing, and the tags line is lost because the services line before
  // it has already closed the block.
  auto h = coolify::header(
      "\r\n# Documentation: https://x.example/a:b\r\n#  slogan : hi\n# key 1: no\n# ta9s: no\n#nocolon\n# port: 80\n"
      "services: {}\n# tags: late\n");
  EXPECT_EQ(h, (std::vector<std::pair<std::string, std::string>>{
                   {"documentation", "https://x.example/a:b"}, {"slogan", "hi"}, {"port", "80"}}));
  EXPECT_TRUE(coolify::header("services: {}\n# slogan: never\n").empty());
}

// Each expected value starts from the bare listing for demo, and its lambda sets just what the
// header should add. Whole Meta values are compared, so a field that is filled in by mistake fails
// a case as surely as one that is missing.
TEST(CoolifyHeader, ListingFacts) {
  struct Case {
    std::string header;
    std::optional<std::string> base;
    coolify::Meta want;
  };
  auto m = [](auto f) {
    coolify::Meta x;
    x.id = "demo";
    x.name = "Demo";
    f(x);
    return x;
  };
  // The two trailing slashes are deliberate input: the expected logo address has a single slash
  // between main and public, so the joining has to strip them.
  const std::optional<std::string> base = "https://raw.example/o/r/main//";
  // Tags are split at commas and lowercased, with blanks and repeats dropped, so "cms, Blog, ,
  // blog" gives cms and blog, and the first tags line wins. Quotes come off a slogan in layers,
  // but an apostrophe inside stays. A logo needs a base and a plain relative path of up to 200
  // characters. A port must be a whole number that fits 16 bits: +8080 passes, while 70000 and
  // 80/tcp leave it unset. Unusable values are dropped silently, never reported as errors.
  const std::vector<Case> cases = {
      {"services: {}", base, m([](auto&) {})},
      {"# category: CMS\n# tags: cms, Blog, , blog\n# tags: other", std::nullopt, m([](auto& x) {
         x.category = "CMS";
         x.tags = {"cms", "blog"};
       })},
      {"# slogan: \"The app's own slogan\"", std::nullopt, m([](auto& x) { x.description = "The app's own slogan"; })},
      {"# slogan: \"' quoted twice '\"", std::nullopt, m([](auto& x) { x.description = "quoted twice"; })},
      {"# logo: svgs/app.svg", base,
       m([](auto& x) { x.logo = "https://raw.example/o/r/main/public/svgs/app.svg"; })},
      {"# logo: svgs/app.svg", std::nullopt, m([](auto&) {})},
      {"# logo: .hidden.svg", base, m([](auto&) {})},
      {"# logo: /abs.svg", base, m([](auto&) {})},
      {"# logo: a..b.svg", base, m([](auto&) {})},
      {"# logo: a b.svg", base, m([](auto&) {})},
      {"# logo: " + std::string(201, 'a'), base, m([](auto&) {})},
      {"# logo: " + std::string(200, 'a'), base,
       m([](auto& x) { x.logo = "https://raw.example/o/r/main/public/" + std::string(200, 'a'); })},
      {"# documentation: http://docs.example", std::nullopt,
       m([](auto& x) { x.documentation = "http://docs.example"; })},
      {"# documentation: docs.example", std::nullopt, m([](auto&) {})},
      {"# port: +8080", std::nullopt, m([](auto& x) { x.port = 8080; })},
      {"# port: 70000", std::nullopt, m([](auto&) {})},
      {"# port: -1", std::nullopt, m([](auto&) {})},
      {"# port: 80/tcp", std::nullopt, m([](auto&) {})},
      {"# ignore: TRUE", std::nullopt, m([](auto& x) { x.ignore = true; })},
      {"# ignore: yes", std::nullopt, m([](auto&) {})},
  };
  for (const auto& c : cases) EXPECT_EQ(coolify::meta("demo", c.header + "\n", c.base), c.want) << c.header;
}

TEST(CoolifyHeader, Titles) {
  // Runs of dots, dashes and underscores count as one break, so a..b_c becomes three words. Only
  // the first letter of a word changes, which keeps the inner capitals of my_App. Capitals follow
  // Unicode: a leading ß grows into SS, while the one inside straße stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uptime-kuma", "Uptime Kuma"}, {"n8n", "N8n"}, {"a..b_c", "A B C"}, {"my_App", "My App"},
      {"élan-vital", "Élan Vital"},   {"straße", "Straße"}, {"ßtraße", "SStraße"}, {"", ""}};
  for (const auto& [id, want] : cases) EXPECT_EQ(coolify::titled(id), want) << id;
}

TEST(CoolifyService, Environment) {
  // Five forms of entry: a bare name, an empty value, an escaped dollar, and two SERVICE_ names
  // that the translation fills in itself.
  auto out = services(
      "  s:\n    image: x\n    environment:\n      - FOO\n      - EMPTY=\n      - PLAIN=a$$b\n      - SERVICE_URL_S=/api\n"
      "      - SERVICE_PASSWORD_S=\n");
  ASSERT_TRUE(out.tmpl) << shared::to_json(out.report).dump();
  const auto& env = out.tmpl->apps[0].env;
  // A name without a value becomes a reference to a variable of the same name in lower case,
  // whereas EMPTY= is a real empty value and makes no variable.
  EXPECT_EQ(env.at("FOO"), "${foo}");
  EXPECT_EQ(env.at("EMPTY"), "");
  // Compose reads $$ as one literal dollar, and the pair is carried over unchanged. File content
  // is treated differently: there each dollar sign is doubled.
  EXPECT_EQ(env.at("PLAIN"), "a$$b");
  // The value of a SERVICE_URL_ name is taken as a path and appended to the generated domain. An
  // empty SERVICE_PASSWORD_ entry still becomes a generated password, unlike the ordinary EMPTY=
  // above.
  EXPECT_EQ(env.at("SERVICE_URL_S"), "https://${domain_s}/api");
  EXPECT_EQ(env.at("SERVICE_PASSWORD_S"), "${password_s}");
  EXPECT_TRUE(has(out.report.notes, "s: the domain serves only the path /api"));
}

TEST(CoolifyService, VolumesAndFiles) {
  // Service a has eight volume entries, and each ends in one of three places: four become volumes,
  // the three with a content key become files, and the localtime bind is dropped with a note.
  auto out = services(
      "  a:\n    image: x\n    volumes:\n      - /data\n      - /cache\n      - ./conf:/etc/conf:ro\n"
      "      - /etc/localtime:/etc/localtime:ro\n      - named:/n\n"
      "      - {type: bind, source: ./run.sh, target: /run.sh, content: \"#!/bin/sh\\necho $$HOME\\n\"}\n"
      "      - {target: /plain.txt, content: \" #!/bin/sh\"}\n"
      "      - {target: /empty, content: null}\n"
      "  b:\n    image: x\n    volumes: [/data]\n");
  ASSERT_TRUE(out.tmpl) << shared::to_json(out.report).dump();
  const auto& a = app_of(*out.tmpl, "a");
  // Mounts without a source are numbered in the order they appear, and a relative bind loses its
  // ./ to become a named volume. The ro flag survives the change.
  EXPECT_EQ(a.volumes,
            (std::vector<std::string>{"anon-1:/data", "anon-2:/cache", "conf:/etc/conf:ro", "named:/n"}));
  ASSERT_EQ(a.files.size(), 3u);
  // Content that starts with #! gets the executable mode 0555. The next file has a space in front
  // of the same characters and so gets no mode. Both dollar signs of $$HOME are literal text in a
  // file, so each is doubled, giving four.
  EXPECT_EQ(a.files[0], (FileTemplate{"/run.sh", "#!/bin/sh\necho $$$$HOME\n", "0555"}));
  EXPECT_EQ(a.files[1], (FileTemplate{"/plain.txt", " #!/bin/sh", std::nullopt}));
  EXPECT_EQ(a.files[2], (FileTemplate{"/empty", "", std::nullopt}));
  // Numbering starts again for each service. Both have an anon-1, and that is no clash because an
  // app's volumes are its own.
  EXPECT_EQ(app_of(*out.tmpl, "b").volumes, (std::vector<std::string>{"anon-1:/data"}));
  for (const char* note : {
           "a: anonymous volume /data becomes the named volume anon-1",
           "a: bind ./conf becomes the named volume conf (it starts as a copy of the image's /etc/conf)",
           "a: the host's /etc/localtime is not mounted; the app keeps its image's time zone (set TZ)",
       })
    EXPECT_TRUE(has(out.report.notes, note)) << note << shared::to_json(out.report).dump();
}

TEST(CoolifyService, HealthChecks) {
  struct Case {
    std::string test;
    bool kept;
  };
  // A check is dropped when its program is a path relative to the working directory. For CMD-SHELL
  // the first word of the line is looked at, so ./healthcheck.sh --quick goes and curl stays.
  // $BIN/check is kept, as it starts with a variable and not with a relative path. A number ahead
  // of ./check does not shield it, while a list with no program, a blank command or a test given
  // as a plain string is kept.
  const std::vector<Case> cases = {
      {R"(["CMD-SHELL", "./healthcheck.sh --quick"])", false},
      {R"(["CMD", "/usr/bin/curl", "-f", "http://localhost"])", true},
      {R"(["CMD-SHELL", "curl -f http://localhost/ || exit 1"])", true},
      {R"(["CMD", "$BIN/check"])", true},
      {R"(["CMD"])", true},
      {R"(["CMD", 5])", true},
      {R"(["CMD", 5, "./check"])", false},
      {R"(["CMD-SHELL", "   "])", true},
      {R"("./check.sh")", true},
  };
  for (const auto& c : cases) {
    auto out = services("  s:\n    image: x\n    healthcheck:\n      test: " + c.test + "\n");
    ASSERT_TRUE(out.tmpl) << c.test << shared::to_json(out.report).dump();
    EXPECT_EQ(out.tmpl->apps[0].healthcheck.has_value(), c.kept) << c.test;
  }
  // The same check written with bare YAML words. The note names only the program, without its
  // --quick argument, so that the deployer can see which script was meant.
  auto dropped = services("  s:\n    image: x\n    healthcheck:\n      test: [CMD-SHELL, ./healthcheck.sh --quick]\n");
  EXPECT_TRUE(has(dropped.report.notes,
                  "s: its health check (./healthcheck.sh) is dropped: it is a path relative to the image's working "
                  "directory"));
}

TEST(CoolifyService, DomainPorts) {
  struct Case {
    std::string header, service;
    std::uint16_t port;
  };
  // The cases fix an order of precedence. A port in the variable's name beats expose (4000 over
  // 3000), expose beats the header (3000 over 9000), and the header beats ports (9000 over the
  // container side of 8080:80). With nothing given the result is 80.
  const std::vector<Case> cases = {
      {"# port: 9000\n", "    expose: ['3000']\n    ports: ['8080:80']\n", 3000},
      {"# port: 9000\n", "    ports: ['8080:80']\n", 9000},
      {"", "    ports: ['127.0.0.1:8080:80/tcp']\n", 80},
      {"# port: 9000\n", "    expose: ['3000']\n    environment: [SERVICE_FQDN_S_4000]\n", 4000},
      {"", "", 80},
  };
  for (const auto& c : cases) {
    // A case that brings its own environment must not get a second one, since that would repeat
    // the key within the service. The others need this line to have a domain at all.
    std::string env = c.service.find("environment") == std::string::npos ? "    environment: [SERVICE_FQDN_S]\n" : "";
    auto m = coolify::meta("demo", c.header, std::nullopt);
    auto out = coolify::translate(m, "services:\n  s:\n    image: x\n" + env + c.service);
    ASSERT_TRUE(out.tmpl) << c.service << shared::to_json(out.report).dump();
    EXPECT_EQ(out.tmpl->apps[0].port, c.port) << c.service;
  }
  auto none = services("  s:\n    image: x\n    environment: [SERVICE_FQDN_S]\n");
  EXPECT_TRUE(has(none.report.notes, "s: no port is given for its domain; 80 is assumed"));

  // Four declarations make three domains. The two for S agree on host and path and collapse into
  // one, while the two for T share a host but differ in path, so both stay, in the order written.
  auto twice = services(
      "  s:\n    image: x\n    expose: [80]\n    environment:\n      - SERVICE_FQDN_S=/a\n      - SERVICE_URL_S=/a\n"
      "      - SERVICE_FQDN_T=/b\n      - SERVICE_URL_T=/c\n");
  ASSERT_TRUE(twice.tmpl) << shared::to_json(twice.report).dump();
  EXPECT_EQ(Json(twice.tmpl->apps[0].domains).dump(),
            R"([{"host":"${domain_s}","path":"/a","port":80},{"host":"${domain_t}","path":"/b","port":80},)"
            R"({"host":"${domain_t}","path":"/c","port":80}])");
  // An entry that is no number is skipped and the next one tried. A plus sign and a protocol
  // suffix are accepted, so '+81/udp' gives 81.
  EXPECT_EQ(coolify::service::default_port(kyv_core::record::yaml::parse("expose: [x, '+81/udp']"), "expose"), 81);
}

// Each minimal document draws exactly that refusal, once even when two
// services draw it, and yields no template.
TEST(CoolifyTranslation, RefusalMatrix) {
  struct Case {
    std::string service, refusal;
  };
  // Targets and sources are translated before they are judged, which is why $T appears as ${t} and
  // ${DATA} as ${data} in the messages. Runtime sockets have a refusal of their own, ahead of the
  // general one for host paths.
  const std::vector<Case> cases = {
      {"    environment: {1FOO: x}\n", R"(S: environment variable "1FOO" (kyv's names are letters, digits and _))"},
      {"    environment: [FOO-BAR=x]\n", R"(S: environment variable "FOO-BAR" (kyv's names are letters, digits and _))"},
      {"    volumes: [{target: rel, content: x}]\n", R"(S: file target "rel" is not an absolute path)"},
      {"    volumes: [{target: '$T', content: x}]\n", R"(S: file target "${t}" is not an absolute path)"},
      {"    volumes: ['data:rel']\n", R"(S: mount target "rel" is not an absolute path)"},
      {"    volumes: ['/var/run/docker.sock:/var/run/docker.sock']\n",
       "S: a container runtime socket (/var/run/docker.sock)"},
      {"    volumes: ['/run/podman/podman.sock:/s']\n", "S: a container runtime socket (/run/podman/podman.sock)"},
      {"    volumes: ['/srv/data:/d']\n", "S: host path /srv/data"},
      {"    volumes: ['~/data:/d']\n", "S: host path ~/data"},
      {"    volumes: ['${DATA}:/d']\n", "S: host path ${data}"},
      {"    privileged: true\n", "S: privileged mode"},
      {"    network_mode: host\n", "S: network_mode host"},
  };
  for (const auto& c : cases) {
    // The same fault is put into two services, S and T, so that one run shows both that the second
    // service is still examined after the first is refused and that neither refusal is repeated.
    std::string body = "  S:\n    image: x\n" + c.service + "  T:\n    image: x\n" + c.service;
    auto out = coolify::translate(meta(), "services:\n" + body);
    std::string want = c.refusal;
    std::string other = want;
    // Works because each expected refusal starts with the one-letter service name: "S: privileged
    // mode" turns into "T: privileged mode". A longer name in a new case would break this.
    other.replace(0, 1, "T");
    EXPECT_FALSE(out.tmpl) << c.service;
    EXPECT_EQ(out.report.status, shared::Status::Refused);
    EXPECT_EQ(std::count(out.report.refusals.begin(), out.report.refusals.end(), want), 1)
        << c.service << shared::to_json(out.report).dump();
    EXPECT_EQ(std::count(out.report.refusals.begin(), out.report.refusals.end(), other), 1) << c.service;
  }
}

TEST(CoolifyTranslation, DocumentStops) {
  std::string many = "services:\n";
  // One service over the limit of 100 that the refusal names.
  for (int i = 0; i < 101; ++i) many += "  s" + std::to_string(i) + ": {image: x}\n";
  // A service with scale 0 is not deployed, so a document holding nothing else has no service
  // left. One malformed service refuses the whole document even if its neighbour is fine. Volume
  // names are compared after normalising, so ./d and ././d/ are the same volume, and the sharers
  // are listed as a, b even where b is written first. In the last case $$ stands for one dollar,
  // which leaves a literal secret reference in the value; the message hides the secret's name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"- a", "the compose file is not a mapping"},
      {"name: x", "the compose file has no services"},
      {"services: []", "the compose file has no services"},
      {"services: {}", "no service to deploy"},
      {"services: {s: {image: x, scale: 0}}", "no service to deploy"},
      {"services: {s: null, t: {image: x}}", "service s is not a mapping"},
      {many, "the compose file has more than 100 services"},
      {"services:\n  b: {image: x, volumes: ['data:/d']}\n  a: {image: x, volumes: ['data:/e']}\n",
       "volume data is shared by a, b (an app's volumes are its own)"},
      {"services:\n  a: {image: x, volumes: ['./d:/d']}\n  b: {image: x, volumes: ['././d/:/e']}\n",
       "volume ./d is shared by a, b (an app's volumes are its own)"},
      {"services:\n  s:\n    image: x\n    environment:\n      - A=$${{secret.x}}\n",
       "app s env A: ${{secret.…}} names an org secret; a template reaches secrets only through its variables"},
  };
  for (const auto& [doc, refusal] : cases) {
    auto out = coolify::translate(meta(), doc);
    EXPECT_FALSE(out.tmpl) << doc;
    EXPECT_TRUE(has(out.report.refusals, refusal)) << refusal << ": " << shared::to_json(out.report).dump();
  }
}

TEST(CoolifyTranslation, MainAppAndIds) {
  // The id is lowercased with the underscore turned into a dash, while the name keeps its own
  // capitals. The main app is web, which declares a domain, although db comes first in the
  // document.
  auto out = coolify::translate(coolify::meta("My_App", "", std::nullopt),
                                "services:\n  db: {image: postgres}\n  web:\n    image: x\n"
                                "    environment: [SERVICE_FQDN_WEB_80]\n");
  ASSERT_TRUE(out.tmpl) << shared::to_json(out.report).dump();
  EXPECT_EQ(out.tmpl->id, "my-app");
  EXPECT_EQ(out.tmpl->name, "My App");
  EXPECT_EQ(out.tmpl->main, "web");
  EXPECT_TRUE(out.tmpl->version.empty());
  EXPECT_TRUE(out.tmpl->notes.empty());

  // The first declaration belongs to a service that made no app.
  auto orphan = services("  web:\n    image: x\n    scale: 0\n    environment: [SERVICE_FQDN_WEB]\n  db: {image: y}\n");
  // The finished template goes through validation as the last step. Its error is added as a
  // refusal, so the caller gets a report to show and not an exception.
  EXPECT_FALSE(orphan.tmpl);
  ASSERT_FALSE(orphan.report.refusals.empty());
  EXPECT_TRUE(orphan.report.refusals.back().starts_with("the translation does not validate: "))
      << orphan.report.refusals.back();
}

// A value the deployer types for a secret-looking name is planned as a
// secret and never shown, required or not.
TEST(CoolifyTranslation, TypedPasswordsStaySecret) {
  // The first form is optional, the second is Compose's way of demanding a value. Both become the
  // variable admin_password, the lowercase name under which the typed value is passed below.
  for (const char* ref : {"${ADMIN_PASSWORD}", "${ADMIN_PASSWORD:?}"}) {
    auto out = services(std::string("  s:\n    image: x\n    environment:\n      P: '") + ref + "'\n");
    ASSERT_TRUE(out.tmpl) << ref << shared::to_json(out.report).dump();
    Params p{"default", "shop", "production", "t", {{"admin_password", "hunter2-typed"}}};
    Plan planned = plan(*out.tmpl, p, facts());
    // Without this flag the test would pass if the variable were missing from the plan, since the
    // checks inside the loop would never run.
    bool seen = false;
    for (const auto& v : planned.variables)
      if (v.name == "admin_password") {
        seen = true;
        EXPECT_TRUE(v.secret) << ref;
        EXPECT_FALSE(v.value) << ref;
      }
    EXPECT_TRUE(seen) << ref;
  }
}

TEST(CoolifyTranslation, Bounds) {
  std::string deep;
  // 100000 openings against a limit of 16 levels. Nesting this deep could exhaust the stack of a
  // parser that recursed without a bound, so the refusal has to come early.
  for (int i = 0; i < 100000; ++i) deep += "${A:-";
  deep += "x" + std::string(100000, '}');
  auto nested = services("  s:\n    image: x\n    environment:\n      A: '" + deep + "'\n");
  EXPECT_TRUE(nested.report.status == shared::Status::Refused);
  ASSERT_FALSE(nested.report.refusals.empty());
  // The message goes on to quote the input, so only its start is compared and only 80 characters
  // are printed on failure.
  EXPECT_TRUE(nested.report.refusals[0].starts_with("defaults nest deeper than 16 levels in "))
      << nested.report.refusals[0].substr(0, 80);

  std::string env;
  // 600 distinct names pass the limit of 500 variables, and each name comes back 500 times, so the
  // input is also long enough to make any slow handling of repeats felt.
  for (int i = 0; i < 300000; ++i) env += "${V" + std::to_string(i % 600) + "}";
  auto many = services("  s:\n    image: x\n    environment:\n      A: '" + env + "'\n");
  EXPECT_FALSE(many.tmpl);
  EXPECT_TRUE(has(many.report.refusals, "the translation would make more than 500 variables"));
}

TEST(CoolifyTranslation, PortalEndToEnd) {
  auto dir = fixtures() / "coolify/portal";
  auto text = slurp(dir / "portal.yaml");
  auto m = coolify::meta("portal", text, "https://raw.example/o/r/main");
  auto out = coolify::translate(m, text);
  ASSERT_TRUE(out.tmpl) << shared::to_json(out.report).dump(2);
  // Setting this environment variable to anything rewrites both golden files before they are
  // compared, so such a run agrees with itself. The streams are temporaries and close at the end
  // of each statement, which puts the text on disk before slurp reads it back.
  if (std::getenv("KYV_WRITE_GOLDENS")) {
    std::ofstream(dir / "template.golden.json") << to_json(*out.tmpl).dump(2);
    std::ofstream(dir / "report.golden.json") << shared::to_json(out.report).dump(2);
  }
  // Compared byte for byte. The dump ends without a newline, so a golden file saved with one at
  // its end no longer matches.
  EXPECT_EQ(to_json(*out.tmpl).dump(2), slurp(dir / "template.golden.json"));
  EXPECT_EQ(shared::to_json(out.report).dump(2), slurp(dir / "report.golden.json"));
  // A volume that began with a slash or a dot would be a path on the host, and binds should have
  // become named volumes by now.
  for (const auto& a : out.tmpl->apps)
    for (const auto& v : a.volumes) EXPECT_FALSE(v.starts_with("/") || v.starts_with(".")) << v;
  Plan p = plan_all(*out.tmpl);
  EXPECT_EQ(p.apps.size(), 3u);
  for (const auto& v : p.variables)
    if (v.name.find("password") != std::string::npos) {
      EXPECT_TRUE(v.secret) << v.name;
    }
}

}  // namespace
}  // namespace kyv_apps::templates
