#include "kyv/workspaces.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "kyv/data.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/named_file.h"
#include "kyv_core/os.h"
#include "kyv_core/text.h"
#include "kyv_daemon/sandbox_args.h"
#include "kyv_daemon/workspace.h"
#include "kyv_daemon/workspaces/args.h"

namespace kyv::workspaces {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
using nlohmann::json;
namespace tools = kyv_daemon::daemon::workspaces;

namespace {

// Creating, starting, stopping, restarting, rebuilding and deleting wait on
// the machine itself; everything else answers within the usual minute.
constexpr auto kLong = std::chrono::seconds(900);
constexpr auto kShort = std::chrono::seconds(60);

args::ParseError usage(args::ErrorKind kind, const std::string& message) {
  return args::usage_error(Cli::command(), kind, message);
}

std::optional<std::uint32_t> u32(const args::Matches& m, const char* id) {
  return args::number<std::uint32_t>(m.get(id));
}
std::uint16_t port_of(const args::Matches& m) {
  return *args::number<std::uint16_t>(required_value(m, "port"));
}

Arg name_operand() { return Arg::positional("name").value_name("NAME"); }
Arg name_option(std::string help = "") {
  Arg a = Arg::option("name").value_name("NAME");
  if (!help.empty()) a.help(std::move(help));
  return a;
}
Arg yes_flag() { return Arg::flag("yes"); }
Arg json_flag() { return Arg::flag("json"); }

Command port_command() {
  Command c("port",
            "The ports the workspace publishes: previews through kyv, and hostnames through the org's ingress "
            "(docs/concepts/workspaces.md#ports)");
  c.subcommand_required();
  c.subcommand(Command("ls", "The published ports").hidden_alias("list").arg(name_option()).arg(json_flag()));
  c.subcommand(Command("add",
                       "Publish a port: previewed through kyv, and with --host served through the org's ingress (a "
                       "hostname, `default` or `auto`)")
                   .arg(Arg::positional("port").value_name("PORT").required()
                            .value_parser(args::whole<std::uint16_t>()))
                   .arg(Arg::option("host").value_name("HOST"))
                   .arg(name_option()));
  c.subcommand(Command("rm", "Stop publishing a port")
                   .hidden_alias("remove")
                   .arg(Arg::positional("port").value_name("PORT").required()
                            .value_parser(args::whole<std::uint16_t>()))
                   .arg(name_option()));
  c.subcommand(Command("open", "A one-time link that opens the port's preview in a browser (60 s)")
                   .arg(Arg::positional("port").value_name("PORT").required()
                            .value_parser(args::whole<std::uint16_t>()))
                   .arg(Arg::option("origin").value_name("ORIGIN").help(
                       "kyv's URL as the browser reaches it (when kyv serve has no --preview-domain), e.g. "
                       "http://127.0.0.1:8192"))
                   .arg(name_option()));
  return c;
}

}  // namespace

Command workspace_command() {
  Command c("workspace",
            "The org's workspace on the `kyv serve` daemon: its long-lived machine with a home and an org token, and "
            "the sandboxes beside it (docs/concepts/workspaces.md)");
  c.subcommand_required();
  c.subcommand(
      Command("create", "Create the org's workspace: a container with a home volume and an org token delivered inside")
          .arg(Arg::option("image").value_name("IMAGE").help(
              "Image: an incus alias (kyv-workspace, dev-base), images:ubuntu/24.04, registry:APP:TAG. Default: "
              "kyv-workspace, then dev-base, when the host has it, else images:ubuntu/24.04"))
          .arg(name_option("Default: workspace"))
          .arg(Arg::option("user").value_name("USER").help("The workspace user (default dev)"))
          .arg(Arg::option("cpus").value_name("CPUS").value_parser(args::whole<std::uint32_t>()))
          .arg(Arg::option("memory").value_name("MEMORY"))
          .arg(Arg::option("root_size").long_name("root-size").value_name("ROOT_SIZE"))
          .arg(Arg::option("home_size").long_name("home-size").value_name("HOME_SIZE").help(
              "The home volume (default 20GiB)"))
          .arg(Arg::option("env").short_name('e').value_name("ENV").list().help(
              "`KEY=VALUE` for login shells (repeatable)"))
          .arg(Arg::option("secrets").long_name("secret").value_name("SECRETS").list().help(
              "An org secret delivered as /run/kyv/secrets/NAME (repeatable)"))
          .arg(Arg::option("token_role").long_name("token-role").value_name("TOKEN_ROLE").help(
              "The workspace token's role: viewer, member or admin (default)"))
          .arg(Arg::option("home_bind").long_name("home-bind").value_name("HOME_BIND").help(
              "Superadmins, for migrating a box: a host directory as the home"))
          .arg(Arg::option("setup").value_name("FILE").help(
              "A first-boot script (a file, or - for stdin), run once as root on the first start and after each "
              "rebuild")));
  c.subcommand(Command("show", "The workspace: status, resources, sessions, token metadata, connect")
                   .hidden_alias("get")
                   .arg(name_operand())
                   .arg(json_flag()));
  c.subcommand(Command("ls", "The org's workspaces").hidden_alias("list").arg(json_flag()));
  c.subcommand(Command("start", "").arg(name_operand()));
  c.subcommand(Command("stop", "Stop it, ending every session on it")
                   .arg(name_operand())
                   .arg(yes_flag().help("Do it even though it ends live sessions")));
  c.subcommand(Command("restart", "Restart it, ending every session on it").arg(name_operand()).arg(yes_flag()));
  c.subcommand(Command("rebuild", "Replace the machine from its image, keeping the home and the token")
                   .arg(name_operand())
                   .arg(Arg::option("image").value_name("IMAGE").help(
                       "Rebuild from this image instead (it becomes the workspace's)"))
                   .arg(yes_flag()));
  c.subcommand(Command("update", "Change sizes, environment, secrets or the image (applied on rebuild)")
                   .arg(name_operand())
                   .arg(Arg::option("image").value_name("IMAGE"))
                   .arg(Arg::option("cpus").value_name("CPUS").value_parser(args::whole<std::uint32_t>()))
                   .arg(Arg::option("memory").value_name("MEMORY"))
                   .arg(Arg::option("root_size").long_name("root-size").value_name("ROOT_SIZE"))
                   .arg(Arg::option("home_size").long_name("home-size").value_name("HOME_SIZE"))
                   .arg(Arg::option("token_role").long_name("token-role").value_name("TOKEN_ROLE"))
                   .arg(Arg::option("setup").value_name("FILE").conflicts_with("no_setup").help(
                       "Replace the first-boot script (a file, or - for stdin)"))
                   .arg(Arg::flag("no_setup").long_name("no-setup").help("Remove the first-boot script"))
                   .arg(yes_flag()));
  c.subcommand(Command("setup", "The first-boot script's state; --run runs it again as root")
                   .arg(name_operand())
                   .arg(Arg::flag("run")));
  c.subcommand(images::image_command());
  c.subcommand(Command("rm", "Delete it and revoke its token; the home too unless --keep-home")
                   .hidden_alias("delete")
                   .arg(name_operand())
                   .arg(Arg::flag("keep_home").long_name("keep-home"))
                   .arg(yes_flag()));
  c.subcommand(Command("rotate-token", "Mint the workspace a new token (delivered inside, never printed)")
                   .arg(name_operand()));
  c.subcommand(
      Command("settings", "The org's workspace settings; flags change them")
          .arg(Arg::option("max_workspaces")
                   .long_name("max-workspaces")
                   .value_name("MAX_WORKSPACES")
                   .value_parser(args::whole<std::uint32_t>())
                   .help("Platform admins"))
          .arg(Arg::option("sandbox_expiry").long_name("sandbox-expiry").value_name("SANDBOX_EXPIRY").help(
              "A new sandbox's lifetime, e.g. 24h"))
          .arg(Arg::option("sandbox_idle").long_name("sandbox-idle").value_name("SANDBOX_IDLE").help(
              "Idle timeout for sandboxes, e.g. 2h, or none"))
          .arg(Arg::option("secret_refresh").long_name("secret-refresh").value_name("SECRET_REFRESH").help(
              "How often secrets that are driver references (vault/item/field) are checked for a new version, e.g. "
              "1h (at least 10s)"))
          .arg(Arg::option("home_kind").long_name("home-kind").value_name("HOME_KIND").help(
              "Platform admins: new homes as a `volume` or a `host` folder (\"\" for the daemon's default)"))
          .arg(Arg::option("home_pool").long_name("home-pool").value_name("HOME_POOL").help(
              "Platform admins: the storage pool for new home volumes")));
  {
    Command s("ssh",
              "SSH's stdio to the workspace over kyv serve's websocket: the ProxyCommand `kyv workspace ssh-config` "
              "writes (`kyv ssh-proxy` for the org's workspace; docs/guides/ssh.md)");
    s.arg(name_option("The workspace (default: the org's)"));
    s.arg(Arg::option("keys_of").long_name("as").value_name("KEYS_OF").help(
        "Whose kyv SSH keys to let in, for the local socket"));
    ssh::RemoteArgs::add_to(s);
    c.subcommand(std::move(s));
  }
  {
    Command s("ssh-config",
              "The `Host` block for the org's workspace (`kyv ssh-config` for it), so plain ssh, scp, editors and "
              "`herdr machine add` reach it");
    s.arg(name_option("The workspace (default: the org's)"));
    // Exactly the options of `kyv ssh-config`, so the block is the same.
    const Command shared = ssh::config_command();
    for (const Arg& a : shared.args()) s.arg(a);
    c.subcommand(std::move(s));
  }
  c.subcommand(Command("sandboxes", "The org's sandboxes, with creator, age, expiry and resources").arg(json_flag()));
  c.subcommand(port_command());
  c.subcommand(Command("extend", "Push a sandbox's expiry out")
                   .arg(Arg::positional("sandbox").value_name("SANDBOX").required())
                   .arg(Arg::option("by").value_name("BY").help("e.g. 24h (default 24h)"))
                   .arg(Arg::option("idle_timeout").long_name("idle-timeout").value_name("IDLE_TIMEOUT").help(
                       "A new idle timeout, e.g. 4h, or none")));
  return c;
}

PortCmd read_port(const args::Matches& top) {
  const auto [s, m] = subcommand(top);
  if (s == "ls") return PortLs{m.get("name"), m.flag("json")};
  if (s == "add") return PortAdd{port_of(m), m.get("host"), m.get("name")};
  if (s == "rm") return PortRm{port_of(m), m.get("name")};
  if (s == "open") return PortOpen{port_of(m), m.get("origin"), m.get("name")};
  throw usage(args::ErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", s));
}

WorkspaceCmd read(const args::Matches& top) {
  const auto [s, m] = subcommand(top);
  auto name = [&] { return m.get("name"); };
  if (s == "create") {
    return Create{m.get("image"),      m.get("name"),      m.get("user"),          u32(m, "cpus"),
                  m.get("memory"),     m.get("root_size"), m.get("home_size"),     m.list("env"),
                  m.list("secrets"),   m.get("token_role"), m.get("home_bind"),    m.get("setup")};
  }
  if (s == "show") return Show{name(), m.flag("json")};
  if (s == "ls") return Ls{m.flag("json")};
  if (s == "start") return Start{name()};
  if (s == "stop") return Stop{name(), m.flag("yes")};
  if (s == "restart") return Restart{name(), m.flag("yes")};
  if (s == "rebuild") return Rebuild{name(), m.get("image"), m.flag("yes")};
  if (s == "update") {
    return Update{name(),          m.get("image"),      u32(m, "cpus"),   m.get("memory"),    m.get("root_size"),
                  m.get("home_size"), m.get("token_role"), m.get("setup"), m.flag("no_setup"), m.flag("yes")};
  }
  if (s == "setup") return Setup{name(), m.flag("run")};
  if (s == "image") return Image{images::read(m)};
  if (s == "rm") return Rm{name(), m.flag("keep_home"), m.flag("yes")};
  if (s == "rotate-token") return RotateToken{name()};
  if (s == "settings") {
    return Settings{u32(m, "max_workspaces"), m.get("sandbox_expiry"), m.get("sandbox_idle"),
                    m.get("secret_refresh"),  m.get("home_kind"),      m.get("home_pool")};
  }
  if (s == "ssh") return Ssh{name(), m.get("keys_of"), ssh::RemoteArgs::read(m)};
  if (s == "ssh-config") return SshConfig{name(), ssh::ConfigArgs::read(m)};
  if (s == "sandboxes") return Sandboxes{m.flag("json")};
  if (s == "port") return Port{read_port(m)};
  if (s == "extend") return Extend{required_value(m, "sandbox"), m.get("by"), m.get("idle_timeout")};
  throw usage(args::ErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", s));
}

void opt(json& args, const std::string& key, const std::optional<std::string>& value) {
  if (value) args[key] = *value;
}

json with_org(const Global& g, json args) { return apps::with_org(g.org, std::move(args)); }

std::string read_file(const std::string& path, int input) {
  std::string text;
  if (path == "-") {
    // Nothing past the bound is kept, so an endless pipe stops there.
    auto got = kyv_core::os::read_all(input, kyv_core::named_file::kLimit);
    if (!got && got.error() == EFBIG) throw Error::invalid("standard input is larger than 8 MiB");
    if (!got) throw Error::io(kyv_core::error::IoError::from_errno(got.error()));
    text = std::move(*got);
    if (!kyv_core::text::is_utf8(text)) throw Error::invalid("standard input is not UTF-8 text");
    return text;
  }
  auto got = kyv_core::named_file::read(path);
  if (!got) throw Error::invalid(fmt::format("{}: {}", path, got.error()));
  if (!kyv_core::text::is_utf8(*got)) throw Error::invalid(fmt::format("{}: not UTF-8 text", path));
  return std::move(*got);
}

std::string ago(std::optional<std::uint64_t> at, std::uint64_t now) {
  if (!at) return "-";
  if (*at > now) return "in " + kyv_daemon::workspace::human(*at - now);
  return kyv_daemon::workspace::human(now - *at) + " ago";
}

std::string ago(std::optional<std::uint64_t> at) {
  const std::time_t t = std::time(nullptr);
  return ago(at, t < 0 ? 0 : static_cast<std::uint64_t>(t));
}

namespace {

std::uint64_t now_secs() {
  const std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

// A text member, else the fallback.
std::string text_or(const json& v, std::string_view key, std::string fallback = "-") {
  const json& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : fallback;
}

// One line of standard output, cleaned: answers never reach the terminal raw.
void line(std::string_view text) {
  std::string out = clean(text);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void message(const json& answer, const char* fallback) { line(text_or(answer, "message", fallback)); }

}  // namespace

std::string show_text(const json& answer, std::uint64_t now) {
  const json& w = member(answer, "workspace");
  if (!w.is_object()) {
    return clean(fmt::format("org {} has no workspace: kyv workspace create", text_or(answer, "org", "?"))) + "\n";
  }
  const json& home = member(w, "home");
  std::string where = text_or(home, "volume", text_or(home, "bind"));
  const json& res = member(w, "resources");
  const json& sessions = member(w, "sessions");
  std::string ssh_part;
  if (auto n = unsigned_of(member(sessions, "ssh"))) ssh_part = fmt::format(", {} SSH", *n);
  const json& token = member(w, "token");
  std::vector<std::string> lines{
      fmt::format("workspace  {} (org {})", text_or(w, "name"), text_or(w, "org")),
      fmt::format("status     {}", text_or(w, "status")),
      fmt::format("image      {} as user {}", text_or(w, "image"), text_or(w, "user")),
      fmt::format("home       {} at {} ({})", where, text_or(w, "home_dir"), text_or(home, "size")),
      fmt::format("size       cpus {}, memory {}", text_or(res, "cpus"), text_or(res, "memory")),
      fmt::format("sessions   {} terminal(s){}", unsigned_of(member(sessions, "terminals")).value_or(0), ssh_part),
      fmt::format("token      role {}, created {}, last used {} ({} inside)", text_or(token, "role"),
                  ago(unsigned_of(member(token, "created_at")), now), ago(unsigned_of(member(token, "last_used")), now),
                  text_or(token, "path")),
      fmt::format("kyv url    {}", text_or(member(w, "connect"), "mcp_url", "- (the org has no bridge address)")),
      fmt::format("sandboxes  {}", unsigned_of(member(w, "sandboxes")).value_or(0)),
  };
  std::string out;
  for (const auto& l : lines) out += clean(l) + "\n";
  return out;
}

void show(const json& answer) {
  std::string out = show_text(answer, now_secs());
  std::fwrite(out.data(), 1, out.size(), stdout);
}

std::pair<std::string, std::string> workspace_target(const Global& g, const std::optional<std::string>& name,
                                                     const ssh::RemoteArgs& remote, const ssh::Getenv& getenv) {
  std::string org = "default";
  if (g.org && !g.org->empty()) {
    org = *g.org;
  } else if (auto env = getenv("KYV_ORG"); env && !env->empty() && kyv_core::text::is_utf8(*env)) {
    org = *env;
  }
  if (name) {
    kyv_daemon::workspace::check_name(*name);
    return {org, *name};
  }
  json answer = remote.or_env(getenv).remote(getenv).call_tool(org, std::string(tools::kWorkspaceGet.name),
                                                                tool_arguments(tools::WorkspaceArgs{}));
  const json& n = member(member(answer, "workspace"), "name");
  if (!n.is_string()) throw Error::invalid(fmt::format("org {} has no workspace: kyv workspace create", org));
  return {org, n.get<std::string>()};
}

namespace {

std::string joined_texts(const json& list, std::string_view sep) {
  std::string out;
  if (!list.is_array()) return out;
  bool first = true;
  for (const auto& e : list) {
    if (!e.is_string()) continue;
    if (!first) out += sep;
    out += e.get<std::string>();
    first = false;
  }
  return out;
}

void setup_lines(const json& answer, std::uint64_t now) {
  const json& w = member(answer, "workspace");
  const json& script = member(w, "setup");
  if (!script.is_string()) {
    line("no setup script (kyv workspace update --setup FILE)");
    return;
  }
  const json& st = member(w, "setup_state");
  std::string detail;
  const json& code = member(st, "exit_code");
  // An exit code is a signed 64-bit integer; anything else is no code.
  const bool fits = code.is_number_integer() &&
                    !(code.is_number_unsigned() &&
                      code.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (fits) {
    detail = ", exit " + code.dump();
  } else if (member(st, "message").is_string()) {
    detail = ": " + member(st, "message").get<std::string>();
  }
  line(fmt::format("setup      {} ({} run(s)), {}{}", text_or(st, "status", "not run"),
                   unsigned_of(member(st, "runs")).value_or(0), ago(unsigned_of(member(st, "at")), now), detail));
  line(fmt::format("script     {} bytes; its output is in the history (workspace.setup)",
                   script.get_ref<const std::string&>().size()));
}

json env_object(const std::vector<std::string>& env) {
  json out = json::object();
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) {
      throw Error::invalid(fmt::format("--env {}: expected KEY=VALUE", kyv_core::text::quote(e)));
    }
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

std::string cell(const json& v, std::string_view key, const char* absent = "-") {
  const json& m = member(v, key);
  return m.is_null() ? std::string(absent) : kyv::s(m);
}

}  // namespace

json create_args(const Create& c) {
  json args = json::object();
  if (c.setup) args["setup"] = read_file(*c.setup);
  if (!c.env.empty()) args["env"] = env_object(c.env);
  opt(args, "image", c.image);
  opt(args, "name", c.name);
  opt(args, "user", c.user);
  if (c.cpus) args["cpus"] = *c.cpus;
  opt(args, "memory", c.memory);
  opt(args, "root_size", c.root_size);
  opt(args, "home_size", c.home_size);
  opt(args, "token_role", c.token_role);
  opt(args, "home_bind", c.home_bind);
  if (!c.secrets.empty()) args["secrets"] = c.secrets;
  return args;
}

json update_args(const Update& c) {
  json args = {{"confirm", c.yes}};
  opt(args, "name", c.name);
  if (c.setup) args["setup"] = read_file(*c.setup);
  if (c.no_setup) args["setup"] = "";
  opt(args, "image", c.image);
  if (c.cpus) args["cpus"] = *c.cpus;
  opt(args, "memory", c.memory);
  opt(args, "root_size", c.root_size);
  opt(args, "home_size", c.home_size);
  opt(args, "token_role", c.token_role);
  return args;
}

int workspace(const Global& g, WorkspaceCmd cmd, const apps::Call& call, const apps::Call& platform) {
  auto ask = [&]<class A>(Tool<A> tool, A args, Duration limit = kShort) {
    args.org = g.org;
    return call_via(call, tool, args, limit);
  };
  // Built as JSON (read by the tools' records in the tests): the token role
  // as typed, which the daemon reads as a role.
  auto ask_json = [&](auto tool, json args, Duration limit) {
    return call_json_via(call, tool, with_org(g, std::move(args)), limit);
  };
  auto print_or_json = [](bool as_json, const json& answer) {
    if (as_json) print_json(answer);
    return as_json;
  };

  if (auto* c = std::get_if<Create>(&cmd)) {
    message(ask_json(tools::kWorkspaceCreate, create_args(*c), kLong), "created");
    return 0;
  }
  if (auto* c = std::get_if<Show>(&cmd)) {
    json answer = ask(tools::kWorkspaceGet, {.name = c->name});
    if (!print_or_json(c->json, answer)) show(answer);
    return 0;
  }
  if (auto* c = std::get_if<Ls>(&cmd)) {
    json answer = ask(tools::kWorkspaceList, {});
    if (print_or_json(c->json, answer)) return 0;
    std::vector<std::vector<std::string>> rows{{"NAME", "STATUS", "IMAGE", "USER", "TOKEN ROLE", "CREATED"}};
    const std::uint64_t now = now_secs();
    for (const auto& w : list_of(answer, "workspaces")) {
      rows.push_back({text_or(w, "name", ""), text_or(w, "status", ""), text_or(w, "image", ""),
                      text_or(w, "user", ""), text_or(w, "token_role", ""),
                      ago(unsigned_of(member(w, "created_at")), now)});
    }
    table(rows);
    return 0;
  }
  if (auto* c = std::get_if<Start>(&cmd)) {
    ask(tools::kWorkspaceStart, {.name = c->name}, kLong);
    return 0;
  }
  if (auto* c = std::get_if<Stop>(&cmd)) {
    ask(tools::kWorkspaceStop, {.name = c->name, .confirm = c->yes}, kLong);
    return 0;
  }
  if (auto* c = std::get_if<Restart>(&cmd)) {
    ask(tools::kWorkspaceRestart, {.name = c->name, .confirm = c->yes}, kLong);
    return 0;
  }
  if (auto* c = std::get_if<Rebuild>(&cmd)) {
    ask(tools::kWorkspaceRebuild, {.name = c->name, .image = c->image, .confirm = c->yes}, kLong);
    return 0;
  }
  if (auto* c = std::get_if<Update>(&cmd)) {
    json answer = ask_json(tools::kWorkspaceUpdate, update_args(*c), kShort);
    line("changed: " + joined_texts(member(answer, "changed"), ", "));
    return 0;
  }
  if (auto* c = std::get_if<Setup>(&cmd)) {
    if (c->run) {
      message(ask(tools::kWorkspaceSetupRun, {.name = c->name}), "requested");
    } else {
      setup_lines(ask(tools::kWorkspaceGet, {.name = c->name}), now_secs());
    }
    return 0;
  }
  if (auto* c = std::get_if<Image>(&cmd)) return images::image(std::move(c->cmd), platform);
  if (auto* c = std::get_if<Rm>(&cmd)) {
    json answer =
        ask(tools::kWorkspaceDelete, {.name = c->name, .keep_home = c->keep_home, .confirm = c->yes}, kLong);
    std::string home = "deleted";
    if (member(answer, "home_deleted") != true) home = fmt::format("kept ({})", text_or(answer, "home_volume", "bind"));
    line(fmt::format("deleted {}; token revoked; home {}", text_or(answer, "name", ""), home));
    return 0;
  }
  if (auto* c = std::get_if<RotateToken>(&cmd)) {
    message(ask(tools::kWorkspaceTokenRotate, {.name = c->name}), "rotated");
    return 0;
  }
  if (auto* c = std::get_if<Settings>(&cmd)) {
    print_json(member(ask(tools::kWorkspaceSettings, {.max_workspaces = c->max_workspaces,
                                                      .sandbox_expiry = c->sandbox_expiry,
                                                      .sandbox_idle = c->sandbox_idle,
                                                      .secret_refresh = c->secret_refresh,
                                                      .home_pool = c->home_pool,
                                                      .home_kind = c->home_kind}),
                      "settings"));
    return 0;
  }
  if (auto* c = std::get_if<Ssh>(&cmd)) {
    auto [org, name] = workspace_target(g, c->name, c->remote);
    return ssh::proxy(std::nullopt, org + "/" + name, c->keys_of, c->remote.or_env(ssh::process_env));
  }
  if (auto* c = std::get_if<SshConfig>(&cmd)) {
    if (!c->config.targets.empty()) {
      throw Error::invalid("kyv workspace ssh-config takes --name, not instances (kyv ssh-config does)");
    }
    auto [org, name] = workspace_target(g, c->name, c->config.remote);
    c->config.targets = {org + "/" + name};
    c->config.remote = c->config.remote.or_env(ssh::process_env);
    return ssh::config(std::nullopt, c->config);
  }
  if (auto* c = std::get_if<Sandboxes>(&cmd)) {
    json answer = ask(kyv_daemon::daemon::kSandboxList, {.kind = "sandbox"});
    if (print_or_json(c->json, answer)) return 0;
    std::vector<std::vector<std::string>> rows{{"NAME", "STATUS", "OWNER", "AGE", "EXPIRES", "CPUS", "MEMORY"}};
    const std::uint64_t now = now_secs();
    for (const auto& sb : list_of(answer, "sandboxes")) {
      auto age = unsigned_of(member(sb, "age_secs"));
      rows.push_back({kyv::s(member(sb, "name")), text_or(sb, "status", ""), cell(sb, "owner"),
                      age ? kyv_daemon::workspace::human(*age) : std::string("-"),
                      ago(unsigned_of(member(sb, "expires_at")), now), cell(sb, "cpus"), cell(sb, "memory")});
    }
    table(rows);
    return 0;
  }
  if (auto* c = std::get_if<Port>(&cmd)) {
    if (auto* p = std::get_if<PortLs>(&c->cmd)) {
      json answer = ask(tools::kWorkspacePortList, {.name = p->name});
      if (print_or_json(p->json, answer)) return 0;
      std::vector<std::vector<std::string>> rows{{"PORT", "PREVIEW HOST", "URL", "STATE"}};
      for (const auto& port : list_of(answer, "ports")) {
        const json& domains = member(port, "domain");
        const json& first = domains.is_array() && !domains.empty() ? domains.front() : json();
        rows.push_back({member(port, "port").dump(), cell(port, "preview_host"), cell(port, "url"),
                        cell(first, "state")});
      }
      table(rows);
      return 0;
    }
    if (auto* p = std::get_if<PortAdd>(&c->cmd)) {
      message(ask(tools::kWorkspacePortAdd, {.name = p->name, .port = p->port, .host = p->host}), "published");
      return 0;
    }
    if (auto* p = std::get_if<PortRm>(&c->cmd)) {
      message(ask(tools::kWorkspacePortRemove, {.name = p->name, .port = p->port}), "unpublished");
      return 0;
    }
    auto& p = std::get<PortOpen>(c->cmd);
    line(text_or(ask(tools::kWorkspacePortOpen, {.name = p.name, .port = p.port, .origin = p.origin}), "url", ""));
    return 0;
  }
  auto& e = std::get<Extend>(cmd);
  message(ask(kyv_daemon::daemon::kSandboxExtend, {.name = e.sandbox, .by = e.by, .idle_timeout = e.idle_timeout}),
          "extended");
  return 0;
}

}  // namespace kyv::workspaces
