// `kyv template ls` over a native catalog of 2,000 templates and `kyv
// template instances` over 200 instance records, whole runs against one kyv
// serve on the simulator, with their peak RSS, each beside the peer making
// the same rows: curl of the same MCP call, jq -r, column -t. Also the
// 2,000-row listing's RSS against the daemon's answer size plus 20 MiB.
//
// The catalog is a directory of template files added with `kyv template
// catalog add`. The instance records are written as a template deploy
// writes them (the templates library's stored form, where the daemon keeps
// and reads them); a real deploy of 200 takes minutes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/app.h"
#include "kyv_apps/templates.h"
#include "kyv_core/org.h"
#include "support/cli.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kTemplates = 2000;
constexpr int kInstances = 200;

void write_catalog(const fs::path& dir) {
  fs::create_directories(dir);
  for (int i = 0; i < kTemplates; ++i) {
    // Every third description is long enough to be shortened.
    std::string description = fmt::format("template {} of the bench catalog{}", i,
                                          i % 3 ? "" : ", with a description well past seventy characters of text");
    std::ofstream(dir / fmt::format("t{:04}.yaml", i))
        << fmt::format("id: t{:04}\nname: Template {}\ndescription: \"{}\"\ntags: [bench, group{}]\n"
                       "variables:\n  - {{name: pw, type: password}}\n"
                       "apps:\n  - {{name: web, image: 'docker:nginx', env: {{PW: '${{pw}}'}}}}\n",
                       i, i, description, i % 10);
  }
}

void write_instances(const fs::path& state) {
  const fs::path dir =
      kyv_apps::app::org_root(state, kyv_core::org::OrgId::default_org()) / "templates" / "instances";
  for (int i = 0; i < kInstances; ++i) {
    kyv_apps::templates::Instance rec;
    rec.name = fmt::format("inst{:03}", i);
    rec.template_ref = fmt::format("extra/t{:04}", i);
    rec.version = "1";
    rec.project = "shop";
    rec.environment = "production";
    rec.apps = {rec.name + "-web", rec.name + "-db"};
    rec.secrets = {fmt::format("tpl.{}.pw", rec.name)};
    rec.variables = {{"pw", "(secret)"}};
    rec.urls = {fmt::format("https://{}.example.test", rec.name)};
    rec.created_at = 1798400000 + static_cast<std::uint64_t>(i);
    rec.created_by = "local(uid 0)";
    kyv_apps::app::write_atomic(dir / fmt::format("{}.json", rec.name), kyv_apps::templates::to_json_pretty(rec));
  }
}

}  // namespace

int main() {
  kyv_bench::CliDaemon d("kyv-cli-daemon-bench");
  if (!d.error.empty()) {
    std::fprintf(stderr, "set-up: %s\n", d.error.c_str());
    return 1;
  }
  const fs::path catalog = d.serve.state / "catalog";
  write_catalog(catalog);
  auto added = kyv_bench::run_timed(d.kyv({"template", "catalog", "add", "extra", catalog.string()}), d.kyv_env(),
                                    d.serve.state / "add.out");
  if (!added.ok) {
    std::fprintf(stderr, "set-up: kyv template catalog add failed\n");
    return 1;
  }
  write_instances(d.serve.state);

  const json ls_args = {{"query", ""}, {"tag", nullptr}, {"catalog", nullptr}};
  const std::string ls_jq =
      R"((["REF","NAME","TAGS","DESCRIPTION"] | @tsv), (.templates[] | [.ref, .name, (.tags | join(",")), )"
      R"((.description | if length > 70 then .[0:67] + "..." else . end)] | @tsv))";
  const std::string instances_jq =
      R"((["NAME","TEMPLATE","PROJECT/ENV","APPS","URLS"] | @tsv), (.instances[] | [.name, .template, )"
      R"((.project + "/" + .environment), (.apps | join(",")), (.urls | join(" "))] | @tsv))";
  std::vector<kyv_bench::Case> cases = {
      {"kyv template ls (2,000 + built-in)", d.kyv({"template", "ls"}), d.peer("template_list", ls_args, ls_jq, true)},
      {"kyv template instances (200)", d.kyv({"template", "instances"}),
       d.peer("template_instance_list", json::object(), instances_jq, true)},
  };
  auto figures = kyv_bench::compare(cases, d.kyv_env(), d.serve.state, 15);
  kyv_bench::report(figures, 1.2);

  // The answer as it comes over the socket, the bound the listing's RSS is
  // held to.
  const std::string answer = d.mcp_answer("template_list", ls_args);
  // What the process holds before any call, for the share the listing adds.
  auto bare = kyv_bench::run_timed(d.kyv({"--version"}), d.kyv_env(), d.serve.state / "version.out");
  if (!figures.empty() && !answer.empty()) {
    double answer_mib = static_cast<double>(answer.size()) / (1 << 20);
    std::printf("template ls: peak RSS %.1f MiB, answer %.2f MiB, bound (answer + 20 MiB) %.1f MiB: %s; "
                "kyv --version alone %.1f MiB, so the listing adds %.1f MiB\n",
                figures[0].kyv_rss, answer_mib, answer_mib + 20,
                figures[0].kyv_rss <= answer_mib + 20 ? "within" : "OVER", bare.rss_mib,
                figures[0].kyv_rss - bare.rss_mib);
  }
  return figures.size() == cases.size() ? 0 : 1;
}
