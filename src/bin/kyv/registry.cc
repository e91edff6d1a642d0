#include "kyv/registry.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "kyv/apps.h"
#include "kyv/cli.h"
#include "kyv/kube.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/registry.h"
#include "kyv_core/stack/store.h"
#include "kyv_core/text.h"

namespace kyv::registry {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
using nlohmann::json;
namespace tools = kyv_daemon::daemon::builds;

namespace {

constexpr auto kCall = std::chrono::seconds(60);
constexpr auto kGcCall = std::chrono::seconds(3600);
// The longest the daemon holds a build_logs call waiting for output.
constexpr int kLogWait = 20;

std::optional<std::string> path_value(std::string_view value) {
  if (value.empty()) return std::string("a path cannot be empty");
  return std::nullopt;
}

[[noreturn]] void missing(const std::string& id) {
  throw args::usage_error(Cli::command(), args::ErrorKind::MissingRequired,
                          "the following required argument was not provided: " + id);
}

std::string need(const args::Matches& m, const std::string& id) {
  auto v = m.get(id);
  if (!v) missing(id);
  return *v;
}

std::string org_or_default(const std::optional<std::string>& org) { return org.value_or("default"); }

std::string read_file(const std::filesystem::path& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Command build_command() {
  return Command("build",
                 "Build a source directory into an image in the org's local registry, in a fresh sandbox, through "
                 "`kyv serve` (docs/guides/builds.md)")
      .arg(Arg::positional("dir").required().value_parser(path_value).help("The source directory"))
      .arg(Arg::option("app").required().help("The app: names the image (`<org>/<app>`) and its build cache"))
      .arg(Arg::option("builder").help("railpack (default), nixpacks or dockerfile (default when --dockerfile is given)"))
      .arg(Arg::option("dockerfile").help("Dockerfile path, relative to the directory"))
      .arg(Arg::option("target").help("Dockerfile stage to build"))
      .arg(Arg::option("args").long_name("arg").list().help("Build argument KEY=VALUE (repeatable)"))
      .arg(Arg::option("tag").help("Tag to push (default latest)"))
      .arg(Arg::option("subdir").help("Build from this subdirectory"))
      .arg(Arg::flag("untrusted").help("Build in a VM (its own kernel), for code you do not trust"))
      .arg(Arg::option("timeout").help("Longest the build may take (default 30m)"))
      .arg(Arg::flag("detach").short_name('d').help("Start the build and print its id without following it"));
}

Command registry_command() {
  Command registry("registry", "The local OCI registry builds push to and stacks pull from (docs/guides/builds.md)");
  registry.subcommand_required();
  registry.subcommand(
      Command("setup",
              "Create the local registry (or bring it in line): an OCI container in the kyv-system project, "
              "reachable only on 127.0.0.1, with TLS from a kyv CA kept in the state directory. Then run `sudo kyv "
              "host setup`")
          .arg(Arg::option("port").default_value("5480")
                   .value_parser(args::whole<std::uint16_t>()).help("Port on 127.0.0.1"))
          .arg(Arg::flag("renew").help("Issue a new certificate"))
          .arg(Arg::option("state_dir").long_name("state-dir").env("KYV_SERVE_STATE_DIR").value_parser(path_value).help(
              "The daemon's state directory (holds the CA)")));
  registry.subcommand(Command("ls", "The org's images: apps, tags, digests").arg(Arg::flag("json")));
  registry.subcommand(Command("gc",
                              "Delete old images: keep the newest N tags per app and anything a deployed stack (or "
                              "its rollback) uses. Platform admins")
                          .arg(Arg::option("keep").default_value("10").value_parser(args::whole<std::uint64_t>()))
                          .arg(Arg::flag("dry_run")));
  return registry;
}

BuildArgs read_build(const args::Matches& m) {
  BuildArgs b;
  b.dir = need(m, "dir");
  b.app = need(m, "app");
  b.builder = m.get("builder");
  b.dockerfile = m.get("dockerfile");
  b.target = m.get("target");
  b.args = m.list("args");
  b.tag = m.get("tag");
  b.subdir = m.get("subdir");
  b.untrusted = m.flag("untrusted");
  b.timeout = m.get("timeout");
  b.detach = m.flag("detach");
  return b;
}

RegistryCmd read_registry(const args::Matches& m) {
  const std::string* sub = m.sub_name();
  if (!sub) {
    throw args::usage_error(Cli::command(), args::ErrorKind::MissingSubcommand,
                            "a subcommand is required but one was not provided");
  }
  const args::Matches& s = *m.sub_matches();
  if (*sub == "setup") {
    return Setup{*args::number<std::uint16_t>(s.get("port").value_or("5480")), s.flag("renew"),
                 s.get("state_dir")};
  }
  if (*sub == "ls") return Ls{s.flag("json")};
  if (*sub == "gc") return Gc{*args::number<std::size_t>(s.get("keep").value_or("10")), s.flag("dry_run")};
  throw args::usage_error(Cli::command(), args::ErrorKind::InvalidSubcommand,
                          fmt::format("the subcommand '{}' wasn't recognized", *sub));
}

tools::BuildRunArgs build_run_args(const BuildArgs& b, const std::optional<std::string>& org) {
  std::map<std::string, std::string> pairs;
  for (const auto& a : b.args) {
    auto eq = a.find('=');
    if (eq == std::string::npos) {
      throw Error::invalid(fmt::format("--arg {}: expected KEY=VALUE", kyv_core::text::quote(a)));
    }
    pairs[a.substr(0, eq)] = a.substr(eq + 1);
  }
  std::error_code ec;
  auto context = std::filesystem::canonical(b.dir, ec);
  if (ec) throw Error::invalid(fmt::format("{}: {}", b.dir, ec.message()));
  std::string path = context.string();
  if (!kyv_core::text::is_utf8(path)) throw Error::invalid("path contains invalid UTF-8 characters");
  return {.org = org_or_default(org),
          .app = b.app,
          .context = path,
          .subdir = b.subdir,
          .builder = b.builder,
          .dockerfile = b.dockerfile,
          .target = b.target,
          .args = std::move(pairs),
          .tag = b.tag,
          .untrusted = b.untrusted,
          .timeout = b.timeout};
}

int follow_build(const std::string& org, const std::string& id, bool quiet, const Call& call,
                 kyv_core::clock::Clock& clock) {
  std::uint64_t offset = 0;
  for (;;) {
    auto started = clock.now();
    json answer = call_via(call, tools::kBuildLogs, {.org = org, .id = id, .since = offset, .wait = kLogWait}, kCall);
    const json& lines = list_of(answer, "lines");
    for (const auto& line : lines) {
      if (quiet) continue;
      // The build's own log, as it came.
      std::string text = line.is_string() ? line.get<std::string>() : std::string();
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    if (auto next = unsigned_of(member(answer, "next"))) offset = *next;
    const json& state = member(answer, "state");
    if (state == "failed") {
      const json& error = member(answer, "error");
      note(fmt::format("kyv: build failed: {}", error.is_string() ? error.get<std::string>() : "see the log"));
      return 1;
    }
    if (state == "succeeded") {
      std::string image = s(member(answer, "image"));
      std::fflush(stderr);
      std::printf("%s\n", clean(image).c_str());
      std::fflush(stdout);
      return 0;
    }
    // A daemon that answers at once with nothing new must not be hammered.
    if (lines.empty() && clock.now() - started < std::chrono::seconds(1)) clock.sleep_for(std::chrono::seconds(1));
  }
}

int build_cmd(const Ctx& ctx, const BuildArgs& b) {
  if (!calls_local_daemon()) {
    throw Error::invalid("kyv build sends DIR's path for kyv serve to read on its own host: run it there");
  }
  tools::BuildRunArgs args = build_run_args(b, ctx.org);
  json answer = kyv::call(tools::kBuildRun, args, kCall);
  std::string id = s(member(answer, "id"));
  if (b.detach) {
    std::printf("%s\n", clean(id).c_str());
    return 0;
  }
  note(fmt::format("build {}", id));
  return follow_build(*args.org, id, ctx.quiet);
}

std::string ls_text(const json& answer, long long now) {
  auto text_of = [](const json& v) { return v.is_string() ? clean(v.get<std::string>()) : std::string(); };
  auto line = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    return fmt::format("{:<24} {:<20} {:<20} {}\n", a, b, c, d);
  };
  std::string out = line("APP", "TAG", "DIGEST", "PUSHED");
  for (const auto& repo : list_of(answer, "repositories")) {
    std::string app = text_of(member(repo, "app"));
    for (const auto& tag : list_of(repo, "tags")) {
      std::string digest = text_of(member(tag, "digest"));
      if (digest.size() > 19) digest.resize(19);
      std::string age = "-";
      const json& pushed = member(tag, "pushed_at");
      if (auto p = unsigned_of(pushed); p && *p > 0) {
        long long at = static_cast<long long>(*p);
        age = fmt::format("{}s ago", now > at ? now - at : 0);
      }
      out += line(app, text_of(member(tag, "tag")), digest, age);
    }
  }
  return out;
}

std::string gc_summary(const json& answer, bool dry_run) {
  const json& kept = member(answer, "kept");
  return fmt::format("{} {} manifest(s), kept {} tag(s)\n", dry_run ? "would delete" : "deleted",
                     list_of(answer, "deleted").size(), clean(kept.dump(-1, ' ', false, json::error_handler_t::replace)));
}

std::string trust_line(const std::filesystem::path& trust_file, const std::string& ca) {
  bool ok = false;
  std::string held = read_file(trust_file, ok);
  if (ok && held == ca) return "";
  return fmt::format("incus does not trust it yet: run `sudo kyv host setup` (installs {})\n", trust_file.string());
}

int registry_cmd(const Ctx& ctx, const RegistryCmd& cmd) {
  if (const auto* setup = std::get_if<Setup>(&cmd)) {
    std::filesystem::path state =
        setup->state_dir ? std::filesystem::path(*setup->state_dir) : kyv_core::stack::Store::default_dir();
    auto client = ctx.client("default");
    auto report = ctx.report();
    auto [address, ca] = kyv_core::registry::setup(client, state, setup->port, setup->renew,
                                                   [&report](const std::string& line) { report(line); });
    std::string out = fmt::format("local registry at https://{}\n", address);
    out += trust_line(std::filesystem::path("/etc/containers/certs.d") / address / "ca.crt", ca);
    out += "restart kyv serve to have it push there\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (const auto* ls = std::get_if<Ls>(&cmd)) {
    json answer = kyv::call(tools::kRegistryList, {.org = org_or_default(ctx.org)}, kCall);
    if (ls->json) {
      print_json(answer);
      return 0;
    }
    std::string out = ls_text(answer, kyv_core::clock::system().unix_seconds());
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  const auto& gc = std::get<Gc>(cmd);
  json answer = kyv::call(tools::kRegistryGc, {.keep = gc.keep, .dry_run = gc.dry_run}, kGcCall);
  for (const auto& line : list_of(answer, "log")) note(line.is_string() ? line.get<std::string>() : std::string());
  std::string out = gc_summary(answer, gc.dry_run);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace kyv::registry
