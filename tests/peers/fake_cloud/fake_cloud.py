#!/usr/bin/env python3
"""A scripted stand-in for the cloud, for tests on loopback.

One process serves the cloud on 127.0.0.1 (HTTPS with a CA made at start, or plain HTTP) and a control API
on a second, plain-HTTP loopback port. A test scripts the replies per method and path through the control
API, lets the program under test talk to the cloud port, then reads back every request exactly as it came
(raw request head and body).

Start:  fake_cloud.py --workdir DIR [--tls default|none|tls13-only|tls11-only] [--cert ca-signed|self-signed]
                      [--port N]
Prints one line when ready:
  FAKE_CLOUD_READY port=<cloud port> control_port=<control port> scheme=<https|http> ca_file=<path>

Control API (JSON bodies):
  PUT    /rules      {"rules": [rule, ...]}   replace the script
  POST   /rules      rule                     add one rule at the end
  GET    /requests   {"requests": [record, ...], "tls_failures": [text, ...]}
                     ?settled_ms=N waits up to N ms until every reply has been sent or cut off
  DELETE /requests   forget the records
  POST   /reset      forget rules and records
  POST   /shutdown   stop the process

A rule (every member but "status" optional):
  method, path (exact request target, query included) or path_prefix, times (how often it applies),
  status, reason, headers [[name, value], ...] (sent in this order),
  body (text) | body_b64 | body_fill {"byte": "x", "count": n},
  content_length (a number to announce instead of the real length; null: no Content-Length header),
  chunked (bool), chunk_size, delay_ms (before the status line), stall_after_bytes + stall_ms (pause inside
  the body), truncate_after_bytes (send that much of the body, then close), no_connection_close (bool).
A request that no rule matches gets 404 with a small JSON envelope.

A record: index, head_b64 (request line and header lines exactly as received, with the blank line),
body_b64 (the body, de-chunked), tls_version, response_state ("pending", "complete", "aborted"),
response_bytes_sent.
"""

import argparse
import base64
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

MAX_HEAD_BYTES = 1 << 20
MAX_BODY_BYTES = 256 << 20


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.rules = []
        self.records = []
        self.tls_failures = []
        self.handshakes = 0  # TLS handshakes under way

    def match(self, method, target):
        with self.lock:
            for rule in self.rules:
                if rule.get("method") not in (None, method):
                    continue
                if "path" in rule and rule["path"] != target:
                    continue
                if "path_prefix" in rule and not target.startswith(rule["path_prefix"]):
                    continue
                remaining = rule.get("times")
                if remaining is not None:
                    if remaining <= 0:
                        continue
                    rule["times"] = remaining - 1
                return dict(rule)
        return None

    def add_record(self, record):
        with self.lock:
            record["index"] = len(self.records)
            self.records.append(record)
            self.lock.notify_all()

    def settle(self, record, state, sent):
        with self.lock:
            record["response_state"] = state
            record["response_bytes_sent"] = sent
            self.lock.notify_all()

    def snapshot(self, settled_ms):
        deadline = time.monotonic() + settled_ms / 1000.0
        with self.lock:
            while self.handshakes or any(r["response_state"] == "pending" for r in self.records):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.lock.wait(left)
            return {"requests": [dict(r) for r in self.records], "tls_failures": list(self.tls_failures)}


def run_openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_pki(workdir, self_signed):
    """A CA and a server certificate for 127.0.0.1 and localhost, made with the openssl command line."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run_openssl(["req", "-x509"] + ec + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                 "-subj", "/CN=Brenvia Fake Cloud Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"], workdir)
    with open(os.path.join(workdir, "server.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    if self_signed:
        run_openssl(["req", "-x509"] + ec + ["-keyout", "server.key", "-out", "server.pem", "-days", "2",
                     "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                     "-addext", "extendedKeyUsage=serverAuth"], workdir)
    else:
        run_openssl(["req"] + ec + ["-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"], workdir)
        run_openssl(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                     "-out", "server.pem", "-days", "2", "-extfile", "server.ext"], workdir)
    return os.path.join(workdir, "ca.pem"), os.path.join(workdir, "server.pem"), os.path.join(workdir, "server.key")


def make_ssl_context(mode, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if mode == "default":
        context.minimum_version = ssl.TLSVersion.TLSv1_2
    elif mode == "tls13-only":
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.maximum_version = ssl.TLSVersion.TLSv1_3
    elif mode == "tls11-only":
        # OpenSSL 3 offers TLS 1.1 only at security level 0.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    return context


class ClientGone(Exception):
    pass


class CloudHandler(http.server.BaseHTTPRequestHandler):
    """Reads one request by hand (to keep its head byte for byte) and plays the scripted reply."""

    server_version = "FakeCloud"
    tls_failed = False

    def setup(self):
        self.request.settimeout(30)
        context = self.server.ssl_context
        if context is not None:
            state = self.server.state
            with state.lock:
                state.handshakes += 1
            try:
                self.request = context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as error:
                with state.lock:
                    state.tls_failures.append(str(error))
                self.tls_failed = True
            finally:
                with state.lock:
                    state.handshakes -= 1
                    state.lock.notify_all()
        super().setup()

    def handle(self):
        if self.tls_failed:
            return
        try:
            self.handle_exchange()
        except (OSError, ValueError):
            pass

    def read_head(self):
        head = b""
        request_line = self.rfile.readline(MAX_HEAD_BYTES)
        if not request_line:
            return None, None, None
        head += request_line
        headers = []
        while True:
            line = self.rfile.readline(MAX_HEAD_BYTES)
            head += line
            if line in (b"\r\n", b"\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name.strip().lower(), value.strip()))
        return head, request_line, headers

    def read_body(self, headers):
        values = dict(headers)
        if "chunked" in values.get("transfer-encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline(1024).split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline(1024)
        length = int(values.get("content-length", "0") or "0")
        if length > MAX_BODY_BYTES:
            raise ValueError("request body too large for the fake cloud")
        return self.rfile.read(length) if length else b""

    def handle_exchange(self):
        head, request_line, headers = self.read_head()
        if head is None:
            return
        body = self.read_body(headers)
        parts = request_line.decode("latin-1").split()
        method, target = (parts[0], parts[1]) if len(parts) >= 2 else ("", "")
        tls_version = self.request.version() if isinstance(self.request, ssl.SSLSocket) else None
        record = {"head_b64": base64.b64encode(head).decode(), "body_b64": base64.b64encode(body).decode(),
                  "tls_version": tls_version, "response_state": "pending", "response_bytes_sent": 0}
        state = self.server.state
        state.add_record(record)
        rule = state.match(method, target) or {
            "status": 404, "headers": [["Content-Type", "application/json"]],
            "body": '{"success":false,"code":404,"message":"no rule"}'}
        sent = 0
        try:
            sent = self.play(rule)
            state.settle(record, "complete", sent)
        except ClientGone as gone:
            state.settle(record, "aborted", gone.args[0])

    def send_bytes(self, data, sent):
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            raise ClientGone(sent)
        return sent + len(data)

    def play(self, rule):
        if rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000.0)
        if "body_b64" in rule:
            body = base64.b64decode(rule["body_b64"])
        elif "body_fill" in rule:
            fill = rule["body_fill"]
            body = fill.get("byte", "x").encode("latin-1") * int(fill["count"])
        else:
            body = rule.get("body", "").encode("utf-8")
        status = int(rule.get("status", 200))
        reason = rule.get("reason", http.server.BaseHTTPRequestHandler.responses.get(status, ("Unknown",))[0])
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        header_names = set()
        for name, value in rule.get("headers", []):
            lines.append("%s: %s" % (name, value))
            header_names.add(name.lower())
        chunked = bool(rule.get("chunked"))
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        elif "content-length" not in header_names:
            announced = rule.get("content_length", len(body))
            if announced is not None:
                lines.append("Content-Length: %d" % announced)
        if not rule.get("no_connection_close") and "connection" not in header_names:
            lines.append("Connection: close")
        sent = self.send_bytes(("\r\n".join(lines) + "\r\n\r\n").encode("utf-8"), 0)

        truncate = rule.get("truncate_after_bytes")
        if truncate is not None:
            body = body[:truncate]
        stall_at = rule.get("stall_after_bytes")
        pieces = [body] if stall_at is None else [body[:stall_at], None, body[stall_at:]]
        chunk_size = int(rule.get("chunk_size", 65536))
        for piece in pieces:
            if piece is None:
                time.sleep(rule.get("stall_ms", 0) / 1000.0)
                continue
            for offset in range(0, len(piece), chunk_size):
                data = piece[offset:offset + chunk_size]
                if chunked:
                    data = b"%x\r\n%s\r\n" % (len(data), data)
                sent = self.send_bytes(data, sent)
        if chunked and truncate is None:
            sent = self.send_bytes(b"0\r\n\r\n", sent)
        return sent

    def log_message(self, *args):
        pass


class CloudServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, state, ssl_context):
        self.state = state
        self.ssl_context = ssl_context
        super().__init__(address, CloudHandler)


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, document=None):
        data = json.dumps(document if document is not None else {}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_json(self):
        length = int(self.headers.get("Content-Length", "0"))
        return json.loads(self.rfile.read(length) or b"{}")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/requests":
            return self.reply(404)
        query = urllib.parse.parse_qs(url.query)
        settled_ms = int(query.get("settled_ms", ["0"])[0])
        self.reply(200, self.server.state.snapshot(settled_ms))

    def do_PUT(self):
        if self.path != "/rules":
            return self.reply(404)
        rules = self.read_json().get("rules", [])
        with self.server.state.lock:
            self.server.state.rules = rules
        self.reply(200)

    def do_POST(self):
        state = self.server.state
        if self.path == "/rules":
            rule = self.read_json()
            with state.lock:
                state.rules.append(rule)
            return self.reply(200)
        if self.path == "/reset":
            with state.lock:
                state.rules, state.records, state.tls_failures = [], [], []
            return self.reply(200)
        if self.path == "/shutdown":
            self.reply(200)
            threading.Thread(target=self.server.stop_all, daemon=True).start()
            return None
        return self.reply(404)

    def do_DELETE(self):
        if self.path != "/requests":
            return self.reply(404)
        with self.server.state.lock:
            self.server.state.records, self.server.state.tls_failures = [], []
        self.reply(200)

    def log_message(self, *args):
        pass


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, state, stop_all):
        self.state = state
        self.stop_all = stop_all
        super().__init__(address, ControlHandler)


def main():
    parser = argparse.ArgumentParser(description="Scripted fake cloud for tests on loopback.")
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--tls", choices=["default", "none", "tls13-only", "tls11-only"], default="default")
    parser.add_argument("--cert", choices=["ca-signed", "self-signed"], default="ca-signed")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    os.makedirs(args.workdir, exist_ok=True)
    ca_file, cert, key = make_pki(args.workdir, args.cert == "self-signed")
    ssl_context = None if args.tls == "none" else make_ssl_context(args.tls, cert, key)

    state = State()
    cloud = CloudServer(("127.0.0.1", args.port), state, ssl_context)
    servers = [cloud]

    def stop_all():
        for server in servers:
            server.shutdown()

    control = ControlServer(("127.0.0.1", 0), state, stop_all)
    servers.append(control)
    threads = [threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
               for server in servers]
    for thread in threads:
        thread.start()
    print("FAKE_CLOUD_READY port=%d control_port=%d scheme=%s ca_file=%s" % (
        cloud.server_address[1], control.server_address[1], "http" if ssl_context is None else "https", ca_file),
        flush=True)
    for thread in threads:
        thread.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
