#include "kyv_core/ingress/domain.h"

#include <arpa/inet.h>

#include <set>
#include <utility>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::ingress::domain {

namespace {

bool is_ip(const std::string& t) {
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool label_ok(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// White space as Unicode has it, for the bytes of UTF-8 text.
bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return true;
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return true;
    if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
      return true;
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return true;
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return true;
  }
  return false;
}

std::optional<std::string> check_redirect(const std::string& target) {
  std::string_view rest;
  if (target.rfind("https://", 0) == 0) {
    rest = std::string_view(target).substr(8);
  } else if (target.rfind("http://", 0) == 0) {
    rest = std::string_view(target).substr(7);
  } else {
    return fmt::format("redirect {} must be an http(s):// URL", text::quote(target));
  }
  bool bad = rest.empty() || rest.front() == '/' || has_space(target);
  for (std::size_t i = 0; i < target.size() && !bad; ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '{' || c == '}') bad = true;
    if (c == 0xc2 && i + 1 < target.size()) {
      unsigned char d = static_cast<unsigned char>(target[i + 1]);
      if (d >= 0x80 && d <= 0x9f) bad = true;
    }
  }
  if (bad) return fmt::format("redirect {} is not a URL", text::quote(target));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return "a hostname is 1-253 characters";
  if (is_ip(std::string(host))) return "an IP address is not a hostname; use host: auto for a generated name";
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return "a hostname needs a domain (app.example.com)";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i == 0 && labels[i] == "*") {
      if (labels.size() < 3) return "a wildcard needs a domain under it (*.example.com)";
      continue;
    }
    if (!label_ok(labels[i])) {
      return fmt::format("label {} is not a DNS label ([a-z0-9-], at most 63, no leading or trailing -)",
                         text::quote(labels[i]));
    }
  }
  const auto& last = labels.back();
  if (last == "localhost" || last == "incus" || last == "kyv") return fmt::format(".{} names are internal", last);
  return std::nullopt;
}

std::string normalize_path(const std::optional<std::string>& path, std::optional<std::string>* error) {
  std::string p = trim(path.value_or("/"));
  if (p.empty()) p = "/";
  auto fail = [&](std::string m) {
    if (error) *error = std::move(m);
    return std::string();
  };
  if (p.front() != '/') return fail(fmt::format("path {} must start with /", text::quote(p)));
  if (has_space(p) || p.find_first_of("?#*%{}") != std::string::npos) {
    return fail(fmt::format("path {}: a plain prefix, without ? # * % or braces", text::quote(p)));
  }
  bool bad = p.find("//") != std::string::npos;
  std::size_t start = 1;
  while (!bad && start <= p.size()) {
    auto slash = p.find('/', start);
    auto seg = std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "." || seg == "..") bad = true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (bad) return fail(fmt::format("path {} is not normalized", text::quote(p)));
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

void validate(std::string_view service, const std::vector<spec::DomainSpec>& domains) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& d : domains) {
    auto fail = [&](const std::string& m) {
      throw error::Error::invalid(fmt::format("service {}: domain {}: {}", service, text::quote(d.host), m));
    };
    std::string host = trim(d.host);
    for (auto& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (host != "auto") {
      if (auto m = check_host(host)) fail(*m);
    }
    std::optional<std::string> perr;
    std::string path = normalize_path(d.path, &perr);
    if (perr) fail(*perr);
    if (d.redirect) {
      if (auto m = check_redirect(*d.redirect)) fail(*m);
    } else if (!d.port) {
      fail("needs port (or redirect)");
    } else if (*d.port == 0) {
      fail("port must be 1-65535");
    }
    if (d.strip_prefix && path == "/") fail("strip_prefix needs a path");
    if (d.www_redirect && (host == "auto" || host.rfind("*.", 0) == 0 || host.rfind("www.", 0) == 0)) {
      fail("www_redirect goes on the bare name (example.com), not a www, wildcard or auto host");
    }
    if (!seen.emplace(host, path).second) fail(fmt::format("{}{} is listed twice", host, path));
  }
}

}  // namespace kyv_core::ingress::domain
