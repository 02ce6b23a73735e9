#!/usr/bin/env python3
"""A scripted stand-in for the cloud, for tests on loopback.

One process serves the cloud on 127.0.0.1 (HTTPS with a CA made at start, or plain HTTP) and a control API
on a second, plain-HTTP loopback port. A test scripts the replies per method and path through the control
API, lets the program under test talk to the cloud port, then reads back every request exactly as it came
(raw request head and body).

Start:  fake_cloud.py --workdir DIR [--tls default|none|tls13-only|tls11-only] [--cert ca-signed|self-signed]
                      [--cert-file PEM --key-file PEM] [--port N]
--cert-file/--key-file serve with that certificate chain and key instead of the PKI made at start; ca_file
is then empty.
Prints one line when ready:
  FAKE_CLOUD_READY port=<cloud port> control_port=<control port> scheme=<https|http> ca_file=<path>

Control API (JSON bodies):
  PUT    /rules      {"rules": [rule, ...]}   replace the script
  POST   /rules      rule                     add one rule at the end
  GET    /requests   {"requests": [record, ...], "tls_failures": [text, ...]}
                     ?settled_ms=N waits up to N ms until every reply has been sent or cut off
  DELETE /requests   forget the records
  GET    /print-attempts {"attempts": [record, ...]}: the print attempts of the "print_attempts" answer in the
                     order they were begun, each with labelSha256 (lower case), errorCode and errorMessage (the
                     last unknown's, or null) beside the members the cloud answers with
  POST   /reset      forget rules, records, print attempts and the shipping world
  POST   /shutdown   stop the process
  /world/...         the shipping world (shipping_world.py): shipments, a command queue with claim leases,
                     print attempts, runs, and holds on the next request matching a path

A rule (every member but "status" optional):
  method, path (exact request target, query included) or path_prefix, times (how often it applies),
  status, reason, headers [[name, value], ...] (sent in this order),
  body (text) | body_b64 | body_fill {"byte": "x", "count": n} | body_file (a path: its bytes, read when the
  reply is sent, so a test can serve a large file it wrote without passing it through the control API; sent in
  pieces as it is read unless drip, truncation, a stall, chunking or {{body_sha256}} needs the whole body),
  content_length (a number to announce instead of the real length; null: no Content-Length header),
  chunked (bool), chunk_size, delay_ms (before the status line), stall_after_bytes + stall_ms (pause inside
  the body), truncate_after_bytes (send that much of the body, then close), no_connection_close (bool),
  drip_ms (send the whole reply, status line and headers included, one byte every drip_ms ms: each pause is
  short, the whole reply takes long), hang_after_headers (bool: send the status line and the headers, then
  nothing more; the connection stays open until the client goes away, at most hang_ms, default 600000).
Generated answers (rule member "answer"; the reply is then a JSON envelope {"success":true,"code":0,
"message":"","data":...} and "body" is not read):
  "items"         one result per item of the request's "items" array, in order: {"eventId", "status":
                  "SUCCESS"} unless "item_results" {eventId: {status, retryable, errorMessage}} scripts that
                  event id ("item_default" replaces the SUCCESS default for the others);
  "review_facts"  the same, each result also carrying the item's "sourceOrderRef", with itemCount,
                  successCount, failedCount and duplicateCount (UPDATED counts as success);
  "sync_run"      {"syncRound": n, "targets": rule's "targets" or []}, n rising by one per answer from 1 (or
                  from the rule's "first_round") across the whole process;
  "print_attempts" the cloud's print attempts, kept in the process's memory (so across the clients that come
                  and go, and across the requests of one), for a rule on path_prefix "/api/v1/machine-shipping/":
                  POST shipments/{shipment}/print-attempts begins an INITIAL attempt, POST
                  reprint-authorizations/{command}/begin ({"bridgeSessionId", "request": begin body}) a REPRINT one
                  for the shipment the rule's "reprint_shipments" {command: shipment} names (404 for another
                  command). A begin makes {attemptId, purpose, shipmentUniqueId, parcelUniqueId, deviceUniqueId
                  (rule's "device_unique_id" or "fake-device"), status "PREPARED", printerName, spoolerJobId null,
                  completionMode null}; begun again with the same attempt id it answers the record as it now
                  stands, whatever its status (409 when the shipment, parcel, purpose, label digest or printer
                  differ). POST print-attempts/{attempt}/complete {spoolerJobId > 0, completionMode, deferOnly}
                  moves PREPARED to COMPLETED with that job and mode; /abort moves PREPARED to ABORTED; /unknown
                  {spoolerJobId null or > 0, errorCode, errorMessage} moves PREPARED to RESULT_UNKNOWN with that job.
                  Repeating the step that made the status answers the record again (complete: the same job and
                  mode; unknown: no job or the same one); any other move is 409, an unknown attempt 404, a body
                  without the members a step needs 400, each in a failure envelope {"success":false,"code":<the
                  HTTP status>,"message":...}. Scripted failures are ordinary rules placed before this one (with
                  "times"): the first matching rule answers, and the attempt does not move.
A reply body may hold "{{request_sha256}}" and "{{request_size}}": they are replaced by the SHA-256 (hex) and
the length of the request body this reply answers. A header value may hold "{{body_sha256}}": it is replaced by
the SHA-256 (lower-case hex) of the whole reply body (before any truncate_after_bytes).
A request that no rule matches goes to the shipping world's routes (shipping_world.py); one that neither takes
gets 404 with a small JSON envelope.

A request with Content-Type multipart/form-data is parsed strictly (RFC 7578 as our clients write it: CRLF
line ends, no preamble, each part with exactly one Content-Disposition "form-data; name=..." and at most
one Content-Type, the boundary nowhere inside a part, the final delimiter last). A malformed body gets 400
without consuming a rule, and the reason goes to the record and to stderr.

A record: index, head_b64 (request line and header lines exactly as received, with the blank line),
body_b64 (the body, de-chunked), tls_version, response_state ("pending", "complete", "aborted"),
response_bytes_sent, received_at (when the request head was read) and settled_at (when the reply was sent or cut
off; null while pending), both in seconds of the machine's monotonic clock (CLOCK_MONOTONIC); for multipart/form-data requests also "parts" [{name, filename, content_type (null
when absent), body_b64, sha256, size}, ...] or "multipart_error" (why the body was refused).
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import select
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

from shipping_world import World, attempt_record, begin_print_attempt, settle_print_attempt

MAX_HEAD_BYTES = 1 << 20
MAX_BODY_BYTES = 256 << 20


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.rules = []
        self.records = []
        self.tls_failures = []
        self.handshakes = 0  # TLS handshakes under way
        self.sync_round = None  # the last syncRound answered
        self.print_attempts = {}  # attempt id -> record, in the order begun (the "print_attempts" answer)
        self.world = World(self)  # the shipping world (shipping_world.py), under the same lock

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
            record["settled_at"] = time.monotonic()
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


class MultipartError(Exception):
    pass


BOUNDARY_CHARS = set(b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? ")
TOKEN_CHARS = set("!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")


def split_parameters(text, what):
    """`value; key=token; key="quoted"` -> (value, {key: text}); refuses what a strict reader would."""
    pieces = []
    current, quoted, index = "", False, 0
    while index < len(text):
        char = text[index]
        if quoted:
            if char == "\\":
                raise MultipartError("%s: backslash escape in a quoted parameter" % what)
            if char == '"':
                quoted = False
            current += char
        elif char == '"':
            quoted = True
            current += char
        elif char == ";":
            pieces.append(current)
            current = ""
        else:
            current += char
        index += 1
    if quoted:
        raise MultipartError("%s: unterminated quoted parameter" % what)
    pieces.append(current)
    value = pieces[0].strip()
    parameters = {}
    for piece in pieces[1:]:
        key, equals, raw = piece.strip().partition("=")
        key = key.strip().lower()
        raw = raw.strip()
        if not equals or not key or not set(key) <= TOKEN_CHARS:
            raise MultipartError("%s: malformed parameter %r" % (what, piece.strip()))
        if key in parameters:
            raise MultipartError("%s: parameter %s repeated" % (what, key))
        if len(raw) >= 2 and raw[0] == '"' and raw[-1] == '"':
            raw = raw[1:-1]
        elif not raw or not set(raw) <= TOKEN_CHARS:
            raise MultipartError("%s: parameter %s is neither a token nor a quoted string" % (what, key))
        parameters[key] = raw
    return value, parameters


def multipart_boundary(content_type):
    """The boundary of a multipart/form-data Content-Type, or None for any other type."""
    media_type, parameters = split_parameters(content_type, "Content-Type")
    if media_type.lower() != "multipart/form-data":
        return None
    boundary = parameters.get("boundary")
    if boundary is None:
        raise MultipartError("Content-Type: boundary missing")
    data = boundary.encode("latin-1")
    if not 1 <= len(data) <= 70 or not set(data) <= BOUNDARY_CHARS or data.endswith(b" "):
        raise MultipartError("Content-Type: boundary %r is not a valid boundary" % boundary)
    return data


def parse_part(index, raw, dash_boundary):
    if dash_boundary in raw:
        raise MultipartError("part %d: the boundary occurs inside the part" % index)
    if raw.startswith(b"\r\n"):
        head, separator, body = b"", True, raw[2:]
    else:
        head, separator, body = raw.partition(b"\r\n\r\n")
    if not separator:
        raise MultipartError("part %d: no blank line after the headers" % index)
    if b"\n" in head.replace(b"\r\n", b"") or b"\r" in head.replace(b"\r\n", b""):
        raise MultipartError("part %d: header lines not ended by CR LF" % index)
    headers = {}
    for line in head.split(b"\r\n") if head else []:
        name, colon, value = line.decode("utf-8", "replace").partition(":")
        name = name.lower()
        if not colon or not name or not set(name) <= TOKEN_CHARS:
            raise MultipartError("part %d: malformed header line %r" % (index, line[:80]))
        if name not in ("content-disposition", "content-type"):
            raise MultipartError("part %d: unexpected header %s" % (index, name))
        if name in headers:
            raise MultipartError("part %d: header %s repeated" % (index, name))
        headers[name] = value.strip()
    if "content-disposition" not in headers:
        raise MultipartError("part %d: no Content-Disposition" % index)
    disposition, parameters = split_parameters(headers["content-disposition"], "part %d Content-Disposition" % index)
    if disposition.lower() != "form-data":
        raise MultipartError("part %d: disposition %r is not form-data" % (index, disposition))
    if not parameters.get("name"):
        raise MultipartError("part %d: no name" % index)
    unknown = set(parameters) - {"name", "filename"}
    if unknown:
        raise MultipartError("part %d: unexpected parameter %s" % (index, sorted(unknown)[0]))
    return {"name": parameters["name"], "filename": parameters.get("filename"),
            "content_type": headers.get("content-type"), "body_b64": base64.b64encode(body).decode(),
            "sha256": hashlib.sha256(body).hexdigest(), "size": len(body)}


def parse_multipart(boundary, body):
    """The parts of a multipart/form-data body; MultipartError says what is wrong with it."""
    dash_boundary = b"--" + boundary
    delimiter = b"\r\n" + dash_boundary
    if not body.startswith(dash_boundary):
        raise MultipartError("the body does not start with the boundary")
    position = len(dash_boundary)
    parts = []
    while True:
        if body.startswith(b"--", position):
            if parts == []:
                raise MultipartError("no part before the final delimiter")
            if body[position + 2:] != b"\r\n":
                raise MultipartError("data after the final delimiter")
            return parts
        if not body.startswith(b"\r\n", position):
            raise MultipartError("the boundary occurs inside a part (followed by neither CR LF nor --)")
        start = position + 2
        end = body.find(delimiter, start)
        if end < 0:
            raise MultipartError("final delimiter missing")
        parts.append(parse_part(len(parts), body[start:end], dash_boundary))
        position = end + len(delimiter)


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
        received_at = time.monotonic()
        body = self.read_body(headers)
        parts = request_line.decode("latin-1").split()
        method, target = (parts[0], parts[1]) if len(parts) >= 2 else ("", "")
        tls_version = self.request.version() if isinstance(self.request, ssl.SSLSocket) else None
        record = {"head_b64": base64.b64encode(head).decode(), "body_b64": base64.b64encode(body).decode(),
                  "tls_version": tls_version, "response_state": "pending", "response_bytes_sent": 0,
                  "received_at": received_at, "settled_at": None}
        state = self.server.state
        refusal = self.check_multipart(headers, body, record)
        state.add_record(record)
        world = state.world
        hold = None if refusal else world.take_hold(method, target)
        if hold is not None and hold.when == "before" and not world.wait_release(hold, self.request):
            state.settle(record, "aborted", 0)  # the client left while held: the request was never applied
            return
        rule = refusal or state.match(method, target) or world.answer(method, target, body) or {
            "status": 404, "headers": [["Content-Type", "application/json"]],
            "body": '{"success":false,"code":404,"message":"no rule"}'}
        sent = 0
        try:
            if "answer" in rule:
                rule = generated_answer(rule, method, target, body, state)
            if hold is not None and hold.when == "after":
                world.wait_release(hold)
            elif hold is not None and hold.when == "mid_body":
                rule = dict(rule, held_mid_body=hold)
            sent = self.play(echo_request_body(rule, body))
            state.settle(record, "complete", sent)
        except ClientGone as gone:
            state.settle(record, "aborted", gone.args[0])
        finally:
            if hold is not None:
                world.finish_hold(hold)

    def check_multipart(self, headers, body, record):
        """Parses a multipart/form-data body into the record; a 400 reply when it is malformed."""
        content_type = dict(headers).get("content-type")
        if content_type is None:
            return None
        try:
            boundary = multipart_boundary(content_type)
            if boundary is None:
                return None
            record["parts"] = parse_multipart(boundary, body)
            return None
        except MultipartError as error:
            reason = str(error)
        record["multipart_error"] = reason
        print("fake cloud: refused a multipart body: %s" % reason, file=sys.stderr, flush=True)
        return {"status": 400, "headers": [["Content-Type", "application/json"]],
                "body": json.dumps({"success": False, "code": 400, "message": "malformed multipart body: " + reason})}

    def send_bytes(self, data, sent):
        drip_ms = getattr(self, "drip_ms", 0)
        pieces = [data[i:i + 1] for i in range(len(data))] if drip_ms else [data]
        for piece in pieces:
            if drip_ms:
                time.sleep(drip_ms / 1000.0)
            try:
                self.wfile.write(piece)
                self.wfile.flush()
            except OSError:
                raise ClientGone(sent)
            sent += len(piece)
        return sent

    def wait_for_client_to_leave(self, limit_ms, sent):
        """Holds the connection open without sending; ClientGone as soon as the client closes it."""
        deadline = time.monotonic() + limit_ms / 1000.0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([self.request], [], [], min(left, 0.2))
            if not readable:
                continue
            try:
                data = self.request.recv(4096)
            except (ssl.SSLWantReadError, TimeoutError):
                continue
            except OSError:
                raise ClientGone(sent)
            if not data:
                raise ClientGone(sent)

    def play(self, rule):
        self.drip_ms = int(rule.get("drip_ms", 0))
        if rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000.0)
        if "body_b64" in rule:
            body = base64.b64decode(rule["body_b64"])
        elif "body_fill" in rule:
            fill = rule["body_fill"]
            body = fill.get("byte", "x").encode("latin-1") * int(fill["count"])
        elif "body_file" in rule and streams_file(rule):
            return self.play_file(rule)
        elif "body_file" in rule:
            with open(rule["body_file"], "rb") as served:
                body = served.read()
        else:
            body = rule.get("body", "").encode("utf-8")
        status = int(rule.get("status", 200))
        reason = rule.get("reason", http.server.BaseHTTPRequestHandler.responses.get(status, ("Unknown",))[0])
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        header_names = set()
        body_sha256 = None
        for name, value in rule.get("headers", []):
            if "{{body_sha256}}" in value:
                if body_sha256 is None:
                    body_sha256 = hashlib.sha256(body).hexdigest()
                value = value.replace("{{body_sha256}}", body_sha256)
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
        if rule.get("hang_after_headers"):
            self.wait_for_client_to_leave(int(rule.get("hang_ms", 600000)), sent)
            return sent

        truncate = rule.get("truncate_after_bytes")
        if truncate is not None:
            body = body[:truncate]
        held = rule.get("held_mid_body")
        stall_at = len(body) // 2 if held is not None else rule.get("stall_after_bytes")
        pieces = [body] if stall_at is None else [body[:stall_at], None, body[stall_at:]]
        chunk_size = int(rule.get("chunk_size", 65536))
        for piece in pieces:
            if piece is None:
                if held is not None:
                    self.server.state.world.wait_release(held)
                else:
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

    def play_file(self, rule):
        """A plain reply whose body is a file, sent in pieces as it is read (large files never held whole)."""
        status = int(rule.get("status", 200))
        reason = rule.get("reason", http.server.BaseHTTPRequestHandler.responses.get(status, ("Unknown",))[0])
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        header_names = set()
        for name, value in rule.get("headers", []):
            lines.append("%s: %s" % (name, value))
            header_names.add(name.lower())
        if "content-length" not in header_names:
            announced = rule.get("content_length", os.path.getsize(rule["body_file"]))
            if announced is not None:
                lines.append("Content-Length: %d" % announced)
        if not rule.get("no_connection_close") and "connection" not in header_names:
            lines.append("Connection: close")
        sent = self.send_bytes(("\r\n".join(lines) + "\r\n\r\n").encode("utf-8"), 0)
        chunk_size = int(rule.get("chunk_size", 65536))
        with open(rule["body_file"], "rb") as served:
            while True:
                data = served.read(chunk_size)
                if not data:
                    break
                sent = self.send_bytes(data, sent)
        return sent

    def log_message(self, *args):
        pass


def streams_file(rule):
    """Whether a body_file reply can go out piece by piece: nothing in it needs the whole body first."""
    needs_whole = ("drip_ms", "truncate_after_bytes", "stall_after_bytes", "chunked", "hang_after_headers",
                   "held_mid_body")
    if any(rule.get(name) for name in needs_whole):
        return False
    return not any("{{body_sha256}}" in value for _, value in rule.get("headers", []))


def print_attempt_answer(rule, method, target, request_body, state):
    """The "print_attempts" answer: (HTTP status, the attempt's record or a failure text)."""
    prefix = "/api/v1/machine-shipping/"
    path = urllib.parse.urlsplit(target).path
    route = path[len(prefix):].split("/") if path.startswith(prefix) else []
    if method != "POST" or len(route) != 3:
        return 404, "no print-attempt route"
    try:
        body = json.loads(request_body.decode("utf-8")) if request_body else {}
    except (ValueError, UnicodeDecodeError):
        return 400, "body is not JSON"
    if not isinstance(body, dict):
        return 400, "body is not an object"
    device = rule.get("device_unique_id", "fake-device")
    with state.lock:
        attempts = state.print_attempts
        if route[0] == "shipments" and route[2] == "print-attempts":
            return begin_print_attempt(device, attempts, "INITIAL", route[1], body)
        if route[0] == "reprint-authorizations" and route[2] == "begin":
            shipment = rule.get("reprint_shipments", {}).get(route[1])
            if shipment is None:
                return 404, "no such reprint authorization"
            return begin_print_attempt(device, attempts, "REPRINT", shipment, body.get("request"))
        if route[0] == "print-attempts" and route[2] in ("complete", "abort", "unknown"):
            attempt = attempts.get(route[1])
            if attempt is None:
                return 404, "print attempt not found"
            return settle_print_attempt(route[2], attempt, body)
    return 404, "no print-attempt route"


def generated_answer(rule, method, target, request_body, state):
    """The reply of a rule with "answer": built from the request it answers (see the module text)."""
    kind = rule["answer"]
    status = int(rule.get("status", 200))
    envelope = None
    if kind == "print_attempts":
        status, outcome = print_attempt_answer(rule, method, target, request_body, state)
        if status == 200:
            with state.lock:
                data = attempt_record(outcome)
        else:
            envelope = {"success": False, "code": status, "message": outcome}
    elif kind == "sync_run":
        with state.lock:
            if state.sync_round is None:
                state.sync_round = int(rule.get("first_round", 1))
            else:
                state.sync_round += 1
            data = {"syncRound": state.sync_round, "targets": rule.get("targets", [])}
    else:
        try:
            items = json.loads(request_body.decode("utf-8")).get("items", [])
        except (ValueError, AttributeError):
            items = []
        scripted = rule.get("item_results", {})
        default = rule.get("item_default", {"status": "SUCCESS"})
        results = []
        for item in items if isinstance(items, list) else []:
            event_id = item.get("eventId", "") if isinstance(item, dict) else ""
            result = {"eventId": event_id}
            if kind == "review_facts":
                result["sourceOrderRef"] = item.get("sourceOrderRef", "")
            result.update(scripted.get(event_id, default))
            results.append(result)
        if kind == "review_facts":
            statuses = [r.get("status") for r in results]
            data = {"itemCount": len(results),
                    "successCount": sum(s in ("SUCCESS", "UPDATED") for s in statuses),
                    "failedCount": statuses.count("FAILED"), "duplicateCount": statuses.count("DUPLICATE"),
                    "results": results}
        else:
            data = {"results": results}
    if envelope is None:
        envelope = {"success": True, "code": 0, "message": "", "data": data}
    text = json.dumps(envelope, ensure_ascii=False)
    answered = {key: value for key, value in rule.items() if key not in ("body", "body_b64", "body_fill")}
    answered["status"] = status
    answered["body_b64"] = base64.b64encode(text.encode("utf-8")).decode()
    headers = [h for h in rule.get("headers", []) if h[0].lower() != "content-type"]
    answered["headers"] = headers + [["Content-Type", "application/json"]]
    return answered


def echo_request_body(rule, request_body):
    """A body's "{{request_sha256}}" and "{{request_size}}" become the SHA-256 (lower-case hex) and the length
    of the request body received, for replies that must confirm what was uploaded."""
    if "body_b64" in rule:
        body = base64.b64decode(rule["body_b64"])
    elif isinstance(rule.get("body"), str):
        body = rule["body"].encode("utf-8")
    else:
        return rule
    if b"{{request_" not in body:
        return rule
    body = body.replace(b"{{request_sha256}}", hashlib.sha256(request_body).hexdigest().encode()).replace(
        b"{{request_size}}", str(len(request_body)).encode())
    echoed = {key: value for key, value in rule.items() if key != "body"}
    echoed["body_b64"] = base64.b64encode(body).decode()
    return echoed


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

    def world_request(self, method):
        """A /world control request answered by the shipping world; False for any other path."""
        url = urllib.parse.urlsplit(self.path)
        if not url.path.startswith("/world/"):
            return False
        document = self.read_json() if method in ("POST", "PUT") else {}
        answered = self.server.state.world.control(method, url.path, urllib.parse.parse_qs(url.query), document)
        self.reply(*(answered or (404, {"error": "no world route"})))
        return True

    def do_GET(self):
        if self.world_request("GET"):
            return None
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/print-attempts":
            with self.server.state.lock:
                attempts = [dict(attempt) for attempt in self.server.state.print_attempts.values()]
            return self.reply(200, {"attempts": attempts})
        if url.path != "/requests":
            return self.reply(404)
        query = urllib.parse.parse_qs(url.query)
        settled_ms = int(query.get("settled_ms", ["0"])[0])
        self.reply(200, self.server.state.snapshot(settled_ms))

    def do_PUT(self):
        if self.world_request("PUT"):
            return None
        if self.path != "/rules":
            return self.reply(404)
        rules = self.read_json().get("rules", [])
        with self.server.state.lock:
            self.server.state.rules = rules
        self.reply(200)

    def do_POST(self):
        state = self.server.state
        if self.world_request("POST"):
            return None
        if self.path == "/rules":
            rule = self.read_json()
            with state.lock:
                state.rules.append(rule)
            return self.reply(200)
        if self.path == "/reset":
            with state.lock:
                state.rules, state.records, state.tls_failures = [], [], []
                state.print_attempts = {}
                state.world.reset_locked()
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
    parser.add_argument("--cert-file", help="PEM certificate chain to serve instead of the PKI made at start")
    parser.add_argument("--key-file", help="PEM private key of --cert-file")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    if (args.cert_file is None) != (args.key_file is None):
        parser.error("--cert-file and --key-file go together")

    os.makedirs(args.workdir, exist_ok=True)
    if args.cert_file is not None:
        ca_file, cert, key = "", args.cert_file, args.key_file
    else:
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
