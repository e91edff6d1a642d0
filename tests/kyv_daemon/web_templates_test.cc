// The web interface's template pages as people use them: chromium against
// kyv serve on the simulator, signed in as the org's member, viewer and a
// platform admin (accounts made in the store before the daemon starts).
// The built-in whoami template's image is offered by the simulator's
// docker.io; the built-in logos are in the daemon's logo cache, so the
// cards draw them without any outside fetch. Each journey prints its
// steps; a failure names the step that broke.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/templates/catalog.h"
#include "kyv_daemon/templates/logo.h"
#include "web_journey.h"

namespace {

namespace fs = std::filesystem;

// A small SVG: what the logo route accepts as an image.
constexpr const char* kLogo =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\"><rect width=\"48\" height=\"48\" "
    "fill=\"#7aa2ff\"/></svg>\n";

// A catalog's template whose every text is markup or a script link: the
// pages must show it as it is written. Its logo is a documentation
// address the daemon's guard refuses, so the card falls back to its
// initial; its api_key is a secret the person types.
constexpr const char* kHostile =
    "id: hostile\n"
    "name: \"Hostile <b>name</b>\"\n"
    "description: \"<img src=x onerror=window.__pwned=1> [x](javascript:alert(1))\"\n"
    "logo: https://192.0.2.1/x.png\n"
    "tags: [danger]\n"
    "variables:\n"
    "  - {name: api_key, label: \"API key <i>here</i>\", description: \"[click](javascript:alert(2))\", secret: true}\n"
    "  - {name: pw, type: password}\n"
    "apps:\n"
    "  - {name: web, image: 'docker:nginx', env: {KEY: '${api_key}', PW: '${pw}'}}\n";

#ifdef KYV_WEB_NODE_MODULES
using web_test::kPassword;
using web_test::shell_quote;
using Role = kyv_server::auth::Role;

class WebTemplates : public web_test::Journeys {
 protected:
  void SetUp() override {
    Journeys::SetUp();
    if (IsSkipped()) return;
    // whoami's image on the simulator's docker.io: an HTTP server on port 80.
    auto added = sim_.request(
        "POST", "/sim/remote-images",
        nlohmann::json{{"server", "docker.io"},
                       {"protocol", "oci"},
                       {"type", "container"},
                       {"aliases", {"traefik/whoami:v1.10"}},
                       {"properties", {{"architecture", "x86_64"}, {"type", "oci"}}},
                       {"oci", {{"entrypoint", "/whoami"}, {"cwd", "/"}, {"uid", "0"}, {"gid", "0"}}},
                       {"files",
                        {{{"path", "/whoami"},
                          {"type", "file"},
                          {"mode", "0755"},
                          {"content", "#!/bin/sh\ncd / && exec python3 -m http.server 80\n"}}}}}
            .dump());
    ASSERT_LT(added.status, 400) << added.body;
    accounts({{"member@example.com", Role::Member},
              {"viewer@example.com", Role::Viewer},
              {"platform@example.com", Role::Admin, true}});
    const auto logos = serve_.state() / "templates" / "logos";
    fs::create_directories(logos);
    for (const auto& t : kyv_apps::templates::catalog::builtin()) {
      if (t.logo) std::ofstream(logos / kyv_daemon::daemon::templates::logo::Logos::key(*t.logo)) << kLogo;
    }
    catalog_ = serve_.state() / "hostile-catalog";
    fs::create_directories(catalog_);
    std::ofstream(catalog_ / "hostile.yaml") << kHostile;
    start();
    if (HasFatalFailure()) return;
    auto project = serve_.curl_unix(
        "POST", "/api/v1/tools/project_create",
        nlohmann::json{{"name", "shop"}, {"environments", {"production", "staging"}}}.dump());
    ASSERT_EQ(project.status, 200) << project.body;
  }

  fs::path catalog_;
};

// The member deploys whoami (the plan, then the deploy) and removes it; the
// viewer beside them is offered no change and a forced one shows the
// daemon's refusal; the platform admin adds a catalog whose template is
// all markup, which reads as text, and removes it.
TEST_F(WebTemplates, AMemberDeploysATemplateAViewerOnlyReadsAndCatalogTextStaysText) {
  auto got = run("templates.mjs", fmt::format("member@example.com viewer@example.com platform@example.com {} {}",
                                              shell_quote(kPassword), shell_quote(catalog_.string())));
  // What the journey left: no instance, no app of it, the catalog gone.
  auto instances = serve_.curl_unix("POST", "/api/v1/tools/template_instance_list", "{}");
  EXPECT_EQ(instances.body.find("\"hello\""), std::string::npos) << instances.body;
  auto apps = serve_.curl_unix("POST", "/api/v1/tools/app_list", "{}");
  EXPECT_EQ(apps.body.find("\"hello\""), std::string::npos) << apps.body;
  auto catalogs = serve_.curl_unix("POST", "/api/v1/tools/template_catalog_list", "{}");
  EXPECT_EQ(catalogs.body.find("hostile"), std::string::npos) << catalogs.body;
}
#endif

}  // namespace
