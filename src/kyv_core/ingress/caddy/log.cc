#include "kyv_core/ingress/caddy/log.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/fd.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/text.h"

namespace kyv_core::ingress::caddy::log {

using nlohmann::json;

namespace {

std::optional<json> object_of(std::string_view line) {
  json j = json_parse::parse_or_discarded(line);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

const std::string* string_member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

void print_stderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<LogEvent> parse_log(std::string_view line) {
  auto j = object_of(line);
  if (!j) return std::nullopt;
  const std::string* logger = string_member(*j, "logger");
  const std::string* identifier = string_member(*j, "identifier");
  const std::string* msg = string_member(*j, "msg");
  if (!logger || logger->size() < 3 || !logger->starts_with("tls") || !identifier || !msg) return std::nullopt;
  if (*msg == "certificate obtained successfully") {
    const std::string* issuer = string_member(*j, "issuer");
    return Issued{*identifier, issuer ? *issuer : std::string()};
  }
  if (*msg == "will retry" || *msg == "obtaining certificate failed" ||
      *msg == "could not get certificate from issuer") {
    const std::string* err = string_member(*j, "error");
    return Failed{*identifier, err ? *err : *msg};
  }
  return std::nullopt;
}

std::optional<std::string> echo(std::string_view line) {
  std::string level = "info";
  std::string logger;
  std::string msg(line);
  auto j = object_of(line);
  if (j) {
    if (const auto* v = string_member(*j, "level")) level = *v;
    if (const auto* v = string_member(*j, "logger")) logger = *v;
    if (const auto* v = string_member(*j, "msg")) msg = *v;
  }
  bool quiet = logger == "admin" || logger == "http.log.error" ||
               msg.find("listening only on the HTTP port") != std::string::npos ||
               msg.find("skipped because it requires TLS") != std::string::npos || msg.starts_with("exiting");
  bool loud = level == "error" || level == "fatal" || level == "panic" || level == "warn";
  if (!((loud && !quiet) || logger.starts_with("tls.obtain"))) return std::nullopt;
  std::string suffix;
  if (j) {
    for (const char* key : {"identifier", "error", "address"}) {
      if (const auto* v = string_member(*j, key)) suffix += fmt::format(" {}={}", key, *v);
    }
  }
  return fmt::format("kyv serve: caddy: {}: {}: {}{}\n", level, logger, msg, suffix);
}

void read_log(int raw, const OnLog& on_log, const Print& print) {
  fd::UniqueFd fd(raw);
  std::string pending;
  char buf[8192];
  auto take = [&](std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    std::string line = text::lossy_utf8(bytes);
    if (auto event = parse_log(line); event && on_log) {
      // A failing receiver costs its event, never the reading: caddy
      // would stall on a pipe nobody drains.
      try {
        on_log(*event);
      } catch (const std::exception& e) {
        if (print) print(fmt::format("kyv serve: caddy: certificate event lost: {}\n", e.what()));
      }
    }
    if (auto out = echo(line); out && print) print(*out);
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      take(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) take(pending);
}

}  // namespace kyv_core::ingress::caddy::log
