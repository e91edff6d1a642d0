#include "kyv_apps/monitor.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kyv_apps/app.h"
#include "kyv_apps/notify.h"
#include "kyv_core/error.h"
#include "kyv_core/named_file.h"
#include "kyv_core/net.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_apps::monitor {

namespace record = kyv_core::record;
namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::error::IoKind;
using kyv_core::text::quote;

const record::WordList<Kind>& word_list(Kind) {
  static const record::WordList<Kind> w(
      "Kind", {{Kind::Http, "http"}, {Kind::Tcp, "tcp"}, {Kind::App, "app"}, {Kind::Service, "service"}});
  return w;
}

std::string_view word(Kind kind) { return word_list(kind).word(kind); }

const record::Table<Header>& Header::table() {
  static const record::Table<Header> t("Header", {record::field("name", &Header::name).require(),
                                                  record::field("value", &Header::value),
                                                  record::field("secret", &Header::secret)});
  return t;
}

const record::Table<Monitor>& Monitor::table() {
  static const record::Table<Monitor> t(
      "Monitor",
      {record::field("name", &Monitor::name).require(), record::field("type", &Monitor::type).require(),
       record::field("url", &Monitor::url), record::field("host", &Monitor::host),
       record::field("port", &Monitor::port), record::field("app", &Monitor::app),
       record::field("stack", &Monitor::stack), record::field("service", &Monitor::service),
       record::field("domain", &Monitor::domain), record::field("path", &Monitor::path),
       record::field("method", &Monitor::method), record::field("expected_status", &Monitor::expected_status),
       record::field("keyword", &Monitor::keyword), record::field("keyword_absent", &Monitor::keyword_absent),
       record::field("follow_redirects", &Monitor::follow_redirects), record::field("headers", &Monitor::headers),
       record::field("interval", &Monitor::interval), record::field("timeout", &Monitor::timeout),
       record::field("failure_threshold", &Monitor::failure_threshold),
       record::field("recovery_threshold", &Monitor::recovery_threshold),
       record::field("cert_expiry_days", &Monitor::cert_expiry_days), record::field("paused", &Monitor::paused),
       record::field("auto", &Monitor::auto_), record::field("created_at", &Monitor::created_at),
       record::field("updated_at", &Monitor::updated_at)});
  return t;
}

const record::Table<Settings>& Settings::table() {
  static const record::Table<Settings> t("Settings", {record::field("auto_monitors", &Settings::auto_monitors),
                                                      record::field("exclude_apps", &Settings::exclude_apps),
                                                      record::field("exclude_services", &Settings::exclude_services)});
  return t;
}

Monitor Monitor::make(std::string_view name, Kind kind) {
  nlohmann::json j = {{"name", std::string(name)}, {"type", std::string(word(kind))}};
  return record::from_json_value<Monitor>(j);
}

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alpha(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An optional '+' and decimal digits within 16 bits.
std::optional<std::uint16_t> code(std::string_view s) {
  s = kyv_core::text::trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

void validate_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 63 && lower(name.front());
  for (char c : name) ok = ok && (lower(c) || digit(c) || c == '-');
  if (!ok) {
    throw Error::invalid(
        fmt::format("monitor name {}: [a-z0-9-], starting with a letter, at most 63 characters", quote(name)));
  }
}

void validate_service_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 63;
  for (char c : name) ok = ok && (alpha(c) || digit(c) || c == '.' || c == '_' || c == '-');
  if (!ok) {
    throw Error::invalid(
        fmt::format("service {}: a compose service's name ([A-Za-z0-9._-], at most 63)", quote(name)));
  }
}

void validate_headers(const std::vector<Header>& headers) {
  if (headers.size() > 10) throw Error::invalid("at most 10 headers");
  static constexpr std::string_view kToken = "!#$%&'*+-.^_`|~";
  for (const auto& h : headers) {
    bool ok = !h.name.empty() && h.name.size() <= 64;
    for (char c : h.name) ok = ok && (alpha(c) || digit(c) || kToken.find(c) != std::string_view::npos);
    std::string low = ascii_lower(h.name);
    if (low == "host" || low == "upgrade" || low == "connection" || low == "content-length" ||
        low == "transfer-encoding") {
      ok = false;
    }
    if (!ok) throw Error::invalid(fmt::format("header name {}", quote(h.name)));
    bool fine = false;
    if (h.value && !h.secret) {
      fine = h.value->size() <= 1024 && h.value->find_first_of("\r\n") == std::string::npos;
    } else if (h.secret && !h.value) {
      const auto& s = *h.secret;
      bool good = !s.empty() && s.size() <= 128 && s.front() != '.';
      for (char c : s) good = good && (alpha(c) || digit(c) || c == '_' || c == '.' || c == '-');
      if (!good) {
        throw Error::invalid(
            fmt::format("secret name {}: 1-128 characters of [A-Za-z0-9_.-], not starting with '.'", quote(s)));
      }
      fine = true;
    }
    if (!fine) {
      throw Error::invalid(
          fmt::format("header {}: a value (without line breaks, at most 1024) or a secret, not both", h.name));
    }
  }
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> parse_status(std::string_view text) {
  auto bad = [&] {
    return Error::invalid(
        fmt::format("expected_status {}: codes and ranges like 200-399 or 200,204", quote(text)));
  };
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    auto item = kyv_core::text::trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    auto dash = item.find('-');
    auto lo = code(dash == std::string_view::npos ? item : item.substr(0, dash));
    auto hi = code(dash == std::string_view::npos ? item : item.substr(dash + 1));
    if (!lo || !hi || *lo < 100 || *hi > 599 || *hi < 100 || *lo > 599 || *lo > *hi) throw bad();
    out.emplace_back(*lo, *hi);
    if (out.size() > 10) throw bad();
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void Monitor::refuse(const std::vector<std::pair<std::string_view, bool>>& fields) const {
  for (const auto& [label, present] : fields) {
    if (present) throw Error::invalid(fmt::format("{} does not apply to a {} monitor", label, word(type)));
  }
}

void Monitor::validate_path() const {
  if (!path) return;
  const auto& p = *path;
  if (p.empty() || p.front() != '/' || p.size() > 1024 || kyv_core::plan::has_white_space(p)) {
    throw Error::invalid("path: starts with /, no spaces");
  }
}

void Monitor::validate() const {
  validate_name(name);
  bool http_options = keyword || keyword_absent || !headers.empty() || follow_redirects;
  bool stack_or_service = stack || service;
  switch (type) {
    case Kind::Http: {
      if (!url) throw Error::invalid("an http monitor needs url");
      if (auto t = kyv_core::net::parse_url(*url); !t) throw Error::invalid(fmt::format("url: {}", t.error()));
      refuse({{"host", host.has_value()},
              {"port", port.has_value()},
              {"app", app.has_value()},
              {"stack or service", stack_or_service},
              {"domain", domain.has_value()},
              {"path", path.has_value()}});
      break;
    }
    case Kind::Tcp: {
      std::string h = host.value_or("");
      bool ok = !h.empty() && h.size() <= 253;
      for (char c : h) ok = ok && (alpha(c) || digit(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']');
      if (!ok) throw Error::invalid(fmt::format("host {} is not a host name or address", quote(h)));
      if (!port || *port == 0) throw Error::invalid("a tcp monitor needs host and port");
      refuse({{"url", url.has_value()},
              {"app", app.has_value()},
              {"stack or service", stack_or_service},
              {"domain", domain.has_value()},
              {"path", path.has_value()},
              {"keyword, headers or follow_redirects", http_options}});
      break;
    }
    case Kind::App: {
      std::string a = app.value_or("");
      try {
        kyv_apps::app::validate_app_name(a);
      } catch (const Error&) {
        throw Error::invalid(fmt::format("app {}: an app's name", quote(a)));
      }
      validate_path();
      refuse({{"url", url.has_value()},
              {"host", host.has_value()},
              {"port", port.has_value()},
              {"stack or service", stack_or_service}});
      break;
    }
    case Kind::Service: {
      std::string s = stack.value_or("");
      try {
        kyv_core::stack::validate_stack_name(s);
      } catch (const Error&) {
        throw Error::invalid(fmt::format("stack {}: a stack's name", quote(s)));
      }
      validate_service_name(service.value_or(""));
      validate_path();
      refuse({{"url", url.has_value()}, {"host", host.has_value()}, {"port", port.has_value()}, {"app", app.has_value()}});
      break;
    }
  }
  if (type != Kind::Tcp) {
    if (method != "GET" && method != "HEAD") throw Error::invalid("method: GET or HEAD");
    parse_status(expected_status);
    for (const auto* k : {&keyword, &keyword_absent}) {
      if (*k && ((*k)->empty() || (*k)->size() > 200)) throw Error::invalid("keywords: 1 to 200 characters");
    }
    validate_headers(headers);
  }
  if (interval < 30 || interval > 86400) throw Error::invalid(fmt::format("interval: {} to 86400 seconds", 30));
  if (timeout < 1 || timeout > 60 || timeout >= interval) {
    throw Error::invalid("timeout: 1 to 60 seconds, under the interval");
  }
  if (failure_threshold < 1 || failure_threshold > 10) throw Error::invalid("failure_threshold: 1 to 10 checks");
  if (recovery_threshold < 1 || recovery_threshold > 10) throw Error::invalid("recovery_threshold: 1 to 10 checks");
  if (cert_expiry_days > 365) throw Error::invalid("cert_expiry_days: 0 to 365");
}

std::string display_url(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string Monitor::target() const {
  switch (type) {
    case Kind::Http:
      return display_url(url.value_or(""));
    case Kind::Tcp:
      return fmt::format("{}:{}", host.value_or(""), port.value_or(0));
    case Kind::App:
      return fmt::format("app {}", app.value_or(""));
    case Kind::Service:
      return fmt::format("service {}/{}", stack.value_or(""), service.value_or(""));
  }
  return {};
}

std::vector<std::string> Monitor::secrets() const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (h.secret) out.push_back(*h.secret);
  }
  return out;
}

std::string human(std::uint64_t ms) {
  if (ms < 60000) return fmt::format("{}s", ms / 1000);
  if (ms < 3600000) return fmt::format("{}m {}s", ms / 60000, (ms / 1000) % 60);
  if (ms < 86400000) return fmt::format("{}h {}m", ms / 3600000, (ms / 60000) % 60);
  return fmt::format("{}d {}h", ms / 86400000, (ms / 3600000) % 24);
}

fs::path dir(const fs::path& root, const OrgId& org) { return root / "orgs" / org.str() / "monitors"; }

namespace {

template <class T>
T read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return T{};
  auto text = kyv_core::named_file::read(path);
  if (!text) {
    throw Error::io(IoError{IoKind::Other, fmt::format("read {}: {}", path.string(), text.error()), 0});
  }
  try {
    return record::from_json<T>(*text);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("{}: {}", path.string(), e.message()));
  }
}

}  // namespace

std::vector<Monitor> read_monitors(const fs::path& path) { return read_file<std::vector<Monitor>>(path); }
Settings read_settings(const fs::path& path) { return read_file<Settings>(path); }

void write_json(const fs::path& path, const std::vector<Monitor>& monitors) {
  kyv_apps::notify::write_atomic(path, record::to_json_pretty(monitors));
}
void write_json(const fs::path& path, const Settings& settings) {
  kyv_apps::notify::write_atomic(path, record::to_json_pretty(settings));
}

}  // namespace kyv_apps::monitor
