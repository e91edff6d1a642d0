#include "kyv_core/stack/failure.h"

#include <vector>

#include "kyv_core/stack/lenient.h"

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
