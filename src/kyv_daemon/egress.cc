#include "kyv_daemon/egress.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kyv_core/org.h"
#include "kyv_core/text.h"

namespace kyv_daemon::daemon::egress {

using kyv_core::error::Error;
using kyv_core::text::quote;

namespace {

bool is_ip(std::string_view s, int family) {
  std::string z(s);
  unsigned char buf[16];
  return ::inet_pton(family, z.c_str(), buf) == 1;
}

std::optional<std::uint16_t> port_of(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// "IP:PORT" ("[v6]:PORT"), else a bare IP.
std::optional<std::pair<std::string, std::optional<std::uint16_t>>> address_of(std::string_view s) {
  if (s.starts_with('[')) {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto host = s.substr(1, close - 1);
    auto port = port_of(s.substr(close + 2));
    if (!port || !is_ip(host, AF_INET6)) return std::nullopt;
    return std::pair{std::string(host), port};
  }
  if (auto colon = s.rfind(':'); colon != std::string_view::npos && is_ip(s.substr(0, colon), AF_INET)) {
    if (auto port = port_of(s.substr(colon + 1))) return std::pair{std::string(s.substr(0, colon)), port};
    return std::nullopt;
  }
  if (is_ip(s, AF_INET) || is_ip(s, AF_INET6)) return std::pair{std::string(s), std::optional<std::uint16_t>{}};
  return std::nullopt;
}

bool missing(const Error& e) { return e.is_not_found() || e.code() == "not_found"; }

}  // namespace

Pin parse_pin(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) {
    throw Error::invalid(fmt::format("--egress-pin {}: expected NAME=IP[:PORT]", quote(entry)));
  }
  std::string_view addr = entry.substr(eq + 1);
  auto parsed = address_of(addr);
  if (!parsed) throw Error::invalid(fmt::format("--egress-pin {}: {} is not an address", quote(entry), quote(addr)));
  std::string name(kyv_core::text::trim(entry.substr(0, eq)));
  for (auto& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Pin{std::move(name), parsed->first, parsed->second};
}

std::vector<std::string> read_trust_file(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) throw Error::invalid(fmt::format("--egress-ca {}: {}", path, std::strerror(errno)));
  std::vector<std::string> out;
  for (;;) {
    X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!raw) break;
    std::unique_ptr<X509, decltype(&X509_free)> cert(raw, X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(mem.get(), cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(mem.get(), &data);
    out.emplace_back(data, static_cast<std::size_t>(n));
  }
  ERR_clear_error();
  if (out.empty()) throw Error::invalid(fmt::format("--egress-ca {}: no certificates in it", path));
  return out;
}

Upstream upstream(const ServeConfig& config) {
  Upstream u;
  for (const auto& p : config.egress_pins) u.pins.push_back(parse_pin(p));
  for (const auto& f : config.egress_ca) {
    for (auto& c : read_trust_file(f)) u.certificates.push_back(std::move(c));
  }
  return u;
}

std::string Store::org_of(std::string_view project) {
  if (project.starts_with("kyv-") && kyv_core::org::OrgId::valid(project.substr(4))) {
    return std::string(project.substr(4));
  }
  return "default";
}

std::expected<std::string, std::string> Store::get(std::string_view project, std::string_view name) const {
  try {
    return secrets_->get(org_of(project), name).value;
  } catch (const Error& e) {
    return std::unexpected(e.message());
  }
}

void check_secrets(const kyv_core::secrets::Secrets& secrets, const kyv_core::org::OrgId& org,
                   const kyv_core::spec::SandboxSpec& spec) {
  if (!spec.egress) return;
  for (const auto& b : spec.egress->secrets) {
    const std::string& name = b.secret ? *b.secret : b.env;
    try {
      secrets.holder(org.str(), name);
    } catch (const Error& e) {
      if (!missing(e)) throw;
      throw Error::invalid(fmt::format("egress secret {}: org {} has no secret named {}", b.env, org.str(), name));
    }
  }
}

}  // namespace kyv_daemon::daemon::egress
