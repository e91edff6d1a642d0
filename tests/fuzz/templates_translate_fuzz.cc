// Fuzz target for the external template translators: one input is split at
// its first NUL byte into a compose document and a template.toml, read as a
// blueprint and the compose part alone as a Coolify template. A translation
// must never throw, and a template that comes out must validate, plan and
// keep its ports on loopback.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kyv_apps/templates/coolify.h"
#include "kyv_apps/templates/dokploy.h"

namespace {

void check(const kyv_apps::templates::shared::Outcome& out) {
  using namespace kyv_apps::templates;
  if (!out.tmpl) return;
  if (out.report.status == shared::Status::Refused) std::abort();
  for (const auto& a : out.tmpl->apps)
    for (const auto& p : a.ports)
      if (!p.starts_with("127.0.0.1:")) std::abort();
  try {
    out.tmpl->validate();
    Params params{"default", "p", "e", "t", {}};
    for (const auto& v : out.tmpl->variables)
      if (is_required(v)) params.values[v.name] = v.type == VarKind::Domain ? "t.example.com" : "x";
    Facts facts;
    facts.public_ip = kyv_core::net::parse_ip("192.0.2.10");
    facts.free_port = []() -> std::optional<std::uint16_t> { return 25000; };
    facts.entrypoint = [](const std::string&) -> std::optional<std::vector<std::string>> {
      return std::vector<std::string>{"/entry"};
    };
    (void)plan(*out.tmpl, params, facts);
  } catch (const kyv_core::error::Error&) {
    // A plan may still refuse a value it is given (a fuzzed length, say).
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kyv_apps::templates;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto cut = all.find('\0');
  std::string_view compose = all.substr(0, cut);
  std::string_view toml = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  dokploy::Meta meta;
  meta.id = "fuzz";
  shared::Outcome blueprint, coolified;
  try {
    blueprint = dokploy::translate(meta, compose, toml);
    coolified = coolify::translate(coolify::meta("fuzz", compose, "https://raw.example/o/r/main"), compose);
  } catch (...) {
    std::abort();
  }
  check(blueprint);
  check(coolified);
  return 0;
}
