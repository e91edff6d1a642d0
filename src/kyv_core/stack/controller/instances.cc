#include "kyv_core/stack/controller/instances.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/secrets.h"

namespace kyv_core::stack::controller::instances {

namespace {

std::uint32_t read_slot(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> config(const sandbox::SandboxInfo& info, const char* key) {
  auto it = info.config.find(key);
  if (it == info.config.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::vector<Inst> list_instances(const kyv_core::client::Client& client, std::string_view stack,
                                 const std::optional<std::string>& service) {
  std::string filter = fmt::format("config.user.{} eq {}", "kyv.stack", stack);
  if (service) filter += fmt::format(" and config.user.{} eq {}", "kyv.service", *service);
  auto answer = client.get("/1.0/instances?recursion=1&filter=" + kyv_core::client::encode_query(filter));
  std::vector<Inst> out;
  if (!answer.is_array()) return out;
  for (const auto& item : answer) {
    auto info = sandbox::SandboxInfo::from_api(item);
    if (config(info, "user.kyv.stack") != std::string(stack)) continue;
    std::string svc = config(info, "user.kyv.service").value_or("");
    if (service && svc != *service) continue;
    Inst i;
    i.name = info.name;
    i.slot = read_slot(config(info, "user.kyv.slot").value_or(""));
    i.rev = config(info, "user.kyv.rev").value_or("");
    i.status = info.status;
    i.versions = secrets::parse_versions_label(config(info, "user.kyv.secrets"));
    out.push_back(std::move(i));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Inst& a, const Inst& b) { return a.slot != b.slot ? a.slot < b.slot : a.name < b.name; });
  return out;
}

}  // namespace kyv_core::stack::controller::instances
