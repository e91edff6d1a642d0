#include "kyv_core/stack/failure.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/image_check.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/stack/lenient.h"
#include "kyv_core/supervise.h"
#include "kyv_core/text.h"

namespace kyv_core::stack::failure {

using record::field;

const record::Table<FailedAttempt>& FailedAttempt::record_table() {
  static const record::Table<FailedAttempt> t("FailedAttempt",
                                              {
                                                  field("instance", &FailedAttempt::instance).require(),
                                                  field("at_ms", &FailedAttempt::at_ms).require(),
                                                  field("reason", &FailedAttempt::reason).require(),
                                                  field("output", &FailedAttempt::output).require(),
                                                  field("output_note", &FailedAttempt::output_note),
                                              });
  return t;
}

nlohmann::ordered_json FailedAttempt::to_json() const { return nlohmann::ordered_json::parse(record::to_json(*this)); }

FailedAttempt FailedAttempt::from_json(const nlohmann::json& j) { return record::from_json_value<FailedAttempt>(j); }

nlohmann::ordered_json FailedAttempt::summary() const {
  std::uint64_t lines = 0;
  for (char c : output) lines += c == '\n';
  if (!output.empty() && output.back() != '\n') ++lines;
  nlohmann::ordered_json j;
  j["instance"] = instance;
  j["at_ms"] = at_ms;
  j["reason"] = reason;
  j["output_lines"] = lines;
  return j;
}

void Failures::record(const std::string& stack, const std::string& service, FailedAttempt attempt) {
  std::lock_guard<std::mutex> l(mu_);
  table_.insert_or_assign({stack, service}, std::move(attempt));
}

std::optional<FailedAttempt> Failures::last(const std::string& stack, const std::string& service) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = table_.find({stack, service});
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The text without escape sequences and control characters; "\r\n" and
// "\n" stay as line ends, tabs stay as white space.
std::string printable(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == 0x1b) {
      if (i + 1 < t.size() && t[i + 1] == '[') {
        i += 2;
        while (i < t.size() && !(t[i] >= 0x40 && t[i] <= 0x7e)) ++i;
      } else if (i + 1 < t.size() && t[i + 1] == ']') {
        i += 2;
        while (i < t.size() && t[i] != '\a' && !(t[i] == 0x1b && i + 1 < t.size() && t[i + 1] == '\\')) ++i;
        if (i < t.size() && t[i] == 0x1b) ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;  // the line end follows
    if (c == '\n' || c == '\t') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(t[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

std::string one_line(std::string_view text, std::size_t lines, std::size_t chars) {
  std::string clean = printable(text);
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= clean.size()) {
    auto end = clean.find('\n', start);
    std::string line = clean.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) kept.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string joined;
  std::size_t first = kept.size() > lines ? kept.size() - lines : 0;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (!joined.empty()) joined += " | ";
    joined += kept[i];
  }
  // Characters, not bytes: count the bytes that start one.
  std::size_t count = 0;
  for (unsigned char c : joined) count += (c & 0xc0) != 0x80;
  if (count <= chars) return joined;
  std::size_t skip = count - chars, pos = 0;
  for (std::size_t seen = 0; pos < joined.size(); ++pos) {
    if ((static_cast<unsigned char>(joined[pos]) & 0xc0) != 0x80) {
      if (seen == skip) break;
      ++seen;
    }
  }
  return "..." + joined.substr(pos);
}

namespace {

bool blank(std::string_view t) {
  for (unsigned char c : t) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

bool is_gone(const error::Error& e) {
  if (e.is_not_found() || e.code() == "not_found") return true;
  const auto* api = e.get<error::Api>();
  return api && api->status == 404;
}

std::string read_logs(const client::Client& client, const std::string& instance, std::string_view service,
                      bool app_container, std::uint64_t lines) {
  auto sb = sandbox::Sandbox::get(client, instance);
  return text::lossy_utf8(supervise::logs(sb, service, app_container, lines));
}

}  // namespace

std::string keep_tail(std::string_view output, std::size_t limit) {
  if (output.size() <= limit) return std::string(output);
  std::size_t start = output.size() - limit;
  while (start < output.size() && (static_cast<unsigned char>(output[start]) & 0xc0) == 0x80) ++start;
  auto nl = output.find('\n', start);
  if (nl != std::string_view::npos && nl + 1 < output.size()) start = nl + 1;
  return std::string(output.substr(start));
}

std::pair<error::Error, FailedAttempt> explain(const client::Client& client, const std::string& instance,
                                               std::string_view service, bool app_container,
                                               const error::Error& e, std::uint64_t at_ms, clock::Duration wait,
                                               clock::Clock& clk) {
  auto deadline = clk.now() + wait;
  std::string output;
  std::optional<std::string> read_error;
  for (;;) {
    try {
      output = read_logs(client, instance, service, app_container, 200);
      read_error.reset();
      if (!blank(output)) break;
    } catch (const error::Error& err) {
      read_error = err.message();
    }
    if (clk.now() >= deadline) break;
    clk.sleep_for(std::chrono::milliseconds(500));
  }
  FailedAttempt a;
  a.instance = instance;
  a.at_ms = at_ms;
  a.reason = e.message();
  if (blank(output)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    a.output_note = read_error ? fmt::format("its output could not be read: {}", *read_error)
                               : fmt::format("it printed nothing in the {}s its output was waited for", secs);
  } else {
    a.output = keep_tail(output);
  }
  auto last = one_line(a.output, 8, 1200);
  if (last.empty()) return {e, std::move(a)};
  return {error::Error::invalid(fmt::format("{}; its last output: {}", a.reason, last)), std::move(a)};
}

std::optional<std::string> image_missing(std::string_view image, std::string_view error_text) {
  if (error_text.find("Failed getting remote image") == std::string_view::npos &&
      error_text.find("Error parsing image name") == std::string_view::npos) {
    return std::nullopt;
  }
  auto probe = image_check::classify(error_text);
  using Kind = image_check::ImageProbe::Kind;
  if (probe.kind == Kind::Missing) return fmt::format("image {} not found ({})", image, probe.detail);
  if (probe.kind == Kind::Denied) {
    return fmt::format("image {} cannot be pulled without credentials ({}): it is private or does not exist", image,
                       probe.detail);
  }
  return std::nullopt;
}

std::pair<clock::Duration, std::string> retry(std::optional<clock::Duration> previous, std::string_view image,
                                              std::string_view message, const error::Error& e) {
  using std::chrono::seconds;
  auto missing = image_missing(image, e.message());
  clock::Duration base = missing ? seconds(300) : seconds(10);
  clock::Duration cap = missing ? seconds(3600) : seconds(300);
  clock::Duration delay = base;
  if (previous) {
    delay = *previous * 2;
    if (std::chrono::duration_cast<seconds>(delay) < base) delay = base;
    if (delay > cap) delay = cap;
  }
  if (missing) {
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(delay).count();
    return {delay, fmt::format("{}: change the image and deploy again (retrying in {}m)", *missing, minutes)};
  }
  return {delay, fmt::format("{}; retrying in {}", message, error::format_duration(delay))};
}

std::map<std::string, std::string> replica_logs(const client::Client& client, std::string_view stack,
                                                const std::string& service, bool app_container,
                                                std::uint64_t lines, std::optional<std::uint32_t> slot,
                                                clock::Clock& clk) {
  static constexpr std::string_view kReplaced = "(replaced while reading its logs)";
  std::map<std::string, std::string> out;
  for (const auto& inst : controller::instances::list_instances(client, stack, service)) {
    if (slot && inst.slot != *slot) continue;
    std::string text;
    try {
      text = read_logs(client, inst.name, service, app_container, lines);
    } catch (const error::Error& e) {
      if (is_gone(e)) {
        text = kReplaced;
      } else {
        clk.sleep_for(std::chrono::milliseconds(300));
        try {
          text = read_logs(client, inst.name, service, app_container, lines);
        } catch (const error::Error& again) {
          text = is_gone(again) ? std::string(kReplaced) : fmt::format("(no logs: {})", again.message());
        }
      }
    }
    out.emplace(inst.name, std::move(text));
  }
  return out;
}

void Failures::clear_stack(const std::string& stack) {
  std::lock_guard lock(mu_);
  for (auto it = table_.begin(); it != table_.end();) {
    it = it->first.first == stack ? table_.erase(it) : std::next(it);
  }
}

std::map<std::string, FailedAttempt> Failures::of_stack(const std::string& stack) const {
  std::lock_guard<std::mutex> l(mu_);
  std::map<std::string, FailedAttempt> out;
  for (auto it = table_.lower_bound({stack, ""}); it != table_.end() && it->first.first == stack; ++it) {
    out.emplace(it->first.second, it->second);
  }
  return out;
}

}  // namespace kyv_core::stack::failure

namespace kyv_core::record {

stack::failure::FailedAttempt Codec<stack::failure::FailedAttempt>::read(const Node& n, Reader& r) {
  return stack::read_lenient(stack::failure::FailedAttempt::record_table(), n, r);
}

}  // namespace kyv_core::record
