#include "kyv_apps/app.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_apps/app/preview.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_apps::app {

using kyv_core::error::Error;
namespace text = kyv_core::text;

namespace {

bool lower_name(std::string_view name, std::size_t max) {
  if (name.empty() || name.size() > max) return false;
  if (name.front() < 'a' || name.front() > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

std::string stack_name(std::string_view project, std::string_view environment) {
  std::string name = fmt::format("{}-{}", project, environment);
  if (name.size() > 30) {
    throw Error::invalid(fmt::format("{} + {}: the stack name {} is over 30 characters; shorten one",
                                     text::quote(project), text::quote(environment), name));
  }
  kyv_core::stack::validate_stack_name(name);
  return name;
}

void validate_part(std::string_view kind, std::string_view name) {
  if (!lower_name(name, 24)) {
    throw Error::invalid(fmt::format("{} name {}: up to 24 characters of [a-z0-9-], starting with a letter", kind,
                                     text::quote(name)));
  }
  if (kind == "environment" && preview::is_pr_suffix(name)) {
    throw Error::invalid(fmt::format("environment name {}: names ending in pr-<number> are kept for previews",
                                     text::quote(name)));
  }
}

void validate_app_name(std::string_view name) {
  if (!lower_name(name, 30)) {
    throw Error::invalid(
        fmt::format("app name {}: up to 30 characters of [a-z0-9-], starting with a letter", text::quote(name)));
  }
}

}  // namespace kyv_apps::app
