#include "kyv_core/stack/failure.h"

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
