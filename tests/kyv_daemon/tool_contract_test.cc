// Every tool of a fresh `kyv serve` holds to the input schema it publishes,
// as a new MCP client would probe it over the unix socket: the schema is a
// valid JSON Schema, an unknown argument is refused naming it and listing
// exactly the published properties, a call without its required arguments
// names one, and every published property is read (a value of a type its
// schema does not allow is refused naming that property). One pass over the
// whole registry: a tool added later is covered without a test of its own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/serve_client.h"
#include "serve_support.h"
#include "support/jsonschema.h"

namespace {

using daemon_test::Serve;
using nlohmann::json;

constexpr std::string_view kUnknown = "zz_unknown_argument";

// The JSON types a property's schema lets through, by its "type" and the
// forms of its anyOf/oneOf; empty for a schema that allows every value.
std::set<std::string> types_of(const json& schema) {
  std::set<std::string> out;
  if (auto t = schema.find("type"); t != schema.end()) {
    if (t->is_string()) out.insert(t->get<std::string>());
    if (t->is_array())
      for (const auto& e : *t) out.insert(e.get<std::string>());
    if (out.contains("number")) out.insert("integer");
    return out;
  }
  for (const char* k : {"anyOf", "oneOf"}) {
    if (auto forms = schema.find(k); forms != schema.end()) {
      for (const auto& f : *forms) {
        auto inner = types_of(f);
        if (inner.empty()) return {};
        out.insert(inner.begin(), inner.end());
      }
    }
  }
  return out;
}

std::string type_of(const json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  return "number";
}

// A value of a type the property's schema refuses, or null when it takes
// every type.
json wrong_value(const json& schema) {
  const auto allowed = types_of(schema);
  if (allowed.empty()) return nullptr;
  for (json v : {json{{"zz", 1}}, json("zz-wrong"), json(12345), json(true), json::array({json::array({"x"})}),
                 json(3.5)}) {
    if (!allowed.contains(type_of(v))) return v;
  }
  return nullptr;
}

// The tool's refusal of these arguments: its message, or why there is none.
std::string refusal(const Serve& s, const std::string& tool, const json& args) {
  try {
    kyv_core::serve_client::call_tool(s.socket(), tool, args, std::chrono::seconds(60));
    return "(the call succeeded)";
  } catch (const kyv_core::error::Error& e) {
    return e.message();
  }
}

// The names a refusal of an unknown argument lists as expected.
std::set<std::string> expected_names(const std::string& message) {
  std::set<std::string> out;
  const auto at = message.find("expected one of ");
  if (at == std::string::npos) return out;
  std::string rest = message.substr(at + 16);
  for (std::size_t p = rest.find('`'); p != std::string::npos; p = rest.find('`', p)) {
    const auto end = rest.find('`', p + 1);
    if (end == std::string::npos) break;
    out.insert(rest.substr(p + 1, end - p - 1));
    p = end + 1;
  }
  return out;
}

TEST(ToolContract, EveryToolReadsExactlyWhatItPublishes) {
  kyv_test::Sim sim;
  Serve s(sim);
  ASSERT_TRUE(s.start({}, false)) << s.err();
  auto listed = s.curl_unix("GET", "/api/v1/tools");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json tools = json::parse(listed.body)["tools"];
  ASSERT_GT(tools.size(), 200u);

  // (a) Valid documents, all in one run of the independent validator.
  std::vector<kyv_test::SchemaCheck> checks;
  for (const auto& t : tools) checks.push_back({t["inputSchema"], {}});
  const auto verdicts = kyv_test::check(checks);
  ASSERT_EQ(verdicts.size(), tools.size());

  std::vector<std::string> faults;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const std::string name = tools[i]["name"];
    const json& schema = tools[i]["inputSchema"];
    auto fault = [&](std::string what) { faults.push_back(name + ": " + what); };
    if (!verdicts[i].schema_error.empty()) fault("not a valid schema: " + verdicts[i].schema_error);
    const json props = schema.value("properties", json());
    if (schema.value("type", json()) != "object" || schema.value("additionalProperties", json()) != false ||
        !props.is_object() || !schema.value("required", json()).is_array()) {
      fault("not a closed object schema: " + schema.dump());
      continue;
    }
    const json org = props.value("org", json());
    if (org != json{{"type", "string"}, {"description", "The org to act in (default: default)."}}) {
      fault("no shared org property: " + org.dump());
    }
    std::set<std::string> published;
    for (const auto& [p, ps] : props.items()) {
      published.insert(p);
      // Agents and the HTTP reference learn what an argument is from it.
      if (!ps.is_object() || ps.value("description", "").empty()) fault(p + " has no description");
    }
    for (const auto& r : schema["required"]) {
      if (!published.contains(r.get<std::string>())) fault("requires unpublished " + r.dump());
    }

    // (b) An unknown argument, refused before anything runs.
    const std::string unknown = refusal(s, name, {{std::string(kUnknown), 1}});
    if (!unknown.starts_with(fmt::format("bad arguments: unknown argument `{}`; expected one of ", kUnknown))) {
      fault("unknown argument not refused: " + unknown);
    } else if (expected_names(unknown) != published) {
      fault("refusal lists other names than the schema: " + unknown);
    }

    // (c) Without its required arguments.
    if (!schema["required"].empty()) {
      const std::string missing = refusal(s, name, json::object());
      bool named = false;
      for (const auto& r : schema["required"]) {
        named = named || missing == fmt::format("bad arguments: missing field `{}`", r.get<std::string>());
      }
      if (!named) fault("a missing required argument is not named: " + missing);
    }

    // (d) Every property is read: a value of the wrong type is refused
    // naming it.
    for (const auto& [p, ps] : props.items()) {
      const json wrong = wrong_value(ps);
      if (wrong.is_null()) continue;
      const std::string got = refusal(s, name, {{p, wrong}});
      if (!got.starts_with(fmt::format("bad arguments: {}: ", p))) {
        fault(fmt::format("{} = {} not refused as its own: {}", p, wrong.dump(), got));
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << fmt::format("{}", fmt::join(faults, "\n"));
}

}  // namespace
