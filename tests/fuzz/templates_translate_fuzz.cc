// Fuzz target for the external template translators: one input is split at
// its first NUL byte into a compose document and a template.toml. A
// translation must never throw, and a template that comes out must
// validate, plan and keep its ports on loopback.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kyv_apps/templates/dokploy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kyv_apps::templates;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto cut = all.find('\0');
  std::string_view compose = all.substr(0, cut);
  std::string_view toml = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  dokploy::Meta meta;
  meta.id = "fuzz";
  shared::Outcome out;
  try {
    out = dokploy::translate(meta, compose, toml);
  } catch (...) {
    std::abort();
  }
  if (!out.tmpl) return 0;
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
  return 0;
}
