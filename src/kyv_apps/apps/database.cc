// The secrets of a managed database: its passwords, made once, and the
// connection URLs written from the current password.
#include <cstdio>

#include <fmt/format.h>

#include "kyv_apps/app/database.h"
#include "kyv_apps/app/git.h"
#include "kyv_apps/apps.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_apps::apps {

using kyv_core::error::Error;
namespace db = app::database;

namespace {

kyv_core::secrets::Secrets& store(const Inner& inner) {
  if (!inner.secrets) throw Error::invalid("no secrets store");
  return *inner.secrets;
}

}  // namespace

void Apps::database_credentials(const OrgId& org, const app::AppSpec& spec, const db::DatabaseSource& src) const {
  auto& s = store(*inner_);
  std::vector<std::string> names{db::password_secret(spec.name)};
  if (src.engine.has_root_password()) names.push_back(db::root_password_secret(spec.name));
  for (const auto& name : names) {
    try {
      s.holder(org.str(), name);
      continue;
    } catch (const Error& e) {
      if (!e.is_not_found()) throw;
    }
    s.set(org.str(), name, app::git::random_hex(16));
  }
  write_urls(org, spec, src);
}

std::vector<std::string> Apps::write_urls(const OrgId& org, const app::AppSpec& spec,
                                          const db::DatabaseSource& src) const {
  auto& s = store(*inner_);
  std::string raw = s.get(org.str(), db::password_secret(spec.name)).value;
  if (!kyv_core::text::is_utf8(raw)) throw Error::invalid("the password is not text");
  std::string password(kyv_core::flex::trim_white(raw));
  db::DatabaseSource normal = src;
  normal.normalize(spec.name);
  std::string url = db::internal_url(spec, normal, password, org);
  std::vector<std::pair<std::string, std::string>> entries{{db::url_secret(spec.name), url}};
  for (const auto& [name, query] : src.urls) entries.emplace_back(name, db::with_query(url, query));
  std::vector<std::string> changed;
  for (const auto& [name, value] : entries) {
    std::optional<std::uint64_t> before;
    try {
      before = s.version(org.str(), name);
    } catch (const Error&) {
    }
    auto meta = s.put(org.str(), name, value);
    if (!before || *before != meta.version) changed.push_back(name);
  }
  return changed;
}

std::vector<std::string> Apps::database_password_changed(const OrgId& org, std::string_view name) const {
  constexpr std::string_view pre = "db.", post = ".password";
  if (name.size() < 12 || !name.starts_with(pre) || !name.ends_with(post)) return {};
  std::string_view a = name.substr(pre.size(), name.size() - pre.size() - post.size());
  app::App rec;
  try {
    rec = get(org, a);
  } catch (const Error& e) {
    if (e.is_not_found()) return {};
    throw;
  }
  const auto* src = rec.spec.source.database();
  if (!src) return {};
  return write_urls(org, rec.spec, *src);
}

std::function<void(const OrgId&, const std::string&)> Apps::secrets_changed_hook() const {
  std::weak_ptr<Inner> weak = inner_;
  return [weak](const OrgId& org, const std::string& name) {
    auto inner = weak.lock();
    if (!inner) return;
    Apps apps(inner);
    // A removed password changes nothing.
    if (!name.starts_with("db.") || !inner->secrets || !inner->secrets->find(org.str(), name)) return;
    try {
      for (const auto& url : apps.database_password_changed(org, name)) {
        inner->controller.secret_changed(org, url);
        SecretHook hook;
        {
          std::lock_guard lock(inner->secret_hook_mu);
          hook = inner->secret_hook;
        }
        if (hook) hook(org, url);
      }
    } catch (const Error& e) {
      std::string_view app = std::string_view(name).substr(3);
      if (auto dot = app.find('.'); dot != std::string_view::npos) app = app.substr(0, dot);
      std::fprintf(stderr, "kyv serve: WARNING: app %.*s: %s\n", static_cast<int>(app.size()), app.data(),
                   e.message().c_str());
    }
  };
}

}  // namespace kyv_apps::apps
