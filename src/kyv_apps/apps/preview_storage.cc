// Where a preview's records, logs and checkout live, and the events a
// preview reports under its own stack.
#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_apps/apps/files.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/names.h"

namespace kyv_apps::apps {

namespace {

using kyv_core::error::Error;
namespace record = kyv_core::record;

// Preview directories are named by plain decimal digits.
std::optional<std::uint64_t> preview_number(std::string_view name) {
  if (name.empty() || name.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t next = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (next / 10 != n) return std::nullopt;
    n = next;
  }
  return n;
}

}  // namespace

fs::path Apps::previews_dir(const OrgId& org, std::string_view a) const {
  return app_dir(inner_->root, org, a) / "previews";
}

fs::path Apps::preview_dir(const OrgId& org, std::string_view a, std::uint64_t number) const {
  return previews_dir(org, a) / std::to_string(number);
}

fs::path Apps::preview_source_dir(const OrgId& org, std::string_view a, std::uint64_t number) const {
  return source_dir(org, a) / "previews" / std::to_string(number);
}

app::preview::Preview Apps::preview_get(const OrgId& org, std::string_view a, std::uint64_t number) const {
  app::validate_app_name(a);
  auto text = files::read(preview_dir(org, a, number) / "preview.json");
  if (!text) throw Error::not_found(fmt::format("preview of pull request {} of app {}", number, a));
  return record::from_json<app::preview::Preview>(*text);
}

void Apps::preview_save(const OrgId& org, const app::preview::Preview& p) const {
  app::write_atomic(preview_dir(org, p.app, p.number) / "preview.json", record::to_json_pretty(p) + "\n");
}

std::vector<app::preview::Preview> Apps::preview_list(const OrgId& org, std::string_view a) const {
  app::validate_app_name(a);
  std::vector<app::preview::Preview> out;
  std::error_code ec;
  fs::directory_iterator it(previews_dir(org, a), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto n = preview_number(it->path().filename().string());
    if (!n) continue;
    try {
      out.push_back(preview_get(org, a, *n));
    } catch (const Error& e) {
      if (e.is_not_found()) continue;  // a removal emptying it, or not made yet
      std::fprintf(stderr, "kyv serve: app %.*s: preview %llu: %s\n", static_cast<int>(a.size()), a.data(),
                   static_cast<unsigned long long>(*n), e.message().c_str());
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.number < y.number; });
  return out;
}

fs::path Apps::pdep_path(const OrgId& org, std::string_view a, std::uint64_t number, std::uint64_t id) const {
  return preview_dir(org, a, number) / "deployments" / fmt::format("{}.json", id);
}

fs::path Apps::plog_path(const OrgId& org, std::string_view a, std::uint64_t number, std::uint64_t id) const {
  return preview_dir(org, a, number) / "deployments" / fmt::format("{}.log", id);
}

Deployment Apps::preview_deployment(const OrgId& org, std::string_view a, std::uint64_t number,
                                    std::uint64_t id) const {
  app::validate_app_name(a);
  auto text = files::read(pdep_path(org, a, number, id));
  if (!text) {
    throw Error::not_found(
        fmt::format("deployment {} of the preview of pull request {} of app {}", id, number, a));
  }
  return Deployment::from_text(*text);
}

std::vector<Deployment> Apps::preview_deployments(const OrgId& org, std::string_view a, std::uint64_t number) const {
  std::vector<std::uint64_t> ids;
  std::error_code ec;
  fs::directory_iterator it(preview_dir(org, a, number) / "deployments", ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto id = record_id(it->path().filename().string())) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end(), std::greater<>());
  std::vector<Deployment> out;
  for (auto id : ids) {
    try {
      out.push_back(preview_deployment(org, a, number, id));
    } catch (const std::exception&) {
    }
  }
  return out;
}

void Apps::pdep_save(const OrgId& org, std::uint64_t number, const Deployment& d) const {
  app::write_atomic(pdep_path(org, d.app, number, d.id), d.to_text());
}

void Apps::pstatus(const OrgId& org, std::uint64_t number, Deployment& d, Status to) const {
  const bool ok = (d.status == Status::Building && to == Status::Deploying) ||
                  (d.status == Status::Deploying && to == Status::Done);
  if (!ok) {
    throw Error::invalid(fmt::format("deployment {}: cannot go from {} to {}", d.id, status_name(d.status),
                                     status_name(to)));
  }
  Deployment next = d;
  next.advance(to);
  pdep_save(org, number, next);
  d = std::move(next);
}

void Apps::supersede(const OrgId& org, std::string_view a, std::uint64_t number, std::uint64_t id,
                     std::optional<std::uint64_t> by) const {
  try {
    Deployment d = preview_deployment(org, a, number, id);
    if (d.status != Status::Queued) return;
    d.advance(Status::Superseded);
    d.error = by ? fmt::format("superseded by deployment {}", *by) : std::string("the preview is being removed");
    pdep_save(org, number, d);
  } catch (const std::exception&) {
  }
}

void Apps::pevent(const OrgId& org, const app::preview::Preview& p, std::string_view level,
                  std::string_view text) const {
  inner_->controller.emit_kind(std::nullopt, std::string(level), kyv_core::stack::qualified(org, p.stack), p.app,
                               std::nullopt, fmt::format("app {} preview #{}: {}", p.app, p.number, text));
}

void Apps::pkind(const OrgId& org, const app::preview::Preview& p, std::string_view kind, std::string_view level,
                 std::string_view text) const {
  const std::string stack = kyv_core::stack::qualified(org, p.stack);
  const std::string message = fmt::format("app {} preview #{}: {}", p.app, p.number, text);
  std::fprintf(stderr, "kyv serve: %s: %s\n", stack.c_str(), message.c_str());
  inner_->controller.emit_kind(std::string(kind), std::string(level), stack, p.app, std::nullopt, message);
}

}  // namespace kyv_apps::apps
