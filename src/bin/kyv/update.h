// `kyv update`: replaces the running executable with a verified release.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kyv/args.h"
#include "kyv/cli.h"
#include "kyv_core/self_update.h"

namespace kyv::update {

struct UpdateArgs {
  std::optional<std::string> release;
  bool check = false;
  bool force = false;
};

// The `update` command with its arguments.
args::Command command();
UpdateArgs read(const args::Matches& m);

// Where the command looks and writes; tests replace them.
struct Env {
  kyv_core::self_update::ReleaseSite site = kyv_core::self_update::built_in_site();
  std::function<std::filesystem::path()> current_exe = kyv_core::self_update::current_exe;
  std::function<std::optional<std::string>(const std::string&)> getenv;  // empty: the process's
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Runs the command; returns 0, or 2 when --check finds a newer release.
int update(const Global& g, const UpdateArgs& a, const Env& env = {});

}  // namespace kyv::update
