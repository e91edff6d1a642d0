#include "support/jsonschema.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/paths.h"

namespace kyv_test {

namespace {

constexpr const char* kScript = R"PY(
import json, sys
from jsonschema import Draft202012Validator as V
from jsonschema.exceptions import SchemaError
doc = json.load(open(sys.argv[1]))
out = {"schema": "", "results": []}
try:
    V.check_schema(doc["schema"])
except SchemaError as e:
    out["schema"] = e.message or "invalid"
if not out["schema"]:
    v = V(doc["schema"])
    for inst in doc["instances"]:
        errs = sorted(v.iter_errors(inst), key=lambda e: list(e.path))
        out["results"].append(errs[0].message if errs else "")
print(json.dumps(out))
)PY";

nlohmann::json run(const nlohmann::json& schema, const std::vector<nlohmann::json>& instances) {
  TempDir dir;
  auto script = dir.path() / "check.py";
  auto input = dir.path() / "input.json";
  std::ofstream(script) << kScript;
  std::ofstream(input) << nlohmann::json{{"schema", schema}, {"instances", instances}}.dump();
  std::string cmd = python().string() + " " + script.string() + " " + input.string();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot start python");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("python failed: " + out);
  return nlohmann::json::parse(out);
}

}  // namespace

std::string check_schema(const nlohmann::json& schema) { return run(schema, {})["schema"].get<std::string>(); }

std::vector<std::string> validate(const nlohmann::json& schema, const std::vector<nlohmann::json>& instances) {
  auto out = run(schema, instances);
  if (!out["schema"].get<std::string>().empty()) {
    throw std::runtime_error("invalid schema: " + out["schema"].get<std::string>());
  }
  return out["results"].get<std::vector<std::string>>();
}

}  // namespace kyv_test
