#include "kyv/templates.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "kyv/ctx.h"
#include "kyv/output.h"
#include "kyv_core/error.h"

namespace kyv::templates {

namespace {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
using nlohmann::json;

constexpr std::chrono::seconds kShort{60};
constexpr std::chrono::seconds kRemove{900};
constexpr std::chrono::seconds kDeploy{10800};

namespace tools = kyv_daemon::daemon::templates;

std::string joined(const json& list, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += sep;
    first = false;
    out += s(e);
  }
  return out;
}

// Counted in Unicode scalar values; longer than 70 becomes 67 and "...".
std::string shortened(const std::string& text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= 70) return text;
  return text.substr(0, starts[67]) + "...";
}

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

Command template_command() {
  Command c("template",
            "One-click apps: deploy a template from the catalog into a project environment (docs/guides/templates.md)");
  c.subcommand_required();
  c.subcommand(Command("ls", "List templates (the built-in catalog and any added ones)")
                   .hidden_alias("list")
                   .arg(Arg::positional("query").value_name("QUERY").list().help(
                       "Words to look for in the name, description and tags"))
                   .arg(Arg::option("tag").value_name("TAG"))
                   .arg(Arg::option("catalog").value_name("CATALOG"))
                   .arg(Arg::flag("json")));
  c.subcommand(Command("show",
                       "A template's variables, apps and notes (and, for a Dokploy or Coolify template, how its "
                       "translation went)")
                   .hidden_alias("get")
                   .arg(Arg::positional("template").value_name("TEMPLATE").required().help("catalog/id, or a bare id"))
                   .arg(Arg::flag("json")));
  c.subcommand(Command("deploy", "Deploy a template into a project environment as apps")
                   .arg(Arg::positional("template").value_name("TEMPLATE").required())
                   .arg(Arg::option("project").value_name("PROJECT").required())
                   .arg(Arg::option("environment").long_name("env").value_name("ENVIRONMENT").help("Default: production"))
                   .arg(Arg::option("name").value_name("NAME").help(
                       "Names the apps and secrets (default: the template id)"))
                   .arg(Arg::option("set").short_name('s').value_name("SET").list().help(
                       "A variable, KEY=VALUE (repeatable)"))
                   .arg(Arg::flag("dry_run").long_name("dry-run").help("Show the plan; change nothing"))
                   .arg(Arg::flag("detach").short_name('d').help(
                       "Return once the apps are created; they deploy in the background"))
                   .arg(Arg::flag("json")));
  c.subcommand(Command("instances", "Deployed templates in the org").arg(Arg::flag("json")));
  c.subcommand(Command("rm", "Delete a deployed template: its apps (volumes are kept) and secrets")
                   .hidden_alias("remove")
                   .arg(Arg::positional("name").value_name("NAME").required()));
  Command cat("catalog", "Catalogs added to the built-in one (adding and removing: platform admins)");
  cat.subcommand_required();
  cat.subcommand(Command("ls", "").hidden_alias("list").arg(Arg::flag("json")));
  cat.subcommand(Command("add", "Add a catalog: a host directory or an https URL")
                     .arg(Arg::positional("name").value_name("NAME").required())
                     .arg(Arg::option("format").value_name("FORMAT").default_value("native").help(
                         "native (kyv templates), dokploy or coolify"))
                     .arg(Arg::positional("location").value_name("LOCATION").required()));
  cat.subcommand(Command("rm", "").hidden_alias("remove").arg(Arg::positional("name").value_name("NAME").required()));
  c.subcommand(std::move(cat));
  return c;
}

TemplateCmd read(const std::string& sub, const args::Matches& m) {
  if (sub == "ls") return Ls{m.list("query"), m.get("tag"), m.get("catalog"), m.flag("json")};
  if (sub == "show") return Show{*m.get("template"), m.flag("json")};
  if (sub == "deploy") {
    return Deploy{*m.get("template"), *m.get("project"), m.get("environment"), m.get("name"), m.list("set"),
                  m.flag("dry_run"),  m.flag("detach"),  m.flag("json")};
  }
  if (sub == "instances") return Instances{m.flag("json")};
  if (sub == "rm") return Rm{*m.get("name")};
  const std::string& csub = *m.sub_name();
  const args::Matches& c = *m.sub_matches();
  if (csub == "ls") return Catalog{CatalogLs{c.flag("json")}};
  if (csub == "add") return Catalog{CatalogAdd{*c.get("name"), c.get("format").value_or("native"), *c.get("location")}};
  return Catalog{CatalogRm{*c.get("name")}};
}

kyv_daemon::daemon::templates::DeployArgs deploy_args(const Deploy& d) {
  std::map<std::string, std::string> values;
  for (const auto& entry : d.set) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) throw Error::invalid(fmt::format("--set {}: KEY=VALUE", entry));
    values[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return {.template_ref = d.template_ref,
          .project = d.project,
          .environment = d.environment,
          .name = d.name,
          .values = std::move(values),
          .dry_run = d.dry_run,
          .wait = !d.dry_run && !d.detach};
}

std::string ls_text(const json& answer) {
  std::vector<std::vector<std::string>> rows = {{"REF", "NAME", "TAGS", "DESCRIPTION"}};
  for (const auto& t : list_of(answer, "templates")) {
    rows.push_back({s(member(t, "ref")), s(member(t, "name")), joined(list_of(t, "tags"), ","),
                    shortened(s(member(t, "description")))});
  }
  return table_text(rows);
}

std::string show_text(const json& answer) {
  const json& t = member(answer, "template");
  std::string o = clean(fmt::format("{} ({})", s(member(t, "name")), s(member(t, "ref")))) + "\n";
  o += clean_lines(s(member(t, "description"))) + "\n";
  if (answer.is_object() && answer.contains("compatibility")) {
    const json& c = answer["compatibility"];
    std::string label = s(member(t, "format")) == "coolify" ? "Coolify" : "Dokploy";
    o += "\n" + clean(fmt::format("{} translation: {}", label, s(member(c, "status")))) + "\n";
    for (const auto& r : list_of(c, "refusals")) o += clean(fmt::format("  refused: {}", s(r))) + "\n";
    for (const auto& n : list_of(c, "notes")) o += clean_lines(fmt::format("  note: {}", s(n))) + "\n";
  }
  if (member(answer, "variables").is_array()) {
    o += "\nVariables:\n";
    std::vector<std::vector<std::string>> rows = {{"NAME", "TYPE", "DEFAULT", "", "DESCRIPTION"}};
    for (const auto& v : answer["variables"]) {
      const json& type = member(v, "type");
      std::string flag;
      if (member(v, "required") == json(true)) {
        flag = "required";
      } else if (member(v, "generated") == json(true)) {
        flag = "generated";
      }
      rows.push_back({s(member(v, "name")), type.is_null() ? "string" : s(type), s(member(v, "default")), flag,
                      s(member(v, "description"))});
    }
    o += table_text(rows);
  }
  if (member(answer, "apps").is_array()) {
    o += "\nApps:\n";
    for (const auto& a : answer["apps"]) o += clean(fmt::format("  {}: {}", s(member(a, "key")), s(member(a, "image")))) + "\n";
  }
  for (const auto& n : list_of(answer, "notes")) o += clean_lines(fmt::format("note: {}", s(n))) + "\n";
  return o;
}

std::string deploy_text(const Deploy& d, const json& answer, std::string& err, int& status) {
  const json& p = member(answer, "plan");
  std::string o = clean(fmt::format("{} {} as {} in {}/{} (stack {})", d.dry_run ? "would deploy" : "deploying",
                                    s(member(answer, "ref")), s(member(p, "instance")), s(member(p, "project")),
                                    s(member(p, "environment")), s(member(p, "stack")))) +
                  "\n";
  for (const auto& a : list_of(p, "apps")) {
    o += clean(fmt::format("  app {}: {}", s(member(a, "name")), s(member(member(a, "source"), "image")))) + "\n";
  }
  for (const auto& sec : list_of(p, "secrets")) {
    o += clean(fmt::format("  secret {} ({})", s(member(sec, "name")), s(member(sec, "holds")))) + "\n";
  }
  for (const auto& v : list_of(p, "variables")) {
    if (member(v, "value").is_null()) continue;
    o += clean(fmt::format("  {} = {} ({})", s(member(v, "name")), s(member(v, "value")), s(member(v, "source")))) +
         "\n";
  }
  for (const auto& u : list_of(p, "urls")) o += clean(fmt::format("  url {}", s(u))) + "\n";
  for (const auto& n : list_of(p, "notes")) o += clean(fmt::format("note: {}", s(n))) + "\n";
  status = 0;
  if (answer.is_object() && answer.contains("error")) {
    err = note_line(fmt::format("kyv: {}", s(answer["error"])));
    status = 1;
    return o;
  }
  for (const auto& dep : list_of(answer, "deployments")) {
    const json& rec = member(dep, "deployment");
    std::string st = s(member(rec, "status"));
    std::string suffix;
    if (dep.is_object() && dep.contains("error")) {
      suffix = ": " + s(dep["error"]);
    } else if (rec.is_object() && rec.contains("error")) {
      suffix = ": " + s(rec["error"]);
    }
    o += clean(fmt::format("{}: {}{}", s(member(dep, "app")), st.empty() ? "error" : st, suffix)) + "\n";
    if (st != "done") status = 1;
  }
  if (member(answer, "deploying").is_array()) {
    o += clean(fmt::format("deploying in the background, in order: {} (kyv app deployments NAME)",
                           joined(answer["deploying"], ", "))) +
         "\n";
  }
  return o;
}

std::string instances_text(const json& answer) {
  std::vector<std::vector<std::string>> rows = {{"NAME", "TEMPLATE", "PROJECT/ENV", "APPS", "URLS"}};
  for (const auto& i : list_of(answer, "instances")) {
    rows.push_back({s(member(i, "name")), s(member(i, "template")),
                    fmt::format("{}/{}", s(member(i, "project")), s(member(i, "environment"))),
                    joined(list_of(i, "apps"), ","), joined(list_of(i, "urls"), " ")});
  }
  return table_text(rows);
}

int run(const std::optional<std::string>& org, const TemplateCmd& cmd) {
  if (const auto* c = std::get_if<Ls>(&cmd)) {
    std::string query;
    for (const auto& w : c->query) query += (query.empty() ? "" : " ") + w;
    json a = call_in(org, tools::kTemplateList, {.query = query, .tag = c->tag, .catalog = c->catalog}, kShort);
    if (c->json) {
      print_json(a);
      return 0;
    }
    out(ls_text(a));
    for (const auto& e : list_of(a, "errors")) note(fmt::format("warning: {}", s(e)));
    return 0;
  }
  if (const auto* c = std::get_if<Show>(&cmd)) {
    json a = call_in(org, tools::kTemplateGet, {.template_ref = c->template_ref}, kShort);
    if (c->json) {
      print_json(a);
      return 0;
    }
    out(show_text(a));
    return 0;
  }
  if (const auto* c = std::get_if<Deploy>(&cmd)) {
    json a = call_in(org, tools::kTemplateDeploy, deploy_args(*c), kDeploy);
    std::string err;
    int status = 0;
    std::string text = deploy_text(*c, a, err, status);
    // The same exit status as the text form, so scripts stop on a failure.
    if (c->json) {
      print_json(a);
      return status;
    }
    out(text);
    if (!err.empty()) std::fputs(err.c_str(), stderr);
    return status;
  }
  if (const auto* c = std::get_if<Instances>(&cmd)) {
    json a = call_in(org, tools::kTemplateInstanceList, {}, kShort);
    if (c->json) {
      print_json(member(a, "instances"));
      return 0;
    }
    out(instances_text(a));
    return 0;
  }
  if (const auto* c = std::get_if<Rm>(&cmd)) {
    json a = call_in(org, tools::kTemplateInstanceDelete, {.name = c->name}, kRemove);
    const std::string apps = joined(list_of(a, "apps"), ", ");
    const std::string secrets = joined(list_of(a, "secrets"), ", ");
    out(clean(fmt::format("removed apps {}; secrets {}", apps.empty() ? "-" : apps, secrets.empty() ? "-" : secrets)) +
        "\n");
    return 0;
  }
  const auto& cc = std::get<Catalog>(cmd).cmd;
  if (const auto* c = std::get_if<CatalogLs>(&cc)) {
    json a = call_in(org, tools::kTemplateCatalogList, {}, kShort);
    if (c->json) {
      print_json(member(a, "catalogs"));
      return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"NAME", "FORMAT", "LOCATION"}, {"builtin", "native", "(in kyv)"}};
    for (const auto& k : list_of(a, "catalogs")) {
      rows.push_back({s(member(k, "name")), s(member(k, "format")), s(member(k, "location"))});
    }
    out(table_text(rows));
    return 0;
  }
  if (const auto* c = std::get_if<CatalogAdd>(&cc)) {
    // A directory names something on this machine only for the daemon
    // beside it: sent as its absolute real path then.
    std::string location = c->location;
    if (location.find("://") == std::string::npos && calls_local_daemon()) {
      std::error_code ec;
      auto real = std::filesystem::canonical(location, ec);
      if (!ec) location = real.string();
    }
    call_in(org, tools::kTemplateCatalogAdd, {.name = c->name, .format = c->format, .location = location}, kShort);
    out(clean(fmt::format("added catalog {}", c->name)) + "\n");
    return 0;
  }
  const auto& c = std::get<CatalogRm>(cc);
  call_in(org, tools::kTemplateCatalogRemove, {.name = c.name}, kShort);
  out(clean(fmt::format("removed catalog {}", c.name)) + "\n");
  return 0;
}

}  // namespace kyv::templates
