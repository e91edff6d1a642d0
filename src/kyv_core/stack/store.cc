#include "kyv_core/stack/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/os.h"
#include "kyv_core/process.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/files.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_core::stack {

namespace fs = std::filesystem;
using error::Error;
using process::env;

std::filesystem::path Store::default_dir() {
  if (auto state = env("XDG_STATE_HOME")) return std::filesystem::path(*state) / "kyv";
  if (auto home = env("HOME")) {
    return std::filesystem::path(*home) / ".local/state" / "kyv";
  }
  return "/var/lib/kyv";
}

namespace {

[[noreturn]] void io_fail(const std::error_code& ec) { throw Error::io(error::IoError::from_errno(ec.value())); }

void create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) io_fail(ec);
}

}  // namespace

Store Store::open(const fs::path& root) {
  Store s(root);
  create_dirs(root / "stacks");
  files::chmod(root, 0700);
  files::chmod(root / "stacks", 0700);
  return s;
}

fs::path Store::stacks_dir(const org::OrgId& org) const {
  if (org == org::OrgId::default_org()) return root_ / "stacks";
  return root_ / "orgs" / org.str() / "stacks";
}

fs::path Store::path(const org::OrgId& org, std::string_view name) const {
  validate_stack_name(name);
  return stacks_dir(org) / fmt::format("{}.json", name);
}

void Store::save(const StackDef& def) const {
  fs::path target = path(def.org, def.name);
  fs::path dir = stacks_dir(def.org);
  create_dirs(dir);
  files::chmod(dir, 0700);
  std::string text = def.to_json_pretty();
  fs::path tmp = target;
  tmp.replace_extension("json.tmp");
  files::replace(target, tmp, text);
}

std::vector<fs::path> Store::files() const {
  std::vector<fs::path> dirs{root_ / "stacks"};
  {
    std::error_code ec;
    fs::directory_iterator it(root_ / "orgs", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) dirs.push_back(it->path() / "stacks");
  }
  std::vector<fs::path> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".json") out.push_back(it->path());
    }
    if (ec) io_fail(ec);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Store::remove(const org::OrgId& org, std::string_view name) const {
  fs::path p = path(org, name);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw Error::io(error::IoError::from_errno(errno));
}

std::vector<StackDef> Store::load_all() const {
  return load_all([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
}

std::vector<StackDef> Store::load_all(const std::function<void(const std::string&)>& note) const {
  std::vector<StackDef> out;
  for (const auto& p : files()) {
    std::string shown = text::lossy_utf8(p.string());
    try {
      std::string bytes = os::read_file(p, O_NOFOLLOW);  // never through a link
      if (!text::is_utf8(bytes)) throw Error::invalid("stream did not contain valid UTF-8");
      StackDef def = StackDef::from_json_text(bytes);
      fs::path want = path(def.org, def.name);
      if (want != p) {
        throw Error::invalid(fmt::format("stack {} of org {} belongs in {}", text::quote(def.name), def.org.str(),
                                         text::lossy_utf8(want.string())));
      }
      out.push_back(std::move(def));
    } catch (const Error& e) {
      note(fmt::format("kyv serve: skipping {}: {}", shown, e.message()));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const StackDef& a, const StackDef& b) { return a.qualified() < b.qualified(); });
  return out;
}

}  // namespace kyv_core::stack
