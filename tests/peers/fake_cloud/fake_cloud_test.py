#!/usr/bin/env python3
"""The fake cloud itself, over real loopback sockets: its strict multipart/form-data reading and serving a
given certificate. Run: python3 -m unittest fake_cloud_test (from this folder), or through CTest."""

import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, HERE)
import fake_cloud  # noqa: E402  (for make_pki)
import cloud_test_support as support  # noqa: E402
from cloud_test_support import FakeCloudProcess  # noqa: E402


def post(port, content_type, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("POST", "/api/v1/upload", body=body, headers={"Content-Type": content_type})
    reply = connection.getresponse()
    status, data = reply.status, reply.read()
    connection.close()
    return status, data


GOOD_BODY = (b"--B\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n{}"
             b"\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n"
             b"Content-Type: application/pdf\r\n\r\n%PDF-\x00\xff\r\n--\r\n--B--\r\n")


def part(headers, body=b"x"):
    return headers + b"\r\n\r\n" + body


class MultipartReading(support.CloudCase):
    def setUp(self):
        super().setUp()
        self.cloud.control("PUT", "/rules", {"rules": [
            {"method": "POST", "path": "/api/v1/upload", "status": 200, "body": "{}"}]})

    def records(self):
        return self.cloud.control("GET", "/requests?settled_ms=2000")["requests"]

    def test_well_formed_body_is_recorded_part_by_part(self):
        status, _ = post(self.cloud.port, "multipart/form-data; boundary=B", GOOD_BODY)
        self.assertEqual(status, 200)
        [record] = self.records()
        self.assertNotIn("multipart_error", record)
        pdf = b"%PDF-\x00\xff\r\n--"  # CR LF "--" without the boundary is data
        self.assertEqual(record["parts"], [
            {"name": "metadata", "filename": None, "content_type": "application/json",
             "body_b64": base64.b64encode(b"{}").decode(), "sha256": hashlib.sha256(b"{}").hexdigest(), "size": 2},
            {"name": "file", "filename": "a.pdf", "content_type": "application/pdf",
             "body_b64": base64.b64encode(pdf).decode(), "sha256": hashlib.sha256(pdf).hexdigest(), "size": len(pdf)},
        ])

    def test_quoted_boundary_and_empty_part_body(self):
        body = b"--a b\r\nContent-Disposition: form-data; name=n\r\n\r\n\r\n--a b--\r\n"
        status, _ = post(self.cloud.port, 'Multipart/Form-Data; boundary="a b"', body)
        self.assertEqual(status, 200)
        [record] = self.records()
        self.assertEqual(record["parts"][0]["name"], "n")
        self.assertEqual(record["parts"][0]["size"], 0)
        self.assertIsNone(record["parts"][0]["content_type"])

    def test_malformed_bodies_are_refused_with_the_reason(self):
        disposition = b"Content-Disposition: form-data; name=\"m\""
        cases = [
            ("no boundary parameter", "multipart/form-data", GOOD_BODY, "boundary missing"),
            ("boundary over 70 characters", "multipart/form-data; boundary=" + "b" * 71, GOOD_BODY,
             "not a valid boundary"),
            ("preamble", "multipart/form-data; boundary=B", b"hello\r\n" + GOOD_BODY, "does not start"),
            ("final delimiter missing", "multipart/form-data; boundary=B",
             b"--B\r\n" + part(disposition) + b"\r\n--B\r\n" + part(disposition), "final delimiter missing"),
            ("body cut after a part", "multipart/form-data; boundary=B", GOOD_BODY[:-8], "final delimiter missing"),
            ("boundary inside a part", "multipart/form-data; boundary=B",
             b"--B\r\n" + part(disposition, b"a--Bb") + b"\r\n--B--\r\n", "boundary occurs inside"),
            ("delimiter followed by other text", "multipart/form-data; boundary=B",
             b"--B\r\n" + part(disposition, b"a\r\n--Bx") + b"\r\n--B--\r\n", "boundary occurs inside"),
            ("data after the final delimiter", "multipart/form-data; boundary=B", GOOD_BODY + b"tail",
             "after the final delimiter"),
            ("part without name", "multipart/form-data; boundary=B",
             b"--B\r\n" + part(b"Content-Disposition: form-data; filename=\"a\"") + b"\r\n--B--\r\n", "no name"),
            ("part with an empty name", "multipart/form-data; boundary=B",
             b"--B\r\n" + part(b"Content-Disposition: form-data; name=\"\"") + b"\r\n--B--\r\n", "no name"),
            ("part without headers", "multipart/form-data; boundary=B", b"--B\r\n\r\nx\r\n--B--\r\n",
             "no Content-Disposition"),
            ("not form-data", "multipart/form-data; boundary=B",
             b"--B\r\n" + part(b"Content-Disposition: attachment; name=\"m\"") + b"\r\n--B--\r\n", "not form-data"),
            ("bare LF in the part head", "multipart/form-data; boundary=B",
             b"--B\r\n" + part(disposition + b"\nContent-Type: a/b") + b"\r\n--B--\r\n", "CR LF"),
            ("header repeated", "multipart/form-data; boundary=B",
             b"--B\r\n" + part(disposition + b"\r\n" + disposition) + b"\r\n--B--\r\n", "repeated"),
            ("name repeated", "multipart/form-data; boundary=B",
             b"--B\r\n" + part(disposition + b"; name=\"n\"") + b"\r\n--B--\r\n", "repeated"),
            ("unterminated quote", "multipart/form-data; boundary=B",
             b"--B\r\n" + part(b"Content-Disposition: form-data; name=\"m") + b"\r\n--B--\r\n", "unterminated"),
            ("no blank line after the head", "multipart/form-data; boundary=B",
             b"--B\r\n" + disposition + b"\r\n--B--\r\n", "no blank line"),
            ("no parts", "multipart/form-data; boundary=B", b"--B--\r\n", "no part"),
        ]
        for name, content_type, body, reason in cases:
            with self.subTest(name):
                self.cloud.control("DELETE", "/requests")
                status, data = post(self.cloud.port, content_type, body)
                self.assertEqual(status, 400)
                self.assertIn(reason, json.loads(data)["message"])
                [record] = self.records()
                self.assertIn(reason, record["multipart_error"])
                self.assertNotIn("parts", record)

    def test_refusal_leaves_the_rule_for_the_next_request(self):
        self.cloud.control("PUT", "/rules", {"rules": [
            {"method": "POST", "path": "/api/v1/upload", "times": 1, "status": 201, "body": "{}"}]})
        self.assertEqual(post(self.cloud.port, "multipart/form-data; boundary=B", b"junk")[0], 400)
        self.assertEqual(post(self.cloud.port, "multipart/form-data; boundary=B", GOOD_BODY)[0], 201)

    def test_other_content_types_are_not_parsed(self):
        for content_type in ("application/json", "multipart/mixed; boundary=B"):
            with self.subTest(content_type):
                self.cloud.control("DELETE", "/requests")
                self.assertEqual(post(self.cloud.port, content_type, b"--junk")[0], 200)
                [record] = self.records()
                self.assertNotIn("parts", record)
                self.assertNotIn("multipart_error", record)


class SlowReplies(support.CloudCase):
    """Drip and hang: a client that gives up leaves an "aborted" record behind."""

    @staticmethod
    def read_to_end(client):
        """Everything the cloud sends on `client` until it closes the connection; then closes it too."""
        data = b""
        while True:
            piece = client.recv(65536)
            if not piece:
                break
            data += piece
        client.close()
        return data

    def open_exchange(self, rule):
        self.cloud.control("PUT", "/rules", {"rules": [dict(rule, path="/api/v1/slow")]})
        client = socket.create_connection(("127.0.0.1", self.cloud.port), timeout=30)
        client.sendall(b"GET /api/v1/slow HTTP/1.1\r\nHost: x\r\n\r\n")
        return client

    def settled_record(self):
        [record] = self.cloud.control("GET", "/requests?settled_ms=20000")["requests"]
        return record

    def test_drip_sends_the_reply_unchanged(self):
        data = self.read_to_end(self.open_exchange({"status": 200, "body": "drip", "drip_ms": 5}))
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertTrue(data.endswith(b"\r\n\r\ndrip"))
        record = self.settled_record()
        self.assertEqual(record["response_state"], "complete")
        self.assertEqual(record["response_bytes_sent"], len(data))

    def test_body_file_is_served_with_its_digest_in_a_header(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "label.pdf")
            content = b"%PDF-1.4\n" + bytes(range(256)) * 40
            with open(path, "wb") as served:
                served.write(content)
            data = self.read_to_end(self.open_exchange({"status": 200, "body_file": path,
                                                         "headers": [["X-Label-SHA256", "{{body_sha256}} "]]}))
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertEqual(body, content)
        self.assertIn(("X-Label-SHA256: %s" % hashlib.sha256(content).hexdigest()).encode(), head)
        self.assertIn(b"Content-Length: %d" % len(content), head)

    def test_client_leaving_a_drip_aborts_it(self):
        client = self.open_exchange({"status": 200, "body": "x" * 1000, "drip_ms": 100})
        self.assertEqual(client.recv(1), b"H")
        client.close()
        record = self.settled_record()
        self.assertEqual(record["response_state"], "aborted")
        self.assertLess(record["response_bytes_sent"], 100)

    def answer(self, rule, body):
        self.cloud.control("PUT", "/rules", {"rules": [dict(rule, path="/api/v1/up")]})
        connection = http.client.HTTPConnection("127.0.0.1", self.cloud.port, timeout=10)
        connection.request("POST", "/api/v1/up", body=json.dumps(body).encode())
        reply = connection.getresponse()
        document = json.loads(reply.read())
        connection.close()
        self.assertEqual(reply.status, 200)
        self.assertTrue(document["success"])
        return document["data"]

    def test_generated_answers_follow_the_request(self):
        items = {"items": [{"eventId": "a", "sourceOrderRef": "R1"}, {"eventId": "b", "sourceOrderRef": "R2"},
                           {"eventId": "c", "sourceOrderRef": "R3"}]}
        scripted = {"b": {"status": "FAILED", "retryable": True, "errorMessage": "busy"}}
        data = self.answer({"answer": "items", "item_results": scripted}, items)
        self.assertEqual(data["results"], [{"eventId": "a", "status": "SUCCESS"},
                                           {"eventId": "b", "status": "FAILED", "retryable": True,
                                            "errorMessage": "busy"},
                                           {"eventId": "c", "status": "SUCCESS"}])
        data = self.answer({"answer": "review_facts", "item_results": {"a": {"status": "DUPLICATE"}},
                            "item_default": {"status": "UPDATED"}}, items)
        self.assertEqual((data["itemCount"], data["successCount"], data["failedCount"], data["duplicateCount"]),
                         (3, 2, 0, 1))
        self.assertEqual(data["results"][1], {"eventId": "b", "sourceOrderRef": "R2", "status": "UPDATED"})
        rounds = [self.answer({"answer": "sync_run", "targets": [["G", True]]}, {})["syncRound"] for _ in range(3)]
        self.assertEqual(rounds[1:], [rounds[0] + 1, rounds[0] + 2])

    def test_hang_sends_the_head_and_then_nothing(self):
        client = self.open_exchange({"status": 200, "body": "never", "hang_after_headers": True})
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            piece = client.recv(1)
            self.assertTrue(piece, "connection closed inside the head")
            head += piece
        self.assertIn(b"Content-Length: 5\r\n", head)
        client.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            client.recv(1)
        client.close()
        record = self.settled_record()
        self.assertEqual(record["response_state"], "aborted")
        self.assertEqual(record["response_bytes_sent"], len(head))


class PrintAttempts(support.CloudCase):
    """The "print_attempts" answer: the cloud's print attempts kept across requests and connections."""

    SHIPMENT = "01HZY3K8D2W6Q9V5T7R4N0M1PX"
    ATTEMPT = "attempt-0123456789abcdef"

    def setUp(self):
        super().setUp()
        self.cloud.control("PUT", "/rules", {"rules": [self.generated_rule()]})

    @staticmethod
    def generated_rule():
        return {"method": "POST", "path_prefix": "/api/v1/machine-shipping/", "answer": "print_attempts",
                "reprint_shipments": {"RA-1": PrintAttempts.SHIPMENT}}

    def post(self, path, document=None):
        """(HTTP status, the envelope) of one POST on a connection of its own."""
        connection = http.client.HTTPConnection("127.0.0.1", self.cloud.port, timeout=10)
        body = b"" if document is None else json.dumps(document).encode()
        connection.request("POST", "/api/v1/machine-shipping/" + path, body=body,
                           headers={"Content-Type": "application/json"})
        reply = connection.getresponse()
        status, envelope = reply.status, json.loads(reply.read())
        connection.close()
        return status, envelope

    def begin(self, parcel="P1", digest="AB" * 32, printer="Label 1", attempt=ATTEMPT):
        return self.post("shipments/%s/print-attempts" % self.SHIPMENT,
                         {"attemptId": attempt, "parcelUniqueId": parcel, "labelSha256": digest,
                          "printerName": printer})

    def step(self, action, document=None, attempt=ATTEMPT):
        return self.post("print-attempts/%s/%s" % (attempt, action), document)

    def status_of(self, answer):
        status, envelope = answer
        return envelope["data"]["status"] if status == 200 else status

    def stored(self):
        return self.cloud.control("GET", "/print-attempts")["attempts"]

    def test_begin_makes_a_prepared_attempt_and_answers_it_again(self):
        status, envelope = self.begin()
        self.assertEqual(status, 200)
        self.assertEqual(envelope["data"], {
            "attemptId": self.ATTEMPT, "purpose": "INITIAL", "shipmentUniqueId": self.SHIPMENT,
            "parcelUniqueId": "P1", "deviceUniqueId": "fake-device", "status": "PREPARED",
            "printerName": "Label 1", "spoolerJobId": None, "completionMode": None})
        self.assertEqual(self.begin(digest="ab" * 32), (status, envelope))  # the digest in either case
        self.assertEqual(self.status_of(self.step("abort")), "ABORTED")
        # A begin repeated after the attempt moved answers it as it stands.
        self.assertEqual(self.status_of(self.begin()), "ABORTED")
        for other in ({"parcel": "P2"}, {"digest": "cd" * 32}, {"printer": "Label 2"}):
            with self.subTest(other):
                self.assertEqual(self.begin(**other)[0], 409)
        [record] = self.stored()
        self.assertEqual((record["status"], record["labelSha256"]), ("ABORTED", "ab" * 32))

    def test_each_step_moves_a_prepared_attempt_once_and_repeats_only_itself(self):
        complete = {"spoolerJobId": 7, "completionMode": "STRICT_SPOOLER"}
        unknown = {"spoolerJobId": None, "errorCode": "PRINT_SUBMISSION_UNKNOWN", "errorMessage": "check"}
        steps = {"complete": complete, "abort": None, "unknown": unknown}
        # (first step, its status, {step repeated: its HTTP status})
        cases = [
            ("complete", "COMPLETED", {"complete": 200, "abort": 409, "unknown": 409}),
            ("abort", "ABORTED", {"complete": 409, "abort": 200, "unknown": 409}),
            ("unknown", "RESULT_UNKNOWN", {"complete": 409, "abort": 409, "unknown": 200}),
        ]
        for index, (first, final, repeats) in enumerate(cases):
            attempt = "attempt-%016d" % index
            with self.subTest(first):
                self.begin(attempt=attempt)
                self.assertEqual(self.status_of(self.step(first, steps[first], attempt)), final)
                for action, expected in repeats.items():
                    self.assertEqual(self.step(action, steps[action], attempt)[0], expected, action)
                self.assertEqual(self.stored()[index]["status"], final)
        # The deferred completion is a completion; another job or mode is not the same one.
        attempt = "attempt-%016d" % len(cases)
        self.begin(attempt=attempt)
        status, envelope = self.step("complete", dict(complete, deferOnly=True), attempt)
        self.assertEqual((status, envelope["data"]["spoolerJobId"], envelope["data"]["completionMode"]),
                         (200, 7, "STRICT_SPOOLER"))
        self.assertEqual(self.step("complete", dict(complete, spoolerJobId=8), attempt)[0], 409)
        self.assertEqual(self.step("complete", dict(complete, completionMode="QUEUE_IDLE"), attempt)[0], 409)

    def test_result_unknown_keeps_its_job(self):
        self.begin()
        check = {"errorCode": "PRINT_JOB_RESULT_UNKNOWN", "errorMessage": "check"}
        status, envelope = self.step("unknown", dict(check, spoolerJobId=7))
        self.assertEqual((status, envelope["data"]["spoolerJobId"]), (200, 7))
        self.assertEqual(self.step("unknown", dict(check, spoolerJobId=7))[0], 200)
        self.assertEqual(self.step("unknown", dict(check, spoolerJobId=None))[1]["data"]["spoolerJobId"], 7)
        self.assertEqual(self.step("unknown", dict(check, spoolerJobId=8))[0], 409)
        self.assertEqual(self.stored()[0]["errorCode"], "PRINT_JOB_RESULT_UNKNOWN")

    def test_unknown_attempts_bad_bodies_and_other_routes(self):
        for action in ("complete", "abort", "unknown"):
            with self.subTest(action):
                status, envelope = self.step(action, {"spoolerJobId": 7, "completionMode": "STRICT_SPOOLER",
                                                      "errorCode": "X", "errorMessage": "y"})
                self.assertEqual((status, envelope["success"], envelope["code"]), (404, False, 404))
        self.begin()
        refused = [
            ("complete", {"spoolerJobId": 0, "completionMode": "STRICT_SPOOLER"}),
            ("complete", {"spoolerJobId": 7}),
            ("complete", {"spoolerJobId": 7, "completionMode": "STRICT_SPOOLER", "deferOnly": None}),
            ("unknown", {"spoolerJobId": 0, "errorCode": "X", "errorMessage": "y"}),
            ("unknown", {"errorCode": " ", "errorMessage": "y"}),
        ]
        for action, document in refused:
            with self.subTest(document):
                self.assertEqual(self.step(action, document)[0], 400)
        self.assertEqual(self.post("shipments/%s/print-attempts" % self.SHIPMENT, {"attemptId": self.ATTEMPT})[0],
                         400)
        self.assertEqual(self.post("print-attempts/%s/resume" % self.ATTEMPT)[0], 404)
        self.assertEqual(self.stored()[0]["status"], "PREPARED")

    def test_reprint_begins_for_the_shipment_of_its_authorization(self):
        request = {"attemptId": self.ATTEMPT, "parcelUniqueId": "P1", "labelSha256": "ab" * 32,
                   "printerName": "Label 1"}
        status, envelope = self.post("reprint-authorizations/RA-1/begin",
                                     {"bridgeSessionId": "0f8fad5b-d9cb-469f-a165-70867728950e", "request": request})
        self.assertEqual((status, envelope["data"]["purpose"], envelope["data"]["shipmentUniqueId"]),
                         (200, "REPRINT", self.SHIPMENT))
        self.assertEqual(self.post("reprint-authorizations/RA-2/begin", {"request": request})[0], 404)
        # The same attempt id begun as an initial print is another print.
        self.assertEqual(self.begin(digest="ab" * 32)[0], 409)

    def test_scripted_failure_before_the_rule_leaves_the_attempt_where_it_was(self):
        self.begin()
        failure = {"method": "POST", "path": "/api/v1/machine-shipping/print-attempts/%s/complete" % self.ATTEMPT,
                   "times": 1, "status": 503, "headers": [["Content-Type", "application/json"]],
                   "body": '{"success":false,"code":503,"message":"busy"}'}
        self.cloud.control("PUT", "/rules", {"rules": [failure, self.generated_rule()]})
        complete = {"spoolerJobId": 7, "completionMode": "STRICT_SPOOLER"}
        self.assertEqual(self.step("complete", complete)[0], 503)
        self.assertEqual(self.stored()[0]["status"], "PREPARED")
        self.assertEqual(self.status_of(self.step("complete", complete)), "COMPLETED")
        self.cloud.control("POST", "/reset")
        self.assertEqual(self.stored(), [])


class GivenCertificate(unittest.TestCase):
    def test_serves_the_given_certificate(self):
        with tempfile.TemporaryDirectory(prefix="brenvia-fake-cloud-pki-") as pki:
            ca_file, cert, key = fake_cloud.make_pki(pki, False)
            cloud = FakeCloudProcess("--cert-file", cert, "--key-file", key)
            try:
                self.assertEqual(cloud.ca_file, "")
                self.assertEqual(os.listdir(cloud.folder.name), [])  # no PKI of its own
                context = ssl.create_default_context(cafile=ca_file)
                connection = http.client.HTTPSConnection("127.0.0.1", cloud.port, context=context, timeout=10)
                connection.request("GET", "/api/v1/anything")
                self.assertEqual(connection.getresponse().status, 404)  # no rule, but TLS worked
                connection.close()
            finally:
                cloud.close()

    def test_certificate_and_key_go_together(self):
        with tempfile.TemporaryDirectory() as work:
            result = subprocess.run([sys.executable, os.path.join(HERE, "fake_cloud.py"), "--workdir", work,
                                     "--cert-file", os.path.join(work, "c.pem")], capture_output=True, text=True)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("go together", result.stderr)


if __name__ == "__main__":
    unittest.main()
