#!/usr/bin/python3
"""Holds tessarune's back-end traffic to the API description (docs/backend-api.yaml).

  check_contract.py lint DOCUMENT            the description itself
  check_contract.py check DOCUMENT RECORD... every exchange tessarune-backend --record wrote

Exit status 0 when all holds, 1 with one line per fault on standard output, 2 on a usage error.

Debian 12 ships no OpenAPI 3.1 validator, only python3-jsonschema (Draft 2020-12, the dialect of
OpenAPI 3.1's schemas); the lint is therefore ours: the structure of the objects the description
uses, every $ref, every schema checked against Draft 2020-12's metaschema.
"""
import json
import re
import sys

import jsonschema
import yaml

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
STATUS_KEY = re.compile(r"^([1-5][0-9][0-9]|[1-5]XX|default)$")

# The fields of each object the description may hold (besides x- extensions), from OpenAPI 3.1.
ALLOWED = {
    "root": {"openapi", "info", "jsonSchemaDialect", "servers", "paths", "webhooks",
             "components", "security", "tags", "externalDocs"},
    "info": {"title", "summary", "description", "termsOfService", "contact", "license",
             "version"},
    "path": {"$ref", "summary", "description", "servers", "parameters", *METHODS},
    "operation": {"tags", "summary", "description", "externalDocs", "operationId", "parameters",
                  "requestBody", "responses", "callbacks", "deprecated", "security", "servers"},
    "parameter": {"name", "in", "description", "required", "deprecated", "allowEmptyValue",
                  "style", "explode", "allowReserved", "schema", "example", "examples",
                  "content"},
    "requestBody": {"description", "content", "required"},
    "media": {"schema", "example", "examples", "encoding"},
    "response": {"description", "headers", "content", "links"},
    "header": {"description", "required", "deprecated", "schema", "example", "examples",
               "content", "style", "explode"},
    "components": {"schemas", "responses", "parameters", "examples", "requestBodies",
                   "headers", "securitySchemes", "links", "callbacks", "pathItems"},
    "securityScheme": {"type", "description", "name", "in", "scheme", "bearerFormat",
                       "flows", "openIdConnectUrl"},
}


def utf8_bytes(limit_kind):
    def check(validator, limit, instance, schema):
        if not isinstance(instance, str):
            return
        size = len(instance.encode("utf-8", "surrogatepass"))
        if limit_kind == "max" and size > limit:
            yield jsonschema.ValidationError(f"{instance!r} is {size} UTF-8 bytes, over {limit}")
        if limit_kind == "min" and size < limit:
            yield jsonschema.ValidationError(f"{instance!r} is {size} UTF-8 bytes, under {limit}")
    return check


# The byte limits the description gives beside maxLength (see its info.description).
Validator = jsonschema.validators.extend(
    jsonschema.Draft202012Validator,
    {"x-max-utf8-bytes": utf8_bytes("max"), "x-min-utf8-bytes": utf8_bytes("min")})


def load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def pointer(document, ref):
    if not ref.startswith("#/"):
        raise KeyError(f"{ref}: only references inside the document are used")
    node = document
    for part in ref[2:].split("/"):
        part = part.replace("~1", "/").replace("~0", "~")
        if not isinstance(node, dict) or part not in node:
            raise KeyError(f"{ref} does not resolve")
        node = node[part]
    return node


def resolved(document, node, depth=0):
    """`node` with every $ref replaced by what it names (the description has no cycles)."""
    if depth > 50:
        raise KeyError("references nest too deep (a cycle?)")
    if isinstance(node, dict):
        if "$ref" in node:
            target = resolved(document, pointer(document, node["$ref"]), depth + 1)
            rest = {k: v for k, v in node.items() if k != "$ref"}
            if not rest:
                return target
            # A schema beside its $ref applies both, as Draft 2020-12 does.
            return {"allOf": [target, resolved(document, rest, depth + 1)]}
        return {k: resolved(document, v, depth + 1) for k, v in node.items()}
    if isinstance(node, list):
        return [resolved(document, v, depth + 1) for v in node]
    return node


def lint(document):
    faults = []

    def fields(where, node, kind):
        if not isinstance(node, dict):
            faults.append(f"{where}: not an object")
            return {}
        for key in node:
            if key not in ALLOWED[kind] and not str(key).startswith("x-"):
                faults.append(f"{where}: unknown field {key!r}")
        return node

    def deref(where, node):
        if isinstance(node, dict) and "$ref" in node:
            try:
                return pointer(document, node["$ref"])
            except KeyError as e:
                faults.append(f"{where}: {e.args[0]}")
                return {}
        return node

    def schema(where, node):
        try:
            Validator.check_schema(node)
        except jsonschema.SchemaError as e:
            faults.append(f"{where}: not a Draft 2020-12 schema: {e.message}")

    def content(where, node):
        for media_type, media in (node or {}).items():
            media = fields(f"{where}.{media_type}", media, "media")
            if "schema" not in media:
                faults.append(f"{where}.{media_type}: no schema")
            else:
                schema(f"{where}.{media_type}.schema", media["schema"])

    root = fields("document", document, "root")
    if not re.fullmatch(r"3\.1\.\d+", str(root.get("openapi", ""))):
        faults.append("document: openapi must be 3.1.x")
    info = fields("info", root.get("info"), "info")
    for key in ("title", "version"):
        if not isinstance(info.get(key), str):
            faults.append(f"info: {key} missing")
    components = fields("components", root.get("components", {}), "components")
    schemes = components.get("securitySchemes", {})
    for name, scheme in schemes.items():
        scheme = fields(f"securitySchemes.{name}", scheme, "securityScheme")
        if scheme.get("type") == "http" and not scheme.get("scheme"):
            faults.append(f"securitySchemes.{name}: an http scheme needs its scheme")

    def security(where, requirements):
        for requirement in requirements or []:
            for name in requirement:
                if name not in schemes:
                    faults.append(f"{where}: security scheme {name!r} is not defined")

    security("document", root.get("security"))
    for name, node in components.get("schemas", {}).items():
        schema(f"components.schemas.{name}", node)

    operation_ids = set()
    paths = root.get("paths")
    if not isinstance(paths, dict) or not paths:
        faults.append("document: no paths")
        paths = {}
    for path, item in paths.items():
        if not path.startswith("/"):
            faults.append(f"{path}: a path starts with /")
        item = fields(path, item, "path")
        templated = set(re.findall(r"{([^}/]+)}", path))
        shared = [deref(path, p) for p in item.get("parameters", [])]
        operations = [m for m in METHODS if m in item]
        if not operations:
            faults.append(f"{path}: no operation")
        for method in operations:
            where = f"{method.upper()} {path}"
            op = fields(where, item[method], "operation")
            op_id = op.get("operationId")
            if not op_id:
                faults.append(f"{where}: no operationId")
            elif op_id in operation_ids:
                faults.append(f"{where}: operationId {op_id} used twice")
            operation_ids.add(op_id)
            security(where, op.get("security"))
            declared = set()
            for parameter in shared + [deref(where, p) for p in op.get("parameters", [])]:
                parameter = fields(f"{where} parameter", parameter, "parameter")
                if parameter.get("in") == "path":
                    declared.add(parameter.get("name"))
                    if parameter.get("required") is not True:
                        faults.append(f"{where}: path parameter {parameter.get('name')} "
                                      "must be required")
                if "schema" in parameter:
                    schema(f"{where} parameter {parameter.get('name')}", parameter["schema"])
            if declared != templated:
                faults.append(f"{where}: path parameters {sorted(declared)} do not match the "
                              f"path's {sorted(templated)}")
            if "requestBody" in op:
                body = fields(f"{where} requestBody", deref(where, op["requestBody"]),
                              "requestBody")
                if not body.get("content"):
                    faults.append(f"{where}: requestBody without content")
                content(f"{where} requestBody", body.get("content"))
            responses = op.get("responses")
            if not isinstance(responses, dict) or not responses:
                faults.append(f"{where}: no responses")
                continue
            for status, response in responses.items():
                at = f"{where} {status}"
                if not STATUS_KEY.match(str(status)):
                    faults.append(f"{at}: not a status code, a range such as 4XX, or default")
                response = fields(at, deref(at, response), "response")
                if not isinstance(response.get("description"), str):
                    faults.append(f"{at}: a response needs a description")
                for name, header in (response.get("headers") or {}).items():
                    header = fields(f"{at} header {name}", deref(at, header), "header")
                    if "schema" in header:
                        schema(f"{at} header {name}", header["schema"])
                content(at, response.get("content"))

    # Every reference resolves, and every component is used by some reference.
    referenced = set()

    def walk(node, where):
        if isinstance(node, dict):
            ref = node.get("$ref")
            if isinstance(ref, str):
                referenced.add(ref)
                try:
                    pointer(document, ref)
                except KeyError as e:
                    faults.append(f"{where}: {e.args[0]}")
            for key, value in node.items():
                walk(value, f"{where}/{key}")
        elif isinstance(node, list):
            for index, value in enumerate(node):
                walk(value, f"{where}/{index}")

    walk(document, "#")
    used_schemes = {name for requirement in root.get("security", []) for name in requirement}
    for kind, entries in components.items():
        for name in entries:
            if kind == "securitySchemes":
                if name not in used_schemes:
                    faults.append(f"components.{kind}.{name}: never used")
            elif f"#/components/{kind}/{name}" not in referenced:
                faults.append(f"components.{kind}.{name}: never used")
    return faults


class Contract:
    def __init__(self, document):
        self.document = document
        self.routes = []
        for path, item in document["paths"].items():
            names = re.findall(r"{([^}/]+)}", path)
            pattern = re.escape(path)
            for name in names:
                pattern = pattern.replace(re.escape("{" + name + "}"), "([^/]+)")
            self.routes.append((len(names), re.compile(f"^{pattern}$"), names, path, item))
        # A literal path wins over a template that also matches it.
        self.routes.sort(key=lambda route: route[0])

    def schema_errors(self, node, instance):
        schema = resolved(self.document, node)
        errors = sorted(Validator(schema).iter_errors(instance), key=lambda e: list(e.path))
        return ["/".join(str(p) for p in e.absolute_path) + (": " if e.absolute_path else "") +
                e.message for e in errors]

    def check(self, exchange):
        """The faults of one recorded exchange: what was sent, then what was answered."""
        method = exchange["method"]
        api_path = exchange.get("api_path")
        if api_path is None:
            return [f"the path {exchange['path']} is not under the API's base"]
        for _, pattern, names, template, item in self.routes:
            match = pattern.match(api_path)
            if match:
                break
        else:
            return ["no such path in the document"]
        op = item.get(method.lower())
        if op is None:
            return [f"{template} has no {method} in the document"]
        faults = []
        parameters = [resolved(self.document, p)
                      for p in item.get("parameters", []) + op.get("parameters", [])]
        for name, value in zip(names, match.groups()):
            for parameter in parameters:
                if parameter["in"] == "path" and parameter["name"] == name:
                    faults += [f"path parameter {name}: {e}"
                               for e in self.schema_errors(parameter["schema"], value)]

        requirements = op.get("security", self.document.get("security", []))
        schemes = self.document["components"]["securitySchemes"]
        if requirements and not any(
                all((exchange.get("authorization") or "").lower() == schemes[name]["scheme"]
                    for name in requirement) for requirement in requirements):
            faults.append(f"Authorization: {exchange.get('authorization')!r}, "
                          "not the bearer scheme")

        body = exchange.get("body", "")
        content_type = exchange.get("content_type")
        request_body = resolved(self.document, op.get("requestBody")) if "requestBody" in op \
            else None
        if request_body is None:
            if body:
                faults.append("a body where the document has none")
            if content_type is not None:
                faults.append(f"Content-Type {content_type} without a body")
        else:
            media = (content_type or "").split(";")[0].strip().lower()
            if media not in request_body["content"]:
                faults.append(f"Content-Type {content_type!r}, not one of "
                              f"{sorted(request_body['content'])}")
            elif not exchange.get("body_utf8", True):
                faults.append("the body is not UTF-8")
            elif not body and request_body.get("required"):
                faults.append("no body where the document requires one")
            else:
                try:
                    instance = json.loads(body)
                except ValueError as e:
                    faults.append(f"the body is not JSON: {e}")
                else:
                    faults += [f"request body: {e}" for e in self.schema_errors(
                        request_body["content"][media]["schema"], instance)]

        status = str(exchange["status"])
        responses = op["responses"]
        key = status if status in responses else status[0] + "XX"
        if key not in responses:
            key = "default"
        if key not in responses:
            faults.append(f"answer {status}: not an answer the document describes")
            return faults
        response = resolved(self.document, responses[key])
        declared = response.get("content") or {}
        if declared:
            answered = (exchange.get("answer_content_type") or "").split(";")[0].strip().lower()
            if answered not in declared:
                faults.append(f"answer {status}: Content-Type {answered!r}, not one of "
                              f"{sorted(declared)}")
            else:
                try:
                    instance = json.loads(exchange.get("answer", ""))
                except ValueError as e:
                    faults.append(f"answer {status}: not JSON: {e}")
                else:
                    faults += [f"answer {status}: {e}" for e in self.schema_errors(
                        declared[answered]["schema"], instance)]
        return faults


def check(document, records):
    contract = Contract(document)
    faults = []
    for record in records:
        try:
            with open(record, encoding="utf-8") as f:
                lines = f.read().split("\n")
        except OSError as e:
            faults.append(f"{record}: {e.strerror}")
            continue
        # The stand-in may still be writing: an unfinished last line is not an exchange yet.
        for number, line in enumerate(lines[:-1], 1):
            try:
                exchange = json.loads(line)
            except ValueError as e:
                faults.append(f"{record}:{number}: not a record: {e}")
                continue
            for fault in contract.check(exchange):
                faults.append(f"{record}:{number}: {exchange['method']} {exchange['path']} -> "
                              f"{exchange['status']}: {fault}")
    return faults


def main(argv):
    if len(argv) < 3 or argv[1] not in ("lint", "check") or (argv[1] == "lint") != (len(argv) == 3):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        document = load(argv[2])
    except (OSError, yaml.YAMLError) as e:
        print(f"{argv[2]}: {e}")
        return 1
    faults = lint(document)
    if not faults and argv[1] == "check":
        faults = check(document, argv[3:])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
