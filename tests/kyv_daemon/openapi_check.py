"""Independent checks of a served OpenAPI document.

Reads one JSON object on standard input: {"documents": [...], "answers":
[{"label", "schema", "instance"}, ...]} where each answer's schema may refer
into documents[0] ("#/components/schemas/..."). Prints one JSON object:
{"schema_errors": [...], "answer_errors": [...], "spec": "ok" | "skip: ..." |
[errors]}.

python3-jsonschema (Draft 2020-12) judges every schema the documents carry
and every real answer; openapi-spec-validator, where it is installed, judges
each whole document against the OpenAPI 3.1 specification.
"""

import json
import subprocess
import sys

import jsonschema
from jsonschema import Draft202012Validator


def schemas_of(doc):
    """Every schema object of the document, with where it sits."""
    out = []
    for name, s in doc.get("components", {}).get("schemas", {}).items():
        out.append((f"components.schemas.{name}", s))
    for path, item in doc.get("paths", {}).items():
        for method, op in item.items():
            where = f"{method} {path}"
            for p in op.get("parameters", []):
                out.append((f"{where} parameter {p.get('name')}", p.get("schema", {})))
            body = op.get("requestBody", {}).get("content", {})
            for media, c in body.items():
                out.append((f"{where} body {media}", c.get("schema", {})))
            for status, answer in op.get("responses", {}).items():
                for media, c in answer.get("content", {}).items():
                    out.append((f"{where} {status} {media}", c.get("schema", {})))
    return out


def spec_check(docs):
    # Python's openapi-spec-validator is not in the archives the project
    # installs from: use the interpreter on PATH that has it, if any.
    probe = "import openapi_spec_validator"
    for python in ("python3", "python"):
        try:
            ok = subprocess.run([python, "-c", probe], capture_output=True).returncode == 0
        except FileNotFoundError:
            continue
        if not ok:
            continue
        script = (
            "import json, sys\n"
            "from openapi_spec_validator import validate\n"
            "errs = []\n"
            "for i, d in enumerate(json.load(sys.stdin)):\n"
            "    try:\n"
            "        validate(d)\n"
            "    except Exception as e:\n"
            "        errs.append(f'document {i}: {type(e).__name__}: {str(e)[:2000]}')\n"
            "print(json.dumps(errs))\n"
        )
        r = subprocess.run([python, "-c", script], input=json.dumps(docs), capture_output=True, text=True)
        if r.returncode != 0:
            return [f"openapi-spec-validator failed: {r.stderr[-2000:]}"]
        errs = json.loads(r.stdout)
        return errs if errs else "ok"
    return "skip: openapi-spec-validator is not installed (pip install openapi-spec-validator)"


def main():
    req = json.load(sys.stdin)
    docs = req["documents"]
    schema_errors = []
    for i, doc in enumerate(docs):
        for where, s in schemas_of(doc):
            try:
                Draft202012Validator.check_schema(s)
            except jsonschema.exceptions.SchemaError as e:
                schema_errors.append(f"document {i} {where}: {e.message}")
    answer_errors = []
    root = docs[0] if docs else {}
    resolver = jsonschema.RefResolver(base_uri="", referrer=root)
    for a in req.get("answers", []):
        v = Draft202012Validator(a["schema"], resolver=resolver)
        errs = sorted(v.iter_errors(a["instance"]), key=lambda e: list(e.path))
        for e in errs[:3]:
            answer_errors.append(f"{a['label']}: {e.message} at {list(e.path)}")
    print(json.dumps({"schema_errors": schema_errors, "answer_errors": answer_errors, "spec": spec_check(docs)}))


main()
