#include "kyv_egress/start.h"

#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/egress/ca.h"
#include "kyv_core/org.h"
#include "kyv_core/text.h"

namespace kyv_egress {

namespace text = kyv_core::text;
using kyv_core::error::Error;

std::string Store::org_of(std::string_view project) {
  if (project.starts_with("kyv-") && kyv_core::org::OrgId::valid(project.substr(4))) {
    return std::string(project.substr(4));
  }
  return "default";
}

std::expected<std::string, std::string> Store::get(const std::string& project, const std::string& name) {
  try {
    return secrets_->get(org_of(project), name).value;
  } catch (const Error& e) {
    return std::unexpected(e.message());
  }
}

namespace {

std::optional<net::SocketAddr> socket_addr(std::string_view s) {
  if (auto ip = net::parse_ip(s)) return net::SocketAddr{*ip, 0};
  std::string_view host;
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  auto ip = net::parse_ip(host);
  if (!ip || port.empty() || port.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  if (ip->index() == 0 && s.front() == '[') return std::nullopt;
  return net::SocketAddr{*ip, static_cast<std::uint16_t>(v)};
}

}  // namespace

upstream::Settings settings_from(const StartOptions& options) {
  upstream::Settings settings;
  for (const auto& value : options.egress_pins) {
    auto eq = value.find('=');
    if (eq == std::string::npos) {
      throw Error::invalid(fmt::format("--egress-pin {}: expected NAME=IP[:PORT]", text::quote(value)));
    }
    std::string_view right = std::string_view(value).substr(eq + 1);
    auto addr = socket_addr(right);
    if (!addr) {
      throw Error::invalid(
          fmt::format("--egress-pin {}: {} is not an address", text::quote(value), text::quote(right)));
    }
    settings.pin(text::trim(std::string_view(value).substr(0, eq)), *addr);
  }
  for (const auto& file : options.egress_ca) {
    auto n = settings.trust_file(file);
    if (!n) throw Error::invalid(fmt::format("--egress-ca {}: {}", file, n.error().text));
    if (*n == 0) throw Error::invalid(fmt::format("--egress-ca {}: no certificates in it", file));
  }
  return settings;
}

LogFn stderr_log() {
  return [](const std::string& line) {
    std::string out = fmt::format("kyv serve: {}\n", line);
    std::fwrite(out.data(), 1, out.size(), stderr);
  };
}

std::pair<std::shared_ptr<Manager>, std::shared_ptr<std::atomic<bool>>> prepare(
    const StartOptions& options, const kyv_core::client::Client& client,
    std::shared_ptr<const kyv_core::secrets::Secrets> secrets) {
  if (options.state_dir) kyv_core::egress::ca::set_state_dir(*options.state_dir);
  auto env = std::make_shared<Env>();
  env->settings = std::make_shared<const upstream::Settings>(settings_from(options));
  env->secrets = std::make_shared<Store>(std::move(secrets));
  env->log = stderr_log();
  return {std::make_shared<Manager>(client, env), std::make_shared<std::atomic<bool>>(false)};
}

}  // namespace kyv_egress
