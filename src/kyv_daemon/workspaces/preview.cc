#include "kyv_daemon/workspaces/preview.h"

#include <fmt/format.h>

#include <array>

#include "kyv_apps/templates/generate.h"
#include "kyv_core/error.h"
#include "kyv_core/ingress/domain.h"
#include "kyv_core/text.h"

namespace kyv_daemon::daemon::workspaces::preview {

using kyv_core::error::Error;

namespace {

constexpr std::string_view kNoBase =
    "previews through kyv need their own origin: run kyv serve with --preview-domain DOMAIN (a wildcard name that "
    "reaches this listener), or reach kyv on localhost (docs/concepts/workspaces.md#previews-through-kyv)";

// One optional "+", then decimal digits only, at most 65535.
std::optional<std::uint16_t> read_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool loopback_host(std::string_view host) {
  if (kyv_core::text::to_lower_ascii(host) == "localhost") return true;
  auto ip = kyv_core::net::parse_ip(host);
  if (!ip) return false;
  if (const auto* v4 = std::get_if<kyv_core::net::Ipv4Addr>(&*ip)) return (v4->value >> 24) == 127;
  const auto& b = std::get<kyv_core::net::Ipv6Addr>(*ip).bytes;
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] != 0) return false;
  return b.back() == 1;
}

}  // namespace

PreviewBase PreviewBase::parse(std::string_view text) {
  const std::string norm = kyv_core::text::to_lower_ascii(strip_slashes(kyv_core::text::trim(text)));
  std::string_view rest = norm;
  std::string scheme = "https";
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = std::string(rest.substr(0, sep));
    if (scheme != "http" && scheme != "https") throw Error::invalid("--preview-domain: http:// or https:// only");
    rest = rest.substr(sep + 3);
  }
  std::optional<std::uint16_t> port;
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    port = read_port(rest.substr(colon + 1));
    if (!port) throw Error::invalid("--preview-domain: bad port");
    rest = rest.substr(0, colon);
  }
  std::string domain(rest);
  if (domain != "localhost" && (kyv_core::ingress::domain::check_host(domain) || domain.starts_with("*.") ||
                                domain.find('/') != std::string::npos)) {
    throw Error::invalid(fmt::format(
        "--preview-domain {:?}: a domain whose subdomains reach this listener, e.g. preview.example.com", norm));
  }
  return PreviewBase{std::move(scheme), std::move(domain), port};
}

std::string PreviewBase::url(std::string_view label) const {
  if (port) return fmt::format("{}://{}.{}:{}", scheme, label, domain, *port);
  return fmt::format("{}://{}.{}", scheme, label, domain);
}

PreviewBase base_for(const std::optional<PreviewBase>& base, const std::optional<std::string>& origin) {
  if (base) return *base;
  if (origin) {
    std::string_view text = strip_slashes(kyv_core::text::trim(*origin));
    auto sep = text.find("://");
    if (sep != std::string_view::npos) {
      std::string_view scheme = text.substr(0, sep);
      std::string_view rest = text.substr(sep + 3);
      std::string_view host = rest;
      std::optional<std::uint16_t> port;
      auto colon = rest.rfind(':');
      if (colon != std::string_view::npos && colon != 0 && rest.substr(colon + 1).find(']') == std::string_view::npos) {
        port = read_port(rest.substr(colon + 1));
        host = rest.substr(0, colon);
      }
      if (host.starts_with('[')) host.remove_prefix(1);
      if (host.ends_with(']')) host.remove_suffix(1);
      if (loopback_host(host) && (scheme == "http" || scheme == "https")) {
        return PreviewBase{std::string(scheme), "localhost", port};
      }
    }
  }
  throw Error::invalid(std::string(kNoBase));
}

std::string label(std::string_view org, std::string_view workspace, std::uint16_t port) {
  std::string plain = fmt::format("{}-{}-{}", port, workspace, org);
  if (plain.size() < 64) return plain;
  std::uint32_t h = 2166136261u;
  for (unsigned char c : fmt::format("{}/{}", org, workspace)) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{}-{:08x}", port, h);
}

void Previews::set_base(std::optional<PreviewBase> base) {
  std::lock_guard lock(base_mu_);
  if (base_set_) return;
  base_set_ = true;
  base_ = std::move(base);
}

std::optional<PreviewBase> Previews::base() const {
  std::lock_guard lock(base_mu_);
  return base_;
}

std::optional<Target> Previews::target(const std::string& label) const {
  std::lock_guard lock(targets_mu_);
  auto it = targets_.find(label);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

void Previews::set_targets(Targets targets) {
  std::lock_guard lock(targets_mu_);
  targets_.swap(targets);
}

std::string Previews::mint(const std::string& label, Holder holder, std::uint64_t now) {
  std::string token = random_token();
  std::lock_guard lock(links_mu_);
  std::erase_if(links_, [now](const auto& kv) { return kv.second.expires <= now; });
  links_[token] = Grant{label, std::move(holder), now + kLinkSecs, now};
  return token;
}

std::optional<Grant> Previews::take_link(const std::string& token) {
  std::lock_guard lock(links_mu_);
  auto node = links_.extract(token);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::string Previews::open_session(const Grant& link, std::uint64_t now) {
  std::string cookie = random_token();
  std::lock_guard lock(sessions_mu_);
  std::erase_if(sessions_, [now](const auto& kv) { return kv.second.expires <= now; });
  sessions_[cookie] = Grant{link.label, link.holder, now + kSessionSecs, link.confirmed};
  return cookie;
}

std::optional<Previews::Found> Previews::session(const std::string& cookie, const std::string& label,
                                                 std::uint64_t now) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(cookie);
  if (it == sessions_.end() || it->second.label != label || now >= it->second.expires) return std::nullopt;
  return Found{it->second.holder, now >= it->second.confirmed + kConfirmSecs};
}

void Previews::confirmed(const std::string& cookie, std::uint64_t now) {
  std::lock_guard lock(sessions_mu_);
  if (auto it = sessions_.find(cookie); it != sessions_.end()) it->second.confirmed = now;
}

void Previews::end_session(const std::string& cookie) {
  std::lock_guard lock(sessions_mu_);
  sessions_.erase(cookie);
}

std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  kyv_apps::templates::generate::os_random(bytes.data(), bytes.size());
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace kyv_daemon::daemon::workspaces::preview
