#include "kyv/update.h"

#include <cstdlib>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv::update {

namespace su = kyv_core::self_update;
using args::Arg;
using kyv_core::error::Error;

args::Command command() {
  return args::Command("update",
                       "Replace this kyv with the latest release (or VERSION), checked against the release's "
                       "SHA256SUMS")
      .arg(Arg::positional("release").value_name("VERSION").help(
          "The release to install (e.g. 1.0.1); default the latest. May downgrade"))
      .arg(Arg::flag("check").help("Only report whether a newer release exists; exit 2 if one does"))
      .arg(Arg::flag("force").help(
          "Replace the binary even if a package manager installed it, or if it is already that version"));
}

UpdateArgs read(const args::Matches& m) { return UpdateArgs{m.get("release"), m.flag("check"), m.flag("force")}; }

namespace {

std::string mise_message() {
  return fmt::format(
      "mise installs of kyv are deprecated, since mise does not check the release signature: install with `{}`, "
      "then remove the mise one with `mise unuse -g github:vexmoor/kyv`",
      su::install_script_command());
}

std::optional<std::string> env_of(const Env& env, const std::string& name) {
  if (env.getenv) return env.getenv(name);
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> user_unit(const Env& env) {
  if (auto xdg = env_of(env, "XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    return std::filesystem::path(*xdg) / "systemd/user/kyv.service";
  }
  if (auto home = env_of(env, "HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config" / "systemd/user/kyv.service";
  }
  return std::nullopt;
}

}  // namespace

int update(const Global& g, const UpdateArgs& a, const Env& env) {
  auto note = [&](const std::string& text) {
    if (!g.quiet) std::fprintf(env.err, "kyv update: %s\n", text.c_str());
  };
  const std::string current = su::kVersion;
  const std::filesystem::path exe = env.current_exe();
  const auto manager = su::detect(exe);

  std::string target;
  if (a.release) {
    std::string_view t = kyv_core::text::trim(*a.release);
    while (t.starts_with('v')) t.remove_prefix(1);
    target = std::string(t);
  } else {
    target = su::latest_version(env.site);
  }

  if (a.check) {
    auto have = su::parse(current);
    auto want = su::parse(target);
    bool newer = have && want && *want > *have;
    std::fprintf(env.out, "kyv %s installed, %s %s\n", current.c_str(), target.c_str(),
                 a.release ? "requested" : "latest");
    if (!newer) return 0;
    if (!manager) {
      std::fprintf(env.out, "update with `kyv update`\n");
    } else if (*manager == su::Manager::Mise) {
      std::fprintf(env.out, "%s\n", mise_message().c_str());
    } else {
      std::fprintf(env.out, "update with `%s`\n", su::manager_update_command(*manager).c_str());
    }
    return 2;
  }

  if (!a.force) {
    if (target == current) {
      note(fmt::format("kyv {} is already installed", current));
      return 0;
    }
    if (!a.release) {
      auto have = su::parse(current);
      auto latest = su::parse(target);
      if (have && latest && *have > *latest) {
        note(fmt::format("this kyv ({}) is newer than the latest release ({}); nothing to do", current, target));
        return 0;
      }
    }
    if (manager) {
      const std::string name = su::manager_name(*manager);
      if (*manager == su::Manager::Mise) {
        throw Error::invalid(fmt::format("{} was installed by {}; {}", exe.string(), name, mise_message()));
      }
      throw Error::invalid(fmt::format("{} was installed by {}; update it with `{}` (or pass --force to replace the "
                                       "file anyway)",
                                       exe.string(), name, su::manager_update_command(*manager)));
    }
  }

  note(fmt::format("downloading kyv {} ({})", target, su::kTargetTriple));
  su::install(env.site, target, su::kTargetTriple, exe);
  std::fprintf(env.out, "kyv %s -> %s (%s)\n", current.c_str(), target.c_str(), exe.c_str());
  std::fflush(env.out);
  if (auto unit = user_unit(env)) {
    std::error_code ec;
    if (std::filesystem::exists(*unit, ec)) {
      note("kyv serve runs from a user unit: `systemctl --user restart kyv` to run the new binary");
    }
  }
  return 0;
}

}  // namespace kyv::update
