#!/usr/bin/python3
"""Checks the gateway's OpenAPI file: valid against the OpenAPI 3.0 schema
of the OpenAPI Initiative (the JSON schema Debian installs, SCHEMA below,
checked through python3-jsonschema), every $ref resolving, and every operation with a
summary and an answer for a missing login unless it needs none.

    openapi_check.py tools/gateway/openapi.yaml
"""
import json
import sys

import jsonschema
import yaml

# The Debian package of that name installs the schema here.
SCHEMA = "/usr/share/openapi-specification/schemas/v3.0/schema.json"


def refs(node, out):
    if isinstance(node, dict):
        for k, v in node.items():
            if k == "$ref" and isinstance(v, str):
                out.append(v)
            else:
                refs(v, out)
    elif isinstance(node, list):
        for v in node:
            refs(v, out)


def resolve(spec, ref):
    if not ref.startswith("#/"):
        return False
    node = spec
    for part in ref[2:].split("/"):
        if not isinstance(node, dict) or part not in node:
            return False
        node = node[part]
    return True


def main():
    spec = yaml.safe_load(open(sys.argv[1], encoding="utf-8"))
    schema = json.load(open(SCHEMA, encoding="utf-8"))
    problems = [
        "/".join(str(p) for p in e.path) + ": " + e.message[:300]
        for e in jsonschema.Draft4Validator(schema).iter_errors(spec)
    ]
    found = []
    refs(spec, found)
    problems += ["unresolved $ref " + r for r in sorted(set(found)) if not resolve(spec, r)]
    for path, item in spec["paths"].items():
        for method, op in item.items():
            if method == "parameters":
                continue
            if not op.get("summary"):
                problems.append(f"{method.upper()} {path}: no summary")
            if op.get("security") != [] and "401" not in op["responses"]:
                problems.append(f"{method.upper()} {path}: needs a login but describes no 401")
    for p in problems:
        print(p)
    print(f"{len(spec['paths'])} paths, {len(found)} refs, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
