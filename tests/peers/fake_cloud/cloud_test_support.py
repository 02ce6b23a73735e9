#!/usr/bin/env python3
"""What the fake cloud's own tests share: the fake cloud as a process, a test case with one plain-HTTP fake cloud
for its class (reset before each test), and one with the shipping world's paths and a sample PDF beside it."""

import http.client
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree

AGENT = "/api/v1/machine-agent"
SHIPPING = "/api/v1/machine-shipping"


class FakeCloudProcess:
    def __init__(self, *arguments):
        self.folder = tempfile.TemporaryDirectory(prefix="brenvia-fake-cloud-test-")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "fake_cloud.py"), "--workdir", self.folder.name] + list(arguments),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("FAKE_CLOUD_READY"):
            self.close()
            raise RuntimeError("fake cloud did not start: " + line + self.process.stderr.read())
        fields = dict(item.split("=", 1) for item in line.split()[1:])
        self.port = int(fields["port"])
        self.control_port = int(fields["control_port"])
        self.ca_file = fields["ca_file"]

    def control(self, method, path, document=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=10)
        connection.request(method, path, body=None if document is None else json.dumps(document))
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
        return json.loads(data or b"{}")

    def close(self):
        if self.process.poll() is None:
            try:
                self.control("POST", "/shutdown")
                self.process.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        self.folder.cleanup()


class CloudCase(unittest.TestCase):
    """One fake cloud without TLS for the class; a clean one (no rules, no log, an empty world) for each test."""

    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloudProcess("--tls", "none")

    @classmethod
    def tearDownClass(cls):
        cls.cloud.close()

    def setUp(self):
        self.cloud.control("POST", "/reset")

    def send(self, method, path, body=None, content_type="application/json"):
        """(status, raw reply body) of one request to the cloud port."""
        connection = http.client.HTTPConnection("127.0.0.1", self.cloud.port, timeout=10)
        connection.request(method, path, body=body, headers={"Content-Type": content_type})
        reply = connection.getresponse()
        raw = reply.read()
        connection.close()
        return reply.status, raw


class WorldCase(CloudCase):
    """CloudCase with a sample PDF file for the class: `pdf_prefix` names it, `pdf_bytes` are its bytes."""

    pdf_prefix = "brenvia-world-"
    pdf_bytes = b"%PDF-1.4 sample"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pdf = tempfile.NamedTemporaryFile(prefix=cls.pdf_prefix, suffix=".pdf", delete=False)
        cls.pdf.write(cls.pdf_bytes)
        cls.pdf.close()

    @classmethod
    def tearDownClass(cls):
        os.unlink(cls.pdf.name)
        super().tearDownClass()
