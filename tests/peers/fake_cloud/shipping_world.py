"""The fake cloud's shipping world: a cloud with memory for the printing commands, kept in the fake's process so
that it outlives the programs under test (a test may kill the service and start it again on the same world).

The world answers, when no scripted rule matched first (see fake_cloud.py), one table of routes (`ROUTES`):

  POST /api/v1/machine-agent/heartbeat          heartbeatIntervalSeconds from the world's config
  POST /api/v1/machine-agent/printers           the body is kept (GET /world/state "printers")
  POST /api/v1/machine-agent/print-profile/revision   the revision the config holds ("profile_revision")
  POST /api/v1/machine-agent/commands/claim     the first queued command that is not acknowledged and not under
                                                a claim lease (config "claim_lease_ms"); a claim starts its lease
  POST /api/v1/machine-agent/commands/{id}/ack  recorded; the command is done
  GET  /api/v1/machine-shipping/shipments/{s}   the shipment as it now stands
  POST .../shipments/{s}/backfill               counted; the shipment becomes COMPLETED (reprints allowed)
  GET  .../shipments/{s}/parcels/{p}/label-file the shipment's label file (X-Label-SHA256)
  POST .../shipments/{s}/print-attempts         begins an INITIAL attempt
  POST .../reprint-authorizations/{c}/begin     begins a REPRINT attempt for the shipment of REPRINT_PARCEL {c}
  POST .../print-attempts/{a}/complete|abort|unknown   moves a PREPARED attempt; COMPLETED prints the parcel
  GET  .../print-checks                         the RESULT_UNKNOWN attempts, one print check each
  GET  .../automation/runs/{r}/accounts         the run's accounts
  POST .../automation/accounts/{a}/next         the account's first shipment of the run that is not finished,
                                                not excluded and has a ready target; else IDLE

Print attempts follow the rules of the "print_attempts" answer (one store: GET /print-attempts shows both).

Control API (on the fake's control port, JSON). The world takes part once any PUT or POST below /world/ but the
reset has set it up; until then (and after a reset) every request the rules leave out gets the fake's 404.
  POST /world/reset                       empty world, default config, not taking part
  PUT  /world/config   {device_unique_id, claim_lease_ms, heartbeat_seconds, profile_revision, label_file}
  POST /world/shipments {"shipments": [spec, ...]}   spec: uniqueId, parcelCount (1) or parcels [{uniqueId,
                                          role, sequence}], printed (bool: every parcel printed once before),
                                          status, provider, template, labelFile, backfill (bool, true), fields
                                          (members laid over the shipment as served)
  POST /world/commands {"commands": [{commandId, kind, payload, expectedRunId}, ...]}   queued in order
  POST /world/runs     {runId, accounts: [{uniqueId, ...} or id], shipments: {account: [shipment ids]},
                        nextOrderIntervalSeconds, idleOrderPollIntervalSeconds, accountSelectionVersion}
  POST /world/holds    {method, path_prefix, when: "before" | "after" | "mid_body"}   -> {"id": n}
                       holds the next matching request: before it is applied, after it was applied (before the
                       reply), or after half of the reply body, until released. A request held before it was
                       applied is dropped, unapplied, when its client went away meanwhile.
  GET  /world/holds/{id}?wait_ms=N        the hold {id, state: armed|holding|released|dropped|done, target};
                                          waits up to N ms for it to leave "armed"
  POST /world/holds/{id}/release
  GET  /world/state    shipments (as served), commands (with offers and acks), acks, print_counts
                       {parcel: {INITIAL: n, REPRINT: n}}, backfills {shipment: n}, polls, printers, print_checks
"""

import base64
import datetime
import hashlib
import json
import re
import select
import socket
import threading
import time
import urllib.parse

API = "/api/v1"
SHIPPING = API + "/machine-shipping"
AGENT = API + "/machine-agent"

PRINT_ATTEMPT_MEMBERS = ("attemptId", "purpose", "shipmentUniqueId", "parcelUniqueId", "deviceUniqueId", "status",
                         "printerName", "spoolerJobId", "completionMode")
COMPLETION_MODES = ("STRICT_SPOOLER", "QUEUE_IDLE")

DEFAULT_CONFIG = {"device_unique_id": "fake-device", "claim_lease_ms": 1000, "heartbeat_seconds": 2,
                  "profile_revision": None, "label_file": None}

HOLD_LIMIT_SECONDS = 120


def utc_text(seconds_from_now=0.0):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


# ---- Print attempts (shared with the "print_attempts" answer) -------------------------------------------------

def is_job_id(value):
    return isinstance(value, int) and not isinstance(value, bool) and 0 < value <= 0xFFFFFFFF


def is_filled_text(value):
    return isinstance(value, str) and value.strip() != ""


def begin_print_attempt(device_unique_id, attempts, purpose, shipment, request):
    names = ("attemptId", "parcelUniqueId", "labelSha256", "printerName")
    if not isinstance(request, dict) or not all(is_filled_text(request.get(name)) for name in names):
        return 400, "begin request incomplete"
    attempt = attempts.get(request["attemptId"])
    if attempt is None:
        attempt = {"attemptId": request["attemptId"], "purpose": purpose, "shipmentUniqueId": shipment,
                   "parcelUniqueId": request["parcelUniqueId"], "deviceUniqueId": device_unique_id,
                   "status": "PREPARED", "printerName": request["printerName"], "spoolerJobId": None,
                   "completionMode": None, "labelSha256": request["labelSha256"].lower(), "errorCode": None,
                   "errorMessage": None}
        attempts[attempt["attemptId"]] = attempt
        return 200, attempt
    same = (attempt["purpose"], attempt["shipmentUniqueId"], attempt["parcelUniqueId"], attempt["labelSha256"],
            attempt["printerName"]) == (purpose, shipment, request["parcelUniqueId"], request["labelSha256"].lower(),
                                        request["printerName"])
    return (200, attempt) if same else (409, "attempt id belongs to another print")


def settle_print_attempt(action, attempt, body):
    """complete, abort or unknown on a stored attempt: (status, attempt) or (status, failure text)."""
    status = attempt["status"]
    if action == "complete":
        job, mode, defer = body.get("spoolerJobId"), body.get("completionMode"), body.get("deferOnly", False)
        if not is_job_id(job) or mode not in COMPLETION_MODES or not isinstance(defer, bool):
            return 400, "completion request incomplete"
        if status == "PREPARED":
            attempt.update(status="COMPLETED", spoolerJobId=job, completionMode=mode)
        elif (status, attempt["spoolerJobId"], attempt["completionMode"]) != ("COMPLETED", job, mode):
            return 409, "attempt is " + status
        return 200, attempt
    if action == "abort":
        if status == "PREPARED":
            attempt["status"] = "ABORTED"
        elif status != "ABORTED":
            return 409, "attempt is " + status
        return 200, attempt
    job = body.get("spoolerJobId")
    if (job is not None and not is_job_id(job)) or not is_filled_text(body.get("errorCode")) or \
            not is_filled_text(body.get("errorMessage")):
        return 400, "unknown request incomplete"
    if status == "PREPARED":
        attempt.update(status="RESULT_UNKNOWN", spoolerJobId=job, errorCode=body["errorCode"],
                       errorMessage=body["errorMessage"])
    elif status != "RESULT_UNKNOWN" or job not in (None, attempt["spoolerJobId"]):
        return 409, "attempt is " + status
    return 200, attempt


def attempt_record(attempt):
    return {name: attempt[name] for name in PRINT_ATTEMPT_MEMBERS}


# ---- Holds ---------------------------------------------------------------------------------------------------

def client_gone(connection):
    """Whether the peer of a (TLS or plain) socket has closed it: its raw stream is at its end or reset."""
    try:
        readable, _, _ = select.select([connection], [], [], 0)
        if not readable:
            return False
        # Peeks below TLS: a killed client sends no close_notify, only the end of the stream.
        return socket.socket.recv(connection, 1, socket.MSG_PEEK) == b""
    except (OSError, ValueError):
        return True


class Hold:
    def __init__(self, hold_id, method, path_prefix, when):
        self.id, self.method, self.path_prefix, self.when = hold_id, method, path_prefix, when
        self.state = "armed"
        self.target = None

    def matches(self, method, target):
        return self.state == "armed" and self.method in (None, method) and target.startswith(self.path_prefix)

    def document(self):
        return {"id": self.id, "method": self.method, "path_prefix": self.path_prefix, "when": self.when,
                "state": self.state, "target": self.target}


# ---- The world -----------------------------------------------------------------------------------------------

class Reply:
    """What a route answers: a JSON envelope (data or failure) or raw bytes with headers."""

    def __init__(self, status=200, data=None, failure=None, body=None, headers=None):
        self.status, self.data, self.failure, self.body, self.headers = status, data, failure, body, headers or []

    def rule(self):
        """The reply as a fake-cloud rule (played by the fake's ordinary reply code)."""
        if self.body is None:
            if self.failure is None:
                envelope = {"success": True, "code": 0, "message": "", "data": self.data}
            else:
                envelope = {"success": False, "code": self.status, "message": self.failure}
            body = json.dumps(envelope, ensure_ascii=False).encode("utf-8")
            headers = [["Content-Type", "application/json"]]
        else:
            body, headers = self.body, self.headers
        return {"status": self.status, "headers": headers, "body_b64": base64.b64encode(body).decode()}


def failed(status, text):
    return Reply(status, failure=text)


ROUTES = []
# Further parts of the world (shipping_world_commands.py): each has reset(world), control(world, method, path,
# query, document) -> (status, document) or None, and snapshot(world) -> members of GET /world/state.
EXTENSIONS = []


def route(method, pattern, raw=False):
    """Adds a handler to the route table: `pattern` (a regular expression over the path, without the query) with
    named groups that become the handler's keyword arguments. A raw handler gets the request body as bytes instead
    of its JSON document."""
    compiled = re.compile("^" + pattern + "$")

    def add(handler):
        ROUTES.append((method, compiled, handler, raw))
        return handler
    return add


class World:
    def __init__(self, state):
        self.state = state  # the fake's state: its lock guards the world too; print attempts live there
        self.reset_locked()

    def reset_locked(self):
        # The world answers nothing until a test sets it up, so that a fake scripted by rules alone answers 404
        # to whatever its rules leave out, as before the world existed.
        self.active = False
        self.config = dict(DEFAULT_CONFIG)
        self.shipments = {}  # id -> shipment record (as served, without the label file)
        self.label_files = {}  # shipment id -> path of its label PDF
        self.backfill_allowed = {}  # shipment id -> bool
        self.backfills = {}  # shipment id -> count
        self.commands = []  # {"item", "lease_until", "offers", "acks"}
        self.acks = []  # {"commandId", "body"} in arrival order
        self.runs = {}
        self.polls = []
        self.printers = None
        self.holds = []
        for extension in EXTENSIONS:
            extension.reset(self)

    # -- control side --

    def control(self, method, path, query, document):
        """(HTTP status, document) of a control request below /world, or None for another path."""
        with self.state.lock:
            if method == "POST" and path == "/world/reset":
                self.reset_locked()
                return 200, {}
            if method in ("PUT", "POST"):
                self.active = True
            if method == "PUT" and path == "/world/config":
                unknown = set(document) - set(DEFAULT_CONFIG)
                if unknown:
                    return 400, {"error": "unknown config %s" % sorted(unknown)}
                self.config.update(document)
                return 200, {}
            if method == "POST" and path == "/world/shipments":
                for spec in document.get("shipments", []):
                    self.add_shipment(spec)
                return 200, {}
            if method == "POST" and path == "/world/commands":
                for command in document.get("commands", []):
                    self.commands.append({"item": self.claim_item(command), "lease_until": None, "offers": 0})
                return 200, {}
            if method == "POST" and path == "/world/runs":
                self.runs[document["runId"]] = document
                return 200, {}
            if method == "POST" and path == "/world/holds":
                hold = Hold(len(self.holds), document.get("method"), document["path_prefix"],
                            document.get("when", "before"))
                if hold.when not in ("before", "after", "mid_body"):
                    return 400, {"error": "when is before, after or mid_body"}
                self.holds.append(hold)
                return 200, {"id": hold.id}
            parts = path.split("/")
            if len(parts) >= 4 and parts[1:3] == ["world", "holds"] and parts[3].isdigit() and \
                    int(parts[3]) < len(self.holds):
                hold = self.holds[int(parts[3])]
                if method == "GET" and len(parts) == 4:
                    deadline = time.monotonic() + int(query.get("wait_ms", ["0"])[0]) / 1000.0
                    while hold.state == "armed" and deadline > time.monotonic():
                        self.state.lock.wait(deadline - time.monotonic())
                    return 200, hold.document()
                if method == "POST" and parts[4:] == ["release"]:
                    if hold.state in ("armed", "holding"):
                        hold.state = "released"
                        self.state.lock.notify_all()
                    return 200, hold.document()
            if method == "GET" and path == "/world/state":
                return 200, self.snapshot()
            for extension in EXTENSIONS:
                answered = extension.control(self, method, path, query, document)
                if answered is not None:
                    return answered
        return None

    def claim_item(self, command):
        return {"commandId": command["commandId"], "requestId": command.get("requestId", "Q-" + command["commandId"]),
                "kind": command["kind"], "expectedRunId": command.get("expectedRunId"),
                "payload": command.get("payload", {}), "expiresAt": utc_text(3600)}

    def add_shipment(self, spec):
        shipment_id = spec["uniqueId"]
        parcels = spec.get("parcels")
        if parcels is None:
            parcels = [{"uniqueId": "%s-P%d" % (shipment_id, n), "sequence": n, "role": "MAIN" if n == 1 else "CHILD"}
                       for n in range(1, int(spec.get("parcelCount", 1)) + 1)]
        printed = bool(spec.get("printed"))
        shipment = {
            "uniqueId": shipment_id, "purpose": spec.get("purpose", "NORMAL"),
            "status": spec.get("status", "COMPLETED" if printed else "LABEL_READY"), "statusText": "",
            "logisticsPlatformCode": spec.get("provider", "SF"),
            "labelTemplateCode": spec.get("template", "fm_76130_standard"),
            "recipient": {"address": "广东省深圳市南山区科技园"},
            "labelRenderContent": {"recipientNameMasked": "张*", "recipientContactMasked": "138****5678",
                                   "senderNameMasked": "李*", "senderContactMasked": "139****1234",
                                   "senderAddress": "上海市浦东新区世纪大道100号", "recipientUnit": "示例医药",
                                   "notes": "轻放"},
            "labelRenderMode": "REDRAWN",
            "parcels": [{"uniqueId": p["uniqueId"], "sequence": p["sequence"], "role": p["role"],
                         "waybillNo": p.get("waybillNo", "SF%013d" % (abs(hash(p["uniqueId"])) % 10 ** 13)),
                         "labelReady": p.get("labelReady", True), "labelExpired": p.get("labelExpired", False),
                         "printCount": 1 if printed else 0, "lastPrintedAt": utc_text() if printed else None,
                         "manualPrintConfirmedAt": None} for p in parcels],
            "allowedActions": {"submitLogisticsOrder": False, "fetchLabel": False, "downloadLabel": True,
                               "printLabel": True, "reprintLabel": False, "backfillShipment": False,
                               "cancelLogisticsOrder": False, "resolveResult": False}}
        shipment.update(spec.get("fields", {}))
        self.shipments[shipment_id] = shipment
        self.backfill_allowed[shipment_id] = bool(spec.get("backfill", True)) and not printed
        self.backfills.setdefault(shipment_id, 0)
        if spec.get("labelFile"):
            self.label_files[shipment_id] = spec["labelFile"]

    def served_shipment(self, shipment_id):
        shipment = json.loads(json.dumps(self.shipments[shipment_id]))
        completed = shipment["status"] == "COMPLETED"
        shipment["allowedActions"]["backfillShipment"] = self.backfill_allowed[shipment_id]
        shipment["allowedActions"]["reprintLabel"] = completed
        return shipment

    def print_counts(self):
        counts = {}
        for shipment in self.shipments.values():
            for parcel in shipment["parcels"]:
                counts[parcel["uniqueId"]] = {"INITIAL": 0, "REPRINT": 0}
        for attempt in self.state.print_attempts.values():
            if attempt["status"] == "COMPLETED":
                counts.setdefault(attempt["parcelUniqueId"], {"INITIAL": 0, "REPRINT": 0})[attempt["purpose"]] += 1
        return counts

    def print_checks(self):
        checks = []
        for attempt in self.state.print_attempts.values():
            if attempt["status"] != "RESULT_UNKNOWN":
                continue
            shipment = self.shipments.get(attempt["shipmentUniqueId"], {"parcels": []})
            parcel = next((p for p in shipment["parcels"] if p["uniqueId"] == attempt["parcelUniqueId"]), None)
            checks.append({"attemptId": attempt["attemptId"], "shipmentUniqueId": attempt["shipmentUniqueId"],
                           "parcelUniqueId": attempt["parcelUniqueId"],
                           "parcelSequence": parcel["sequence"] if parcel else 1,
                           "plannedPackageCount": max(len(shipment["parcels"]), 1),
                           "waybillNo": parcel["waybillNo"] if parcel else "",
                           "sourceOrderNo": attempt["shipmentUniqueId"]})
        return checks

    def snapshot(self):
        state = {"shipments": {i: self.served_shipment(i) for i in self.shipments},
                 "commands": [{"commandId": c["item"]["commandId"], "kind": c["item"]["kind"], "offers": c["offers"],
                               "acks": [a["body"] for a in self.acks if a["commandId"] == c["item"]["commandId"]]}
                              for c in self.commands],
                 "acks": list(self.acks), "print_counts": self.print_counts(), "backfills": dict(self.backfills),
                 "polls": list(self.polls), "printers": self.printers, "print_checks": self.print_checks(),
                 "holds": [h.document() for h in self.holds]}
        for extension in EXTENSIONS:
            state.update(extension.snapshot(self))
        return state

    # -- cloud side --

    def take_hold(self, method, target):
        """The first armed hold that matches this request, now holding it; None when none matches."""
        with self.state.lock:
            for hold in self.holds:
                if hold.matches(method, target):
                    hold.state, hold.target = "holding", target
                    self.state.lock.notify_all()
                    return hold
        return None

    def wait_release(self, hold, connection=None):
        """Blocks until the test releases the hold (or the limit passes). With a connection: False when its
        client went away meanwhile (the request is then dropped, unapplied)."""
        deadline = time.monotonic() + HOLD_LIMIT_SECONDS
        with self.state.lock:
            while hold.state == "holding" and time.monotonic() < deadline:
                self.state.lock.wait(0.2)
            hold.state = "released"
        if connection is not None and client_gone(connection):
            with self.state.lock:
                hold.state = "dropped"
                self.state.lock.notify_all()
            return False
        return True

    def finish_hold(self, hold):
        with self.state.lock:
            if hold.state == "released":
                hold.state = "done"
            self.state.lock.notify_all()

    def answer(self, method, target, body):
        """The world's reply to a cloud request as a fake-cloud rule, or None when no route takes it."""
        if not self.active:
            return None
        url = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qs(url.query)
        for route_method, pattern, handler, raw in ROUTES:
            if route_method != method:
                continue
            found = pattern.match(url.path)
            if found is None:
                continue
            try:
                document = body if raw else json.loads(body.decode("utf-8")) if body else {}
            except (ValueError, UnicodeDecodeError):
                return failed(400, "body is not JSON").rule()
            with self.state.lock:
                return handler(self, document, query, **found.groupdict()).rule()
        return None


# ---- Routes: the machine-agent loop --------------------------------------------------------------------------

@route("POST", AGENT + "/heartbeat")
def heartbeat(world, body, query):
    return Reply(data={"serverTime": utc_text(), "heartbeatIntervalSeconds": world.config["heartbeat_seconds"],
                       "onlineWindowSeconds": 30, "signals": []})


@route("POST", AGENT + "/printers")
def printers(world, body, query):
    world.printers = body
    return Reply(data={"observedAt": utc_text()})


@route("POST", AGENT + "/print-profile/revision")
def profile_revision(world, body, query):
    if world.config["profile_revision"] is None:
        return failed(404, "no print profile revision")
    return Reply(data=world.config["profile_revision"])


@route("POST", AGENT + "/commands/claim")
def claim(world, body, query):
    now = time.monotonic()
    acked = {ack["commandId"] for ack in world.acks}
    for command in world.commands:
        item = command["item"]
        if item["commandId"] in acked or (command["lease_until"] is not None and command["lease_until"] > now):
            continue
        command["lease_until"] = now + world.config["claim_lease_ms"] / 1000.0
        command["offers"] += 1
        return Reply(data={"items": [item], "serverTime": utc_text()})
    return Reply(data={"items": [], "serverTime": utc_text()})


@route("POST", AGENT + "/commands/(?P<command_id>[^/]+)/ack")
def ack(world, body, query, command_id):
    world.acks.append({"commandId": command_id, "body": body})
    status = body.get("result") if body.get("result") in ("APPLIED", "REJECTED", "RESULT_UNKNOWN") else "REJECTED"
    return Reply(data={"commandId": command_id, "status": status, "resultCode": body.get("errorCode") or "OK",
                       "finishedAt": utc_text()})


# ---- Routes: shipments, labels and print attempts ------------------------------------------------------------

@route("GET", SHIPPING + "/shipments/(?P<shipment_id>[^/]+)")
def get_shipment(world, body, query, shipment_id):
    if shipment_id not in world.shipments:
        return failed(404, "shipment not found")
    return Reply(data=world.served_shipment(shipment_id))


@route("POST", SHIPPING + "/shipments/(?P<shipment_id>[^/]+)/backfill")
def backfill(world, body, query, shipment_id):
    if shipment_id not in world.shipments:
        return failed(404, "shipment not found")
    if not world.backfill_allowed[shipment_id] and world.shipments[shipment_id]["status"] != "COMPLETED":
        return failed(409, "backfill not allowed")
    world.backfills[shipment_id] += 1
    world.backfill_allowed[shipment_id] = False
    world.shipments[shipment_id]["status"] = "COMPLETED"
    return Reply(data=world.served_shipment(shipment_id))


@route("GET", SHIPPING + "/shipments/(?P<shipment_id>[^/]+)/parcels/(?P<parcel_id>[^/]+)/label-file")
def label_file(world, body, query, shipment_id, parcel_id):
    shipment = world.shipments.get(shipment_id)
    if shipment is None or all(p["uniqueId"] != parcel_id for p in shipment["parcels"]):
        return failed(404, "parcel not found")
    path = world.label_files.get(shipment_id) or world.config["label_file"]
    if path is None:
        return failed(404, "no label file")
    with open(path, "rb") as pdf:
        data = pdf.read()
    return Reply(body=data, headers=[["Content-Type", "application/pdf"],
                                     ["X-Label-SHA256", hashlib.sha256(data).hexdigest()]])


def parcel_of(world, shipment_id, parcel_id):
    shipment = world.shipments.get(shipment_id)
    return next((p for p in shipment["parcels"] if p["uniqueId"] == parcel_id), None) if shipment else None


def attempt_reply(world, status, outcome):
    if status != 200:
        return failed(status, outcome)
    return Reply(data=attempt_record(outcome))


@route("POST", SHIPPING + "/shipments/(?P<shipment_id>[^/]+)/print-attempts")
def begin_initial(world, body, query, shipment_id):
    if parcel_of(world, shipment_id, body.get("parcelUniqueId")) is None:
        return failed(404, "parcel not found")
    return attempt_reply(world, *begin_print_attempt(world.config["device_unique_id"], world.state.print_attempts,
                                                     "INITIAL", shipment_id, body))


@route("POST", SHIPPING + "/reprint-authorizations/(?P<command_id>[^/]+)/begin")
def begin_reprint(world, body, query, command_id):
    command = next((c["item"] for c in world.commands
                    if c["item"]["commandId"] == command_id and c["item"]["kind"] == "REPRINT_PARCEL"), None)
    if command is None:
        return failed(404, "no such reprint authorization")
    request = body.get("request")
    shipment_id = command["payload"].get("shipmentUniqueId")
    if not isinstance(request, dict) or request.get("parcelUniqueId") != command["payload"].get("parcelUniqueId"):
        return failed(409, "the authorization is for another parcel")
    return attempt_reply(world, *begin_print_attempt(world.config["device_unique_id"], world.state.print_attempts,
                                                     "REPRINT", shipment_id, request))


@route("POST", SHIPPING + "/print-attempts/(?P<attempt_id>[^/]+)/(?P<action>complete|abort|unknown)")
def settle(world, body, query, attempt_id, action):
    attempt = world.state.print_attempts.get(attempt_id)
    if attempt is None:
        return failed(404, "print attempt not found")
    was = attempt["status"]
    status, outcome = settle_print_attempt(action, attempt, body)
    if status == 200 and was == "PREPARED" and attempt["status"] == "COMPLETED":
        parcel = parcel_of(world, attempt["shipmentUniqueId"], attempt["parcelUniqueId"])
        if parcel is not None:
            parcel["printCount"] += 1
            parcel["lastPrintedAt"] = utc_text()
    return attempt_reply(world, status, outcome)


@route("GET", SHIPPING + "/print-checks")
def print_checks(world, body, query):
    return Reply(data={"items": world.print_checks()})


# ---- Routes: the automatic run -------------------------------------------------------------------------------

def run_accounts(run):
    return [a if isinstance(a, dict) else {"uniqueId": a, "platformCode": "SHOP", "platformName": "商城",
                                           "accountLabel": a} for a in run.get("accounts", [])]


@route("GET", SHIPPING + "/automation/runs/(?P<run_id>[^/]+)/accounts")
def automation_run_accounts(world, body, query, run_id):
    run = world.runs.get(run_id)
    if run is None:
        return failed(404, "run not found")
    return Reply(data={"runId": run_id, "accountSelectionVersion": run.get("accountSelectionVersion", 1),
                       "accounts": run_accounts(run),
                       "nextOrderIntervalSeconds": run.get("nextOrderIntervalSeconds", 0.1),
                       "idleOrderPollIntervalSeconds": run.get("idleOrderPollIntervalSeconds", 1)})


@route("POST", SHIPPING + "/automation/accounts/(?P<account_id>[^/]+)/next")
def automation_next(world, body, query, account_id):
    run = world.runs.get(query.get("runId", [""])[0])
    if run is None or account_id not in [a["uniqueId"] for a in run_accounts(run)]:
        return failed(404, "account not in the run")
    excluded = body.get("excludedShipmentUniqueIds", [])
    targets = {(t.get("providerCode", "").upper(), t.get("templateCode", ""))
               for t in body.get("readyPrinterTargets", [])}
    world.polls.append({"runId": run["runId"], "accountUniqueId": account_id, "excluded": excluded,
                        "targets": body.get("readyPrinterTargets", [])})
    for shipment_id in run.get("shipments", {}).get(account_id, []):
        shipment = world.shipments.get(shipment_id)
        if shipment is None or shipment["status"] == "COMPLETED" or shipment_id in excluded:
            continue
        if (shipment["logisticsPlatformCode"].upper(), shipment["labelTemplateCode"]) not in targets:
            continue
        return Reply(data={"status": "READY", "accountUniqueId": account_id,
                           "shipment": world.served_shipment(shipment_id)})
    return Reply(data={"status": "IDLE", "accountUniqueId": account_id, "shipment": None})


# The command kinds' own parts of the world (previews, test batches, test orders) register themselves.
import shipping_world_commands  # noqa: E402,F401
