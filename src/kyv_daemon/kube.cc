#include "kyv_daemon/kube.h"

#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/text.h"
#include "kyv_daemon/audit.h"
#include "kyv_server/history.h"

namespace kyv_daemon::daemon::kube {

using kyv_core::error::Error;

void register_tools(kyv_server::server::mcp::Registry&, const std::shared_ptr<const Daemon>&, const tools::Ann&) {}

nlohmann::json details(const kyv_server::server::mcp::Audited& call) { return audit::safe_details(call.arguments); }

namespace look {

namespace {

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Lines at each line feed, a carriage return before it dropped, no empty
// last line for a final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::int64_t since_cutoff(std::string_view since) {
  if (auto d = kyv_core::flex::parse_duration(since)) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (d->secs > static_cast<std::uint64_t>(kMax / 1000) - 1) return std::numeric_limits<std::int64_t>::min();
    const std::int64_t back = static_cast<std::int64_t>(d->secs) * 1000 + d->nanos / 1'000'000;
    return now_ms() - back;  // now is not negative, so this cannot pass the lowest value
  }
  if (auto ms = kyv_server::history::rfc3339_ms(since)) return *ms;
  throw Error::invalid(fmt::format("since {}: want a duration like 10m or an RFC 3339 time like 2026-10-05T14:00:00Z",
                                   kyv_core::text::quote(since)));
}

std::optional<std::int64_t> line_stamp(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !blank(line[j])) ++j;
  std::string token(line.substr(i, j - i));
  if (token.size() < 24) return std::nullopt;
  if ((static_cast<unsigned char>(token[19]) & 0xC0) == 0x80) return std::nullopt;
  const char sign = token[token.size() - 5];
  if ((sign == '+' || sign == '-') && token.back() != 'Z') {
    if ((static_cast<unsigned char>(token[token.size() - 2]) & 0xC0) == 0x80) return std::nullopt;
    token.insert(token.size() - 2, 1, ':');
  }
  return kyv_server::history::rfc3339_ms(token);
}

bool window_logs(std::map<std::string, std::string>& logs, std::optional<std::int64_t> since, std::uint64_t tail) {
  bool applied = true;
  for (auto& [name, text] : logs) {
    if (since) {
      auto lines = lines_of(text);
      std::vector<std::string_view> kept;
      bool seen = false, keep = true;
      for (auto line : lines) {
        if (auto stamp = line_stamp(line)) {
          seen = true;
          keep = *stamp >= *since;
          if (keep) kept.push_back(line);
        } else if (!seen || keep) {
          kept.push_back(line);
        }
      }
      if (!seen && !text.empty()) {
        applied = false;
        text = joined(lines);
      } else {
        text = joined(kept);
      }
    }
    auto lines = lines_of(text);
    if (lines.size() > tail) {
      lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(tail));
      text = joined(lines);
    }
  }
  return applied;
}

}  // namespace look
}  // namespace kyv_daemon::daemon::kube
