#include "kyv_core/stack/names.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/supervise.h"
#include "kyv_core/text.h"

namespace kyv_core::stack {

using error::Error;

Fnv& Fnv::item(std::string_view bytes) {
  for (unsigned char c : bytes) {
    h_ ^= c;
    h_ *= 0x100000001b3ULL;
  }
  h_ ^= 0xffu;
  h_ *= 0x100000001b3ULL;
  return *this;
}

std::string service_hash(std::string_view service) {
  return fmt::format("{:06x}", Fnv().item(service).value() & 0xffffffULL);
}

std::string instance_name(std::string_view stack, std::string_view service, std::uint32_t slot, std::string_view id) {
  std::string clean = compose::sanitize_name(service);
  std::string full = fmt::format("{}-{}-{}-{}", stack, clean, slot, id);
  if (full.size() < 64) {
    plan::validate_instance_name(full);
    return full;
  }
  std::string suffix = fmt::format("-{}-{}-{}", service_hash(service), slot, id);
  std::size_t used = stack.size() + 1 + suffix.size();
  if (used > 62) {
    throw Error::invalid(
        fmt::format("instance names of service {} in stack {} (slot {}) cannot fit incus' {} characters even with the "
                    "service name shortened; shorten the stack name ({} characters) or use fewer replicas",
                    text::quote(service), text::quote(stack), slot, 63, stack.size()));
  }
  std::string cut = clean.substr(0, 63 - used);
  while (!cut.empty() && cut.back() == '-') cut.pop_back();
  std::string name = fmt::format("{}-{}{}", stack, cut, suffix);
  plan::validate_instance_name(name);
  return name;
}

bool instance_name_fits(std::string_view stack, std::string_view service, std::uint32_t slot) {
  std::string name = fmt::format("{}-{}-{}-0000", stack, compose::sanitize_name(service), slot);
  if (name.size() >= 64) return false;
  try {
    plan::validate_instance_name(name);
    return true;
  } catch (const Error&) {
    return false;
  }
}

namespace {

bool stack_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 30) return false;
  if (name.front() < 'a' || name.front() > 'z' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> pick_stack_name(const std::vector<std::string>& candidates, std::string_view service,
                                           std::uint32_t slot) {
  for (const auto& c : candidates) {
    if (stack_name_ok(c) && instance_name_fits(c, service, slot)) return c;
  }
  for (const auto& c : candidates) {
    if (!stack_name_ok(c)) continue;
    try {
      instance_name(c, service, slot, "0000");
      return c;
    } catch (const Error&) {
      // does not fit even cut: the next candidate
    }
  }
  return std::nullopt;
}

void validate_stack_name(std::string_view name) {
  if (!stack_name_ok(name)) {
    throw Error::invalid(
        fmt::format("stack name {}: up to 30 characters of [a-z0-9-], starting with a letter", text::quote(name)));
  }
}

std::pair<org::OrgId, std::string> split_qualified(std::string_view name) {
  auto slash = name.find('/');
  if (slash == std::string_view::npos) return {org::OrgId::default_org(), std::string(name)};
  return {org::OrgId::parse(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

std::string qualified(const org::OrgId& org, std::string_view name) {
  if (org == org::OrgId::default_org()) return std::string(name);
  return fmt::format("{}/{}", org.str(), name);
}

void check_service_names(const spec::ComposeFile& file) {
  std::map<std::string, std::string> seen;  // sanitised -> first service
  for (const auto& [service, _] : file.services) {
    std::string clean = compose::sanitize_name(service);
    auto [it, fresh] = seen.emplace(clean, service);
    if (!fresh) {
      throw Error::invalid(
          fmt::format("services {} and {} would share the instance and DNS name {}; rename one of them",
                      text::quote(it->second), text::quote(service), clean));
    }
  }
}

std::string new_id() {
  unsigned char bytes[2] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw Error::invalid(fmt::format("no random bytes for an id: {}", error::IoError::from_errno(errno).text));
    }
    got += static_cast<std::size_t>(n);
  }
  return fmt::format("{:02x}{:02x}", bytes[0], bytes[1]);
}

std::uint64_t now_secs() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

nlohmann::json local_deploy_args(const compose::Project& project, std::string_view name, bool wait,
                                 const std::optional<std::string>& timeout) {
  auto values = supervise::resolve_secret_values(project.compose, project.dir,
                                                 [&](std::string_view v) { return project.lookup(v); });
  nlohmann::json secrets = nlohmann::json::object();
  for (const auto& [key, value] : values) {
    if (!text::is_utf8(value)) throw Error::invalid(fmt::format("secret {} is not UTF-8 text", text::quote(key)));
    secrets[key] = value;
  }
  nlohmann::json args = nlohmann::json::object();
  args["name"] = std::string(name);
  args["file"] = record::to_json_value(project.compose);
  args["base_dir"] = text::lossy_utf8(project.dir.string());
  args["secrets"] = std::move(secrets);
  args["wait"] = wait;
  if (timeout) args["timeout"] = *timeout;
  return args;
}

}  // namespace kyv_core::stack
