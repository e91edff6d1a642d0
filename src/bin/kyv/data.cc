#include "kyv/data.h"

#include <cstdio>

#include <fmt/format.h>

#include "kyv/output.h"
#include "kyv_core/cron.h"

namespace kyv::data {

using nlohmann::json;

json with_org(const std::optional<std::string>& org, json args) { return apps::with_org(org, std::move(args)); }

std::string s(const json& v) { return kyv::s(v); }

std::vector<std::string> cells(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(s(e));
  }
  return out;
}

std::vector<std::vector<std::string>> runs_rows(const json& runs) {
  std::vector<std::vector<std::string>> rows{{"RUN", "STATUS", "TRIGGER", "STARTED", "SECONDS", "EXIT", "DETAIL"}};
  if (!runs.is_array()) return rows;
  for (const auto& r : runs) {
    const json& id = member(r, "id");
    std::string started;
    if (auto ms = unsigned_of(member(r, "started_at"))) started = kyv_core::cron::rfc3339(static_cast<std::int64_t>(*ms / 1000));
    std::string seconds;
    if (auto ms = unsigned_of(member(r, "duration_ms"))) seconds = fmt::format("{:.1f}", static_cast<double>(*ms) / 1000.0);
    const json& detail = member(r, "detail");
    std::string shown;
    if (member(detail, "key").is_string()) {
      std::string size = s(member(detail, "size"));
      if (size.empty()) size = s(member(detail, "bytes"));
      shown = fmt::format("{} ({} bytes)", s(member(detail, "key")), size);
    } else if (member(r, "error").is_string()) {
      shown = s(member(r, "error"));
    }
    rows.push_back({id.dump(), s(member(r, "status")), s(member(r, "trigger")), started, seconds,
                    s(member(r, "exit_code")), shown});
  }
  return rows;
}

void runs_table(const json& runs) { table(runs_rows(runs)); }

int follow_run(std::uint64_t run, const std::string& label, const RunLogPoll& poll, kyv_core::clock::Clock& clock) {
  std::uint64_t offset = 0;
  for (;;) {
    json answer = poll(offset);
    // The run's own output, byte for byte.
    if (const json& text = member(answer, "text"); text.is_string()) {
      const auto& t = text.get_ref<const std::string&>();
      std::fwrite(t.data(), 1, t.size(), stdout);
    }
    if (auto next = unsigned_of(member(answer, "offset"))) offset = *next;
    if (member(answer, "finished") == true) {
      const json& r = member(answer, "run");
      const std::string status = s(member(r, "status"));
      std::string line = fmt::format("{} run {}: {}", label, run, status);
      if (member(r, "error").is_string()) line += fmt::format(" ({})", s(member(r, "error")));
      if (const json& key = member(member(r, "detail"), "key"); key.is_string()) line += " " + s(key);
      std::fflush(stdout);
      note(line);
      return status == "succeeded" ? 0 : 1;
    }
    std::fflush(stdout);
    clock.sleep_for(std::chrono::seconds(1));
  }
}

int follow_started_run(std::uint64_t run, const std::string& label, const RunLogPoll& poll,
                       kyv_core::clock::Clock& clock) {
  clock.sleep_for(std::chrono::seconds(1));
  return follow_run(run, label, poll, clock);
}

std::string rule_summary(const json& rule) {
  auto joined = [](const json& list) {
    std::string out;
    if (!list.is_array()) return out;
    for (const auto& e : list) {
      if (!e.is_string()) continue;
      if (!out.empty()) out += ',';
      out += e.get<std::string>();
    }
    return out;
  };
  std::string out = joined(member(rule, "events"));
  for (const char* key : {"projects", "apps", "stacks"}) {
    std::string names = joined(member(rule, key));
    if (!names.empty()) out += fmt::format(" {}={}", key, names);
  }
  return out;
}

std::vector<std::string> rule_summaries(const json& rules) {
  std::vector<std::string> out;
  if (rules.is_array()) {
    for (const auto& r : rules) out.push_back(rule_summary(r));
  }
  return out;
}

std::uint64_t run_id(const json& v) { return unsigned_of(v).value_or(0); }

}  // namespace kyv::data
