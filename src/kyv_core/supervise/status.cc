// What a guest's supervised services are doing: their units, states,
// journals, restarts and health probes.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/supervise.h"
#include "kyv_core/text.h"

namespace kyv_core::supervise {

using error::Error;

std::string last_lines(std::string_view text, std::uint64_t n) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::size_t from = lines.size() > n ? lines.size() - static_cast<std::size_t>(n) : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string tail_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t from = text.size() - limit;
  // Moves forward past continuation bytes, so the text starts on a
  // character.
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return std::string(text.substr(from));
}

std::string_view journal_tail(std::string_view text, bool cut) {
  if (!cut) return text;
  // The first line is a piece of one: it starts after the first newline,
  // unless that newline ends the text (one line longer than the tail).
  std::size_t nl = text.find('\n');
  if (nl != std::string_view::npos && nl + 1 < text.size()) return text.substr(nl + 1);
  std::size_t from = 0;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

std::vector<std::string> supervised(const sandbox::Sandbox& sandbox) {
  exec::ExecOutput out =
      check(root_exec(sandbox, {"find", "/etc/systemd/system", "-maxdepth", "1", "-name", "kyv-*.service"}, 30),
            "find");
  std::string listing = text::lossy_utf8(out.stdout);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t nl = listing.find('\n', start);
    if (nl == std::string::npos) nl = listing.size();
    std::string_view line = text::trim(std::string_view(listing).substr(start, nl - start));
    start = nl + 1;
    auto slash = line.rfind('/');
    std::string_view file = slash == std::string_view::npos ? line : line.substr(slash + 1);
    constexpr std::string_view head = "kyv-";
    constexpr std::string_view tail = ".service";
    if (file.size() > head.size() + tail.size() && file.starts_with(head) && file.ends_with(tail)) {
      names.emplace_back(file.substr(head.size(), file.size() - head.size() - tail.size()));
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string unit_state(const sandbox::Sandbox& sandbox, std::string_view service) {
  exec::ExecOutput out = root_exec(sandbox, {"systemctl", "is-active", unit_name(service)}, 30);
  return std::string(text::trim(text::lossy_utf8(out.stdout)));
}

std::string logs(const sandbox::Sandbox& sandbox, std::string_view service, bool from_console, std::uint64_t lines) {
  if (from_console) {
    auto [bytes, _] = sandbox.client().console_since(sandbox.instance_name(), 0);
    return last_lines(text::lossy_utf8(bytes), lines);
  }
  // A guest may print lines of any length: only the tail is kept while
  // the journal is read, so memory stays bounded.
  exec::ExecTail out = root_stream(sandbox,
                                   {"journalctl", "-u", unit_name(service), "-n", std::to_string(lines), "-o",
                                    "short-iso", "--no-pager"},
                                   60)
                           .collect_tail(journal_tail_limit);
  if (out.exit_code != 0) {
    std::string said = std::string(text::trim(text::lossy_utf8(out.stdout) + text::lossy_utf8(out.stderr)));
    throw Error(error::OperationFailed{"journalctl", fmt::format("exit {}: {}", out.exit_code, said)});
  }
  return text::lossy_utf8(journal_tail(out.stdout, out.stdout_cut));
}

void restart_app(const sandbox::Sandbox& sandbox, std::string_view service, bool whole_instance) {
  if (whole_instance) {
    sandbox.stop(false, std::chrono::seconds(30));
    sandbox.start();
    return;
  }
  std::string name = unit_name(service);
  check(root_exec(sandbox, {"systemctl", "restart", "--no-block", name}, 60), fmt::format("systemctl restart {}", name));
}

ProbeReport probe(const sandbox::Sandbox& sandbox, const spec::HealthProbe& health) {
  auto started = std::chrono::steady_clock::now();
  ProbeReport report;
  try {
    exec::ExecOptions options;
    options.timeout = health.timeout;
    exec::ExecOutput out = sandbox.exec_stream(health.argv, options).collect_output();
    std::string text = text::lossy_utf8(out.stdout) + text::lossy_utf8(out.stderr);
    report.output = std::string(text::trim(tail_bytes(text, probe_output_limit)));
    report.exit_code = out.exit_code;
    report.ok = out.exit_code == 0;
  } catch (const Error& e) {
    report.output = e.message();
    report.exit_code.reset();
    report.ok = false;
  } catch (const std::exception& e) {
    // The probe reports every failure rather than passing it on.
    report.output = e.what();
    report.exit_code.reset();
    report.ok = false;
  }
  auto took = std::chrono::steady_clock::now() - started;
  report.duration = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  return report;
}

}  // namespace kyv_core::supervise
