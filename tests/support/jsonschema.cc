/*
 * Judges JSON Schemas and instances by handing them to one Python process. `check` writes an
 * embedded script and a JSON list of jobs into a temporary directory, runs the script, and turns
 * its printed JSON into verdicts in job order. `check_schema` and `validate` are one-job calls of
 * `check`.
 */
#include "support/jsonschema.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/paths.h"

namespace kyv_test {

namespace {

// Sorting by path puts errors at the instance's root, whose path is empty, ahead of nested ones. A
// rejected schema skips its instances, so `results` stays empty there.
constexpr const char* kScript = R"PY(
import json, sys
from jsonschema import Draft202012Validator as V
from jsonschema.exceptions import SchemaError
out = []
for job in json.load(open(sys.argv[1])):
    verdict = {"schema_error": "", "results": []}
    try:
        V.check_schema(job["schema"])
    except SchemaError as e:
        verdict["schema_error"] = e.message or "invalid"
    if not verdict["schema_error"]:
        v = V(job["schema"])
        for inst in job["instances"]:
            errs = sorted(v.iter_errors(inst), key=lambda e: list(e.path))
            verdict["results"].append(errs[0].message if errs else "")
    out.append(verdict)
print(json.dumps(out))
)PY";

}  // namespace

std::vector<SchemaVerdict> check(const std::vector<SchemaCheck>& checks) {
  TempDir dir;
  auto script = dir.path() / "check.py";
  auto input = dir.path() / "input.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Python opens it.
  std::ofstream(script) << kScript;
  nlohmann::json jobs = nlohmann::json::array();
  for (const auto& c : checks) jobs.push_back({{"schema", c.schema}, {"instances", c.instances}});
  std::ofstream(input) << jobs.dump();
  std::string cmd = python().string() + " " + script.string() + " " + input.string();
  auto [status, out] = run_command(cmd);
  if (status != 0) throw std::runtime_error("python failed: " + out);
  std::vector<SchemaVerdict> verdicts;
  for (const auto& v : nlohmann::json::parse(out)) {
    verdicts.push_back({v["schema_error"].get<std::string>(), v["results"].get<std::vector<std::string>>()});
  }
  return verdicts;
}

std::string check_schema(const nlohmann::json& schema) { return check({{schema, {}}}).front().schema_error; }

std::vector<std::string> validate(const nlohmann::json& schema, const std::vector<nlohmann::json>& instances) {
  // One job in means one verdict out, so `front()` has an element.
  auto v = check({{schema, instances}}).front();
  if (!v.schema_error.empty()) throw std::runtime_error("invalid schema: " + v.schema_error);
  return v.results;
}

}  // namespace kyv_test
