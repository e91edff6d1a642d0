#include "kyv_core/ingress/claims.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/secrets/local.h"
#include "kyv_core/text.h"

namespace kyv_core::ingress::claims {

namespace {

using error::Error;
using nlohmann::json;

constexpr const char* kKeys[] = {"host", "path", "org", "stack", "service", "since"};

// Finds a claim key given twice in one element: the DOM parser keeps the
// last of them silently. Keys of other members, and deeper objects, may repeat.
class DuplicateKeys : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    bool ours = std::find(std::begin(kKeys), std::end(kKeys), k) != std::end(kKeys);
    if (keys_.size() == 1 && ours && !keys_.back().insert(k).second) repeated = k;
    return !repeated;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<std::string> repeated;

 private:
  std::vector<std::set<std::string>> keys_;
};

domain::Claim from_values(const std::vector<const json*>& v, std::size_t index) {
  for (std::size_t i = 0; i < 5; ++i) {
    if (!v[i]->is_string()) throw Error::invalid(fmt::format("claim {}: \"{}\" is not a string", index, kKeys[i]));
  }
  if (!v[5]->is_number_unsigned()) {
    throw Error::invalid(fmt::format("claim {}: \"since\" is not a non-negative integer", index));
  }
  return {v[0]->get<std::string>(), v[1]->get<std::string>(), v[2]->get<std::string>(),
          v[3]->get<std::string>(), v[4]->get<std::string>(), v[5]->get<std::uint64_t>()};
}

void print_warning(std::string_view text) {
  std::string line = fmt::format("kyv serve: ingress: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string format(const std::vector<domain::Claim>& claims) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : claims) {
    nlohmann::ordered_json o;
    o["host"] = c.host;
    o["path"] = c.path;
    o["org"] = c.org;
    o["stack"] = c.stack;
    o["service"] = c.service;
    o["since"] = c.since;
    out.push_back(std::move(o));
  }
  return out.dump(2, ' ', false, json::error_handler_t::replace);
}

std::vector<domain::Claim> parse(std::string_view text) {
  DuplicateKeys dups;
  if (!json::sax_parse(text, &dups)) {
    if (dups.repeated) throw Error::invalid(fmt::format("key {} is repeated", text::quote(*dups.repeated)));
    throw Error::invalid("not JSON");
  }
  json doc = json::parse(text);
  if (!doc.is_array()) throw Error::invalid("not a JSON array");
  std::vector<domain::Claim> out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const json& e = doc[i];
    std::vector<const json*> values;
    if (e.is_array()) {
      if (e.size() != 6) throw Error::invalid(fmt::format("claim {}: an array of 6 values, not {}", i, e.size()));
      for (const auto& v : e) values.push_back(&v);
    } else if (e.is_object()) {
      for (const char* k : kKeys) {
        auto it = e.find(k);
        if (it == e.end()) throw Error::invalid(fmt::format("claim {}: \"{}\" is missing", i, k));
        values.push_back(&*it);
      }
    } else {
      throw Error::invalid(fmt::format("claim {}: not an object or array", i));
    }
    out.push_back(from_values(values, i));
  }
  return out;
}

std::vector<domain::Claim> load(const std::filesystem::path& file, const Warn& warn) {
  const Warn& say = warn ? warn : Warn(print_warning);
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  std::string text = buf.str();
  try {
    return parse(text);
  } catch (const Error& e) {
    std::filesystem::path bad = file;
    bad += ".bad";
    std::string kept;
    try {
      secrets::local::write_atomic(bad, text);
      kept = fmt::format("; kept a copy as {}", bad.string());
    } catch (const Error& w) {
      kept = fmt::format("; cannot keep a copy as {}: {}", bad.string(), w.message());
    }
    say(fmt::format("{} is malformed ({}); starting without claims{}", file.string(), e.message(), kept));
    return {};
  }
}

bool save(const std::filesystem::path& file, const std::vector<domain::Claim>& claims, const Warn& warn) {
  try {
    secrets::local::write_atomic(file, format(claims));
    return true;
  } catch (const Error&) {
    (warn ? warn : Warn(print_warning))(fmt::format("cannot save {}", file.string()));
    return false;
  }
}

}  // namespace kyv_core::ingress::claims
