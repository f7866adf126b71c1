#!/usr/bin/python3
"""The check of back-end traffic against docs/backend-api.yaml: that it passes what tessarune
sends, and that it fails the run on what tessarune must never send or the back end never answer.
"""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DOCUMENT = os.path.join(HERE, "..", "..", "docs", "backend-api.yaml")
CHECKER = os.path.join(HERE, "check_contract.py")


def exchange(method, api_path, body=None, status=200, answer=None):
    """One record line as tessarune-backend --record writes it."""
    return {
        "method": method, "path": "/api" + api_path, "api_path": api_path,
        "authorization": "Bearer",
        "content_type": None if body is None else "application/json",
        "body": "" if body is None else json.dumps(body, ensure_ascii=False),
        "body_utf8": True, "status": status,
        "answer_content_type": None if answer is None else "application/json",
        "answer": "" if answer is None else json.dumps(answer),
    }


ALARM = {"alarm_value": True, "category_topic": "3", "location_custom_id": "12",
         "message": "Zone 1", "name": "Brand hal 2", "unique_id": "12Brand_hal_2"}

# One exchange of every call tessarune makes, as it makes them.
SENT = [
    exchange("GET", "/Locations", answer={"locations": [{"custom_id": "012", "name": "Hal",
                                                         "internal": 7}]}),
    exchange("GET", "/Categories", answer={"categories": []}),
    exchange("POST", "/Locations", {"custom_id": "12", "name": "é"}, 201),
    exchange("PUT", "/Locations/CustomId/12", {"custom_id": "12", "name": "Undefined name"}),
    exchange("DELETE", "/Locations/CustomId/7", status=204),
    exchange("POST", "/Categories", {"location_custom_id": "12", "name": "", "topic": "3"}, 201),
    exchange("PUT", "/Categories/Locations/CustomId/12/Topic/3",
             {"location_custom_id": "12", "name": "x" * 40, "topic": "3"}),
    exchange("DELETE", "/Categories/Locations/CustomId/12/Topic/3", status=204),
    exchange("POST", "/Categories/Alarm", ALARM, 201),
    exchange("POST", "/Categories/Alarm", dict(ALARM, alarm_value=False, message="é" * 50), 500),
    exchange("POST", "/Interface/Watchdog", {"next_kick_before_secs": 30}, 401),
    exchange("POST", "/Interface/Watchdog", {"next_kick_before_secs": 3600}, 307),
]


def changed(index, **fields):
    record = copy.deepcopy(SENT[index])
    record.update(fields)
    return record


def with_body(index, **members):
    record = copy.deepcopy(SENT[index])
    body = json.loads(record["body"])
    for name, value in members.items():
        if value is None:
            body.pop(name)
        else:
            body[name] = value
    record["body"] = json.dumps(body, ensure_ascii=False)
    return record


renamed = with_body(8, category_topic=None)
renamed["body"] = renamed["body"][:-1] + ', "categry_topic": "3"}'

# (what is wrong, the exchange, a piece of the fault the check must report)
WRONG = [
    ("a renamed member", renamed, "'categry_topic' was unexpected"),
    ("a member missing", with_body(8, unique_id=None), "'unique_id' is a required property"),
    ("an alarm name over 40 bytes in 21 characters", with_body(8, name="é" * 21),
     "42 UTF-8 bytes, over 40"),
    ("a message over 100 bytes", with_body(8, message="x" * 101), "over 100"),
    ("a unique_id with a space", with_body(8, unique_id="12 Brand"), "does not match"),
    ("a location number as a JSON number", with_body(8, location_custom_id=12),
     "12 is not of type 'string'"),
    ("a number with a leading zero", with_body(2, custom_id="012"), "does not match"),
    ("a location name of one byte", with_body(2, name="x"), "1 UTF-8 bytes, under 2"),
    ("a kick under 30 s", with_body(10, next_kick_before_secs=29), "less than the minimum"),
    ("a kick over an hour", with_body(10, next_kick_before_secs=3601), "greater than the maximum"),
    ("a body on a delete", changed(4, body="{}", content_type="application/json"),
     "a body where the document has none"),
    ("a write without its content type", changed(2, content_type="text/plain"),
     "Content-Type 'text/plain'"),
    ("a body that is not UTF-8", changed(2, body_utf8=False), "not UTF-8"),
    ("no bearer token", changed(8, authorization="Basic"), "not the bearer scheme"),
    ("a path the document does not have", changed(8, api_path="/Alarm", path="/api/Alarm"),
     "no such path"),
    ("a method the document does not have", changed(4, method="PATCH"), "has no PATCH"),
    ("a request that missed the base", changed(8, api_path=None, path="/Categories/Alarm"),
     "not under the API's base"),
    ("a list member the service cannot read",
     changed(0, answer=json.dumps({"locations": [{"custom_id": 1, "name": "Hal"}]})),
     "answer 200: locations/0/custom_id"),
    ("a list without its member", changed(1, answer="{}"), "'categories' is a required"),
    ("an answer of a status the document does not give", changed(8, status=100),
     "not an answer the document describes"),
]


def run_checker(*args):
    result = subprocess.run([sys.executable, CHECKER, *args], capture_output=True, text=True,
                            timeout=60)
    return result.returncode, result.stdout + result.stderr


def record_file(directory, records, name="record.jsonl"):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        for record in records:
            f.write(json.dumps(record) + "\n")
    return path


class Contract(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_the_document_passes_its_lint(self):
        self.assertEqual(run_checker("lint", DOCUMENT), (0, ""))

    def test_the_lint_finds_a_misspelt_field_and_a_dangling_reference(self):
        with open(DOCUMENT, encoding="utf-8") as f:
            text = f.read()
        broken = text.replace("      requestBody:", "      requestbody:", 1).replace(
            "#/components/schemas/AlarmEvent", "#/components/schemas/Alarm", 1)
        path = os.path.join(self.dir.name, "broken.yaml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(broken)
        status, output = run_checker("lint", path)
        self.assertEqual(status, 1)
        self.assertIn("unknown field 'requestbody'", output)
        self.assertIn("#/components/schemas/Alarm does not resolve", output)

    def test_every_call_tessarune_makes_passes(self):
        self.assertEqual(run_checker("check", DOCUMENT, record_file(self.dir.name, SENT)), (0, ""))

    def test_each_fault_fails_the_check_and_is_named(self):
        # One record holding all of them: each line's faults come out under its own number.
        path = record_file(self.dir.name, [case[1] for case in WRONG])
        status, output = run_checker("check", DOCUMENT, path)
        self.assertEqual(status, 1)
        lines = output.splitlines()
        for number, (what, _, fault) in enumerate(WRONG, 1):
            with self.subTest(what):
                mine = [line for line in lines if line.startswith(f"{path}:{number}: ")]
                self.assertTrue(any(fault in line for line in mine), f"{fault!r} not in {mine}")

    def test_an_unfinished_last_line_waits_and_a_missing_record_fails(self):
        path = record_file(self.dir.name, SENT[:1])
        with open(path, "a", encoding="utf-8") as f:
            f.write('{"method":"PO')
        self.assertEqual(run_checker("check", DOCUMENT, path), (0, ""))
        status, output = run_checker("check", DOCUMENT, os.path.join(self.dir.name, "none"))
        self.assertEqual(status, 1)
        self.assertIn("No such file", output)


if __name__ == "__main__":
    unittest.main()
