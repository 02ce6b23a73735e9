#!/usr/bin/env python3
"""The demo organisation's side of the local cloud simulator (tests/peers/fake_cloud/fake_cloud.py): its
device authorization, its ERP configuration over the sample pharmacy ERP (sample_erp.sql, one query per
source in sources/), the scripted answers of the ERP sync endpoints, and what the request log shows of the
ERP sync rounds.

  demo_cloud.py script CONTROL_PORT --token T --db-port P   script the fake cloud for the demo
  demo_cloud.py authorization                               the authorization reply body
  demo_cloud.py configuration --token T --db-port P         the ERP configuration reply body
  demo_cloud.py targets                                     the goods codes the sync runs ask for
  demo_cloud.py requests CONTROL_PORT                       the request line of every request so far
  demo_cloud.py reply  < CONFIGURE_REPLY                    the configuration socket's reply, readable
  demo_cloud.py wait-configuration CONTROL_PORT SECONDS     until the ERP configuration was read (status 1
                                                            when it was not)
  demo_cloud.py wait-rounds CONTROL_PORT N SECONDS          until N sync runs were announced and the cloud
                                                            has been quiet since (status 1 when not)
  demo_cloud.py rounds CONTROL_PORT                         what each ERP sync round sent, counted
  demo_cloud.py script-printing CONTROL_PORT --token T --db-port P --queue Q --label-pdf F SECONDS
                                                            once the service has published queue Q, script
                                                            the cloud to apply a print profile binding SF to
                                                            it and to queue PROCESS_SHIPMENT for a sample SF
                                                            shipment whose label file is F (status 1 when Q
                                                            was not published within SECONDS)
  demo_cloud.py wait-printing CONTROL_PORT SECONDS          until the service acknowledged the printing
                                                            commands (status 1 when it did not)
  demo_cloud.py printing CONTROL_PORT                       the commands' acknowledgements and the print
                                                            attempts the cloud holds
  demo_cloud.py png PWG PNG                                 a PWG raster's first page as a grey PNG

The service's machine-agent loop (heartbeat, command claim, printer inventory) is answered from the start, so
that it never backs off; the ERP rounds' quiet time does not count its requests.

The database password travels in the cloud's password envelope, made for the device token and the source
id by the independent envelope maker (tests/peers/erp_envelope/make_envelope.py).
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import struct
import subprocess
import sys
import time
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ENVELOPE_MAKER = os.path.join(HERE, "..", "erp_envelope", "make_envelope.py")
API = "/api/v1"

ORGANIZATION_ID = "demo-org-0001"
ORGANIZATION_NAME = "示例医药有限公司（演示）"
SOURCE_ID = "demo-erp-0001"
CLIENT_ID = "demo-client-0001"

# The database and the reading account that sample_erp.sql makes.
DATABASE_NAME = "demo_pharmacy"
DATABASE_USER = "demo_erp"
DATABASE_PASSWORD = "Demo-ERP-2024"

# Short schedule intervals, so that rounds follow each other within seconds.
INTERVAL_SECONDS = 10
QUERY_MONTHS = 3
COMMAND_TIMEOUT_SECONDS = 30

# The web-shop goods of the sample (online_flag 1): the codes every sync run asks for.
TARGETS = ["YP0001", "YP0002", "YP0003", "YP0004", "YP0005", "YP0006", "YP0007", "YP0008", "YP0009"]

# The ten sources in the order the cloud lists them: key, label, object type, key field, and whether the
# sample configures it (its SQL in sources/<key>.sql). Order review is not set up for this organisation.
SOURCES = [
    ("productInfo", "电商-商品信息", "ProductInfo", "sourceGoodsCode", True),
    ("productStock", "电商库存", "ProductStockSnapshot", "sourceGoodsCode", True),
    ("productPrice", "电商价格", "ProductPrice", "sourceGoodsCode", True),
    ("erpProductInfo", "进销存-商品信息", "ErpProductCatalogItem", "sourceCatalogItemId", True),
    ("erpPurchase", "进销存-采购", "ErpPurchaseRecord", "sourceRecordId", True),
    ("erpSales", "进销存-销售", "ErpSalesRecord", "sourceRecordId", True),
    ("erpInventory", "进销存-库存", "ErpInventorySnapshot", "sourceRecordId", True),
    ("orderReview", "订单复核", "EnterpriseOrderReviewFact", "sourceOrderRef", False),
    ("orderReviewStation", "复核台目录", "EnterpriseOrderReviewStationCatalog", "sourceReviewStationValue", False),
    ("erpCustomer", "客户档案", "ErpCustomer", "sourceCustomerId", True),
]

PRODUCT_TYPES = ["ProductInfo", "ProductPrice", "ProductStockSnapshot"]
REPORTING_TYPES = ["ErpProductCatalogItem", "ErpPurchaseRecord", "ErpSalesRecord", "ErpInventorySnapshot"]

AUTHORIZATION = {
    "organizationUniqueId": ORGANIZATION_ID, "organizationName": ORGANIZATION_NAME,
    "externalDatabaseSourceUniqueId": SOURCE_ID, "boundUserUniqueId": "demo-user-0001",
    "boundUserAccount": "demo", "boundUserRole": "ADMIN", "deviceUniqueId": "demo-device-0001",
    "clientId": CLIENT_ID, "deviceName": "演示仓库前台", "status": "NORMAL",
    "capabilities": ["ERP_SYNC", "SHIPPING_PRINT"],
}

SYNC_RUNS = API + "/external-database/sync-runs"
PRODUCT_BUNDLES = API + "/external-database/events/batch"
REPORTING_EVENTS = API + "/external-database/catalog-reporting/events/batch"
CUSTOMER_BATCHES = API + "/external-database/erp-customers/batches"
ERP_HEARTBEAT = API + "/external-database/heartbeat"
ERP_CONFIGURATION = API + "/external-database/configuration"
DEVICE_AUTHORIZATION = API + "/middleware-devices/authorization"

MACHINE_AGENT = API + "/machine-agent/"
MACHINE_HEARTBEAT = MACHINE_AGENT + "heartbeat"
COMMANDS = MACHINE_AGENT + "commands/"
COMMAND_CLAIM = COMMANDS + "claim"
PRINTER_INVENTORY = MACHINE_AGENT + "printers"
PRINT_PROFILE_REVISION = MACHINE_AGENT + "print-profile/revision"
MACHINE_SHIPPING = API + "/machine-shipping/"
# A short machine-agent cycle, so that the printing commands follow each other within seconds.
HEARTBEAT_SECONDS = 2

# The sample shipments, one SF parcel each, whose labels the service redraws from their content: the first
# for PROCESS_SHIPMENT, the second handed out by the automatic run's first poll.
SHIPMENT_ID = "SHP-DEMO-0001"
RUN_SHIPMENT_ID = "SHP-DEMO-0002"
SF_TEMPLATE = "fm_76130_standard"
PROFILE_COMMAND = "DEMO-PROFILE-1"
SHIPMENT_COMMAND = "DEMO-SHIPMENT-1"
RUN_COMMAND = "DEMO-AUTO-1"
RUN_ID = "01JDEM0RVN0000000000000001"
RUN_ACCOUNT = "demo-shop-0001"
PRINTING_COMMANDS = [(PROFILE_COMMAND, "APPLY_PRINT_PROFILE"), (SHIPMENT_COMMAND, "PROCESS_SHIPMENT"),
                     (RUN_COMMAND, "START_AUTO")]


def envelope(data):
    return json.dumps({"success": True, "code": 200, "message": "ok", "data": data}, ensure_ascii=False)


def source_sql(key):
    with open(os.path.join(HERE, "sources", key + ".sql"), encoding="utf-8") as sql:
        return sql.read()


def password_envelope(token):
    made = subprocess.run([sys.executable, ENVELOPE_MAKER, "--token", token.strip(), "--scope", SOURCE_ID,
                           "--password", DATABASE_PASSWORD], check=True, capture_output=True, text=True)
    return json.loads(made.stdout)


def erp_configuration(token, db_port):
    sources = []
    for key, label, object_type, key_field, configured in SOURCES:
        sources.append({
            "key": key, "sourceName": label, "objectType": object_type, "targetField": key_field,
            "enabled": configured, "commandType": "sql", "commandText": source_sql(key) if configured else "",
            "intervalSeconds": INTERVAL_SECONDS, "queryMonths": QUERY_MONTHS})
    return {
        "configured": True, "version": 1, "organizationUniqueId": ORGANIZATION_ID,
        "organizationName": ORGANIZATION_NAME, "sourceUniqueId": SOURCE_ID,
        "database": {"databaseType": "MySql", "host": "127.0.0.1", "port": db_port, "databaseName": DATABASE_NAME,
                     "username": DATABASE_USER, "passwordConfigured": True,
                     "passwordEnvelope": password_envelope(token)},
        "commandTimeoutSeconds": COMMAND_TIMEOUT_SECONDS, "sources": sources, "customerDocumentSource": None,
        "updatedAt": "2026-01-01T08:00:00+08:00"}


def scripted(method, path=None, path_prefix=None, **members):
    """A rule of the fake cloud: `method` (None: any) on `path` exactly, or on every path under `path_prefix`;
    `members` say the rest (status, headers, body, body_file, a generated answer, times ...)."""
    rule = {} if method is None else {"method": method}
    rule.update({"path": path} if path_prefix is None else {"path_prefix": path_prefix})
    rule.update(members)
    return rule


def json_rule(method, path=None, body=None, path_prefix=None, **members):
    """A 200 answer with the JSON `body` (an envelope's text)."""
    return scripted(method, path, path_prefix, status=200, headers=[["Content-Type", "application/json"]], body=body,
                    **members)


def utc_text(seconds_from_now=0):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def claim_item(command_id, kind, payload, run_id=None):
    return {"commandId": command_id, "requestId": "Q-" + command_id, "kind": kind, "expectedRunId": run_id,
            "payload": payload, "expiresAt": utc_text(600)}


def machine_agent_rules(commands=()):
    """The machine-agent loop's answers; each command in `commands` is handed out by one claim, in order."""
    out = [json_rule("POST", MACHINE_HEARTBEAT, envelope({
        "serverTime": utc_text(), "heartbeatIntervalSeconds": HEARTBEAT_SECONDS, "onlineWindowSeconds": 45}))]
    for item in commands:
        out.append(json_rule("POST", COMMAND_CLAIM, envelope({"items": [item], "serverTime": utc_text()}), times=1))
        out.append(json_rule("POST", COMMANDS + item["commandId"] + "/ack", envelope({
            "commandId": item["commandId"], "status": "APPLIED", "resultCode": "OK", "finishedAt": utc_text()})))
    out.append(json_rule("POST", COMMAND_CLAIM, envelope({"items": [], "serverTime": utc_text()})))
    out.append(json_rule("POST", PRINTER_INVENTORY, envelope({"observedAt": utc_text()})))
    return out


SAMPLE_RECIPIENTS = {
    SHIPMENT_ID: ("张*丰", "138****5678", "广东省深圳市南山区科技园南区高新南七道", "SF1400000000001"),
    RUN_SHIPMENT_ID: ("王*明", "137****2468", "浙江省杭州市西湖区文三路90号", "SF1400000000002"),
}


def sample_shipment(shipment_id):
    name, contact, address, waybill = SAMPLE_RECIPIENTS[shipment_id]
    return {
        "uniqueId": shipment_id, "purpose": "NORMAL", "status": "LABEL_READY", "statusText": "面单已就绪",
        "logisticsPlatformCode": "SF", "labelTemplateCode": SF_TEMPLATE,
        "recipient": {"address": address},
        "labelRenderContent": {
            "recipientNameMasked": name, "recipientContactMasked": contact, "senderNameMasked": "李*",
            "senderContactMasked": "139****1234", "senderAddress": "上海市浦东新区世纪大道100号",
            "recipientUnit": "示例医药有限公司", "notes": "药品 轻放"},
        "labelRenderMode": "REDRAWN",
        "parcels": [{"uniqueId": shipment_id + "-P1", "sequence": 1, "role": "MAIN", "waybillNo": waybill,
                     "labelReady": True, "labelExpired": False, "printCount": 0, "lastPrintedAt": None,
                     "manualPrintConfirmedAt": None}],
        "allowedActions": {"submitLogisticsOrder": False, "fetchLabel": False, "downloadLabel": True,
                           "printLabel": True, "reprintLabel": False, "backfillShipment": True,
                           "cancelLogisticsOrder": False, "resolveResult": False}}


def print_profile_revision(queue, paper_form):
    """Revision 1 of the demo organisation's print profile: SF labels on `queue`'s 76 × 130 mm paper."""
    template = {"officialTemplateCode": SF_TEMPLATE, "paperId": paper_form["paperId"],
                "paperWidthTenthsMm": paper_form["widthTenthsMm"], "paperHeightTenthsMm": paper_form["heightTenthsMm"],
                "orientation": "PORTRAIT", "rotationDegrees": 0, "scalePercent": 100, "horizontalScalePercent": 100,
                "offsetXTenthsMm": 0, "offsetYTenthsMm": 0, "completionMode": "STRICT_SPOOLER"}
    return {"revisionVersion": 1, "expectedVersion": 0,
            "profile": {"schemaVersion": 4, "bindings": [{"providerCode": "SF", "queueName": queue,
                                                          "templates": [template]}]}}


def shipping_rules(label_pdf):
    """The sample shipments, their parcels' label files (the courier PDF) and backfills, the automatic run's
    accounts and polls (the second shipment once, then idle), and the print attempts."""
    with open(label_pdf, "rb") as pdf:
        digest = hashlib.sha256(pdf.read()).hexdigest()
    out = []
    for shipment_id in SAMPLE_RECIPIENTS:
        shipment = MACHINE_SHIPPING + "shipments/" + shipment_id
        out += [
            json_rule("GET", shipment, envelope(sample_shipment(shipment_id))),
            json_rule("POST", shipment + "/backfill", envelope(sample_shipment(shipment_id))),
            scripted("GET", shipment + "/parcels/" + shipment_id + "-P1/label-file", status=200,
                     headers=[["Content-Type", "application/pdf"], ["X-Label-SHA256", digest]], body_file=label_pdf)]
    accounts = {"runId": RUN_ID, "accountSelectionVersion": 1,
                "accounts": [{"uniqueId": RUN_ACCOUNT, "platformCode": "DEMO", "platformName": "演示商城",
                              "accountLabel": "演示药房旗舰店"}],
                "nextOrderIntervalSeconds": 1, "idleOrderPollIntervalSeconds": 2}
    poll = MACHINE_SHIPPING + "automation/accounts/" + RUN_ACCOUNT + "/next"
    ready = json_rule("POST", path_prefix=poll, times=1, body=envelope(
        {"status": "READY", "accountUniqueId": RUN_ACCOUNT, "shipment": sample_shipment(RUN_SHIPMENT_ID)}))
    idle = json_rule("POST", path_prefix=poll, body=envelope(
        {"status": "IDLE", "accountUniqueId": RUN_ACCOUNT, "shipment": None}))
    runs = json_rule("GET", path_prefix=MACHINE_SHIPPING + "automation/runs/" + RUN_ID + "/accounts",
                     body=envelope(accounts))
    attempts = scripted(None, path_prefix=MACHINE_SHIPPING, status=200, answer="print_attempts",
                        device_unique_id=AUTHORIZATION["deviceUniqueId"])
    return out + [runs, ready, idle, attempts]


def published_paper_form(port, queue):
    """The 76 × 130 mm paper form of `queue` in the service's last printer inventory, or None."""
    for method, path, body in reversed(logged_requests(port, 0)):
        if method != "POST" or path != PRINTER_INVENTORY or not isinstance(body, dict):
            continue
        for published in body.get("queues") or []:
            if isinstance(published, dict) and published.get("queueName") == queue:
                for form in published.get("paperForms") or []:
                    if form.get("widthTenthsMm") == 760 and form.get("heightTenthsMm") == 1300:
                        return form
        return None
    return None


def script_printing(port, token, db_port, queue, label_pdf, seconds):
    found = {}

    def published():
        found["form"] = published_paper_form(port, queue)
        return found["form"] is not None

    if not wait_until(seconds, published):
        return 1
    commands = [claim_item(PROFILE_COMMAND, "APPLY_PRINT_PROFILE", {"revisionVersion": 1}),
                claim_item(SHIPMENT_COMMAND, "PROCESS_SHIPMENT", {"shipmentUniqueIds": [SHIPMENT_ID]}),
                claim_item(RUN_COMMAND, "START_AUTO", {}, RUN_ID)]
    printing = [json_rule("POST", PRINT_PROFILE_REVISION, envelope(print_profile_revision(queue, found["form"])))]
    # The machine-agent answers go first: the shipping world's attempts rule takes every other shipping path.
    control(port, "PUT", "/rules", {"rules": machine_agent_rules(commands) + printing + shipping_rules(label_pdf) +
                                    rules(token, db_port)})
    return 0


def acknowledgements(port):
    """commandId -> the last acknowledgement body the service sent for it."""
    out = {}
    for method, path, body in logged_requests(port, 0):
        if method == "POST" and path.startswith(COMMANDS) and path.endswith("/ack"):
            out[path[len(COMMANDS):-len("/ack")]] = body
    return out


def printing_settled(port):
    """Every command acknowledged, and both sample shipments' attempts final."""
    if any(command_id not in acknowledgements(port) for command_id, _ in PRINTING_COMMANDS):
        return False
    attempts = control(port, "GET", "/print-attempts")["attempts"]
    return len(attempts) >= len(SAMPLE_RECIPIENTS) and all(a.get("status") != "PREPARED" for a in attempts)


def print_printing(port):
    acks = acknowledgements(port)
    for command_id, kind in PRINTING_COMMANDS:
        ack = acks.get(command_id)
        if not isinstance(ack, dict):
            print("  %-20s not acknowledged" % kind)
            continue
        print("  %-20s ack %s%s%s" % (kind, ack.get("result"), " runId=%s" % ack["runId"] if ack.get("runId") else "",
                                     " (%s)" % ack["errorCode"] if ack.get("errorCode") else ""))
    for attempt in control(port, "GET", "/print-attempts")["attempts"]:
        print("  print attempt %s: parcel %s, status %s, spooler job id %s, printer %s" % (
            attempt.get("attemptId"), attempt.get("parcelUniqueId"), attempt.get("status"),
            attempt.get("spoolerJobId"), attempt.get("printerName")))


# ---- A PWG raster as a PNG ---------------------------------------------------------------------------------

def pwg_to_png(pwg_path, png_path):
    """The first page of a PWG raster (8-bit grey or 1-bit black) as an 8-bit grey PNG; its size in pixels."""
    with open(pwg_path, "rb") as raster:
        data = raster.read()
    if data[:4] != b"RaS2":
        raise ValueError("%s is not a PWG raster" % pwg_path)
    header = data[4:4 + 1796]
    width, height, _, bits_per_color, bits_per_pixel, bytes_per_line, _, color_space = struct.unpack(
        ">8I", header[372:404])
    if bits_per_pixel not in (1, 8):
        raise ValueError("%d bits per pixel are not shown" % bits_per_pixel)
    white = 0xFF if color_space in (1, 18) else 0x00  # grey spaces: 255 is white; black spaces: 0 is
    at, rows = 4 + 1796, []
    while len(rows) < height:
        repeat = data[at] + 1
        at += 1
        line = bytearray()
        while len(line) < bytes_per_line:
            count = data[at]
            at += 1
            if count == 128:
                line.extend([white] * (bytes_per_line - len(line)))
            elif count < 128:
                line.extend(data[at:at + 1] * (count + 1))
                at += 1
            else:
                line.extend(data[at:at + 257 - count])
                at += 257 - count
        rows.extend([bytes(line[:bytes_per_line])] * repeat)
    grey = bytearray()
    for line in rows[:height]:
        grey.append(0)  # PNG filter: none
        if bits_per_pixel == 8:
            grey.extend(line[:width] if white == 0xFF else bytes(255 - value for value in line[:width]))
        else:
            for x in range(width):
                ink = (line[x >> 3] >> (7 - (x & 7))) & 1
                grey.append(0 if ink == (1 if white == 0x00 else 0) else 255)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(png_path, "wb") as png:
        png.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(bytes(grey), 6)) + chunk(b"IEND", b""))
    return width, height


def rules(token, db_port):
    targets = [{"sourceGoodsCode": code, "stockSnapshotRequired": False} for code in TARGETS]
    return machine_agent_rules() + [
        json_rule("GET", DEVICE_AUTHORIZATION, envelope(AUTHORIZATION)),
        json_rule("GET", ERP_CONFIGURATION, envelope(erp_configuration(token, db_port))),
        scripted("POST", SYNC_RUNS, answer="sync_run", targets=targets),
        scripted("POST", PRODUCT_BUNDLES, answer="items"),
        scripted("POST", REPORTING_EVENTS, answer="items"),
        json_rule("POST", CUSTOMER_BATCHES, envelope({"accepted": 0, "deactivated": 0})),
        json_rule("POST", ERP_HEARTBEAT, envelope(None)),
    ]


# ---- The control API and the request log -----------------------------------------------------------------

def control(port, method, path, document=None):
    data = None if document is None else json.dumps(document).encode()
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method)
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read() or b"{}")


def logged_requests(port, settled_ms=2000):
    """(method, path, body document or None) of every request so far, in order."""
    out = []
    for record in control(port, "GET", "/requests?settled_ms=%d" % settled_ms)["requests"]:
        request_line = base64.b64decode(record["head_b64"]).decode("latin-1").split("\r\n")[0].split(" ")
        method, path = (request_line + ["", ""])[:2]
        try:
            body = json.loads(base64.b64decode(record["body_b64"]).decode("utf-8") or "null")
        except ValueError:
            body = None
        out.append((method, path, body))
    return out


def count_sync_runs(requests):
    return sum(1 for method, path, _ in requests if method == "POST" and path == SYNC_RUNS)


def wait_until(seconds, test):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.5)
    return False


def wait_rounds(port, rounds, seconds, quiet_seconds=3.0):
    """True once `rounds` sync runs were announced and no request came for `quiet_seconds` after the last."""
    state = {"count": -1, "since": time.monotonic()}

    def settled():
        requests = [r for r in logged_requests(port, settled_ms=500) if not r[1].startswith(MACHINE_AGENT)]
        if len(requests) != state["count"]:
            state["count"], state["since"] = len(requests), time.monotonic()
        return count_sync_runs(requests) >= rounds and time.monotonic() - state["since"] >= quiet_seconds

    return wait_until(seconds, settled)


def item_types(body):
    items = body.get("items") if isinstance(body, dict) else None
    return [item.get("objectType", "?") for item in items if isinstance(item, dict)] if isinstance(items, list) else []


def split_rounds(requests):
    """The requests before the first sync run, then one list per round (a round from its sync run on)."""
    before, rounds = [], []
    for request in requests:
        method, path, _ = request
        if method == "POST" and path == SYNC_RUNS:
            rounds.append([])
        (rounds[-1] if rounds else before).append(request)
    return before, rounds


def round_counts(requests):
    counts = {"sync runs": 0, "product bundles": 0, "reporting batches": 0, "customer batches": 0,
              "ERP heartbeats": 0, "configuration reads": 0}
    for name in PRODUCT_TYPES + REPORTING_TYPES:
        counts[name] = 0
    for method, path, body in requests:
        if method == "POST" and path == SYNC_RUNS:
            counts["sync runs"] += 1
        elif method == "POST" and path == PRODUCT_BUNDLES:
            counts["product bundles"] += 1
            for name in item_types(body):
                counts[name] = counts.get(name, 0) + 1
        elif method == "POST" and path == REPORTING_EVENTS:
            counts["reporting batches"] += 1
            for name in item_types(body):
                counts[name] = counts.get(name, 0) + 1
        elif method == "POST" and path == CUSTOMER_BATCHES:
            counts["customer batches"] += 1
        elif method == "POST" and path == ERP_HEARTBEAT:
            counts["ERP heartbeats"] += 1
        elif method == "GET" and path == ERP_CONFIGURATION:
            counts["configuration reads"] += 1
    return counts


def print_rounds(port):
    before, rounds = split_rounds(logged_requests(port))
    shown = rounds[:2] + [[] for _ in range(2 - len(rounds[:2]))]
    columns = [round_counts(requests) for requests in shown]
    rows = [("sync runs announced", "sync runs"), ("product bundles", "product bundles")]
    rows += [("  %s items" % name, name) for name in PRODUCT_TYPES]
    rows += [("reporting batches", "reporting batches")]
    rows += [("  %s events" % name, name) for name in REPORTING_TYPES]
    rows += [("customer batches", "customer batches"), ("ERP heartbeats", "ERP heartbeats"),
             ("ERP configuration reads", "configuration reads")]
    print("  %-38s %8s %8s" % ("", "round 1", "round 2"))
    for label, key in rows:
        print("  %-38s %8d %8d" % (label, columns[0][key], columns[1][key]))
    print("  before the first round: %d ERP configuration reads, %d ERP heartbeats" % (
        round_counts(before)["configuration reads"], round_counts(before)["ERP heartbeats"]))
    if len(rounds) < 2:
        print("  %d ERP sync round(s) reached the cloud" % len(rounds))
        return
    second = columns[1]
    new = second["product bundles"] + sum(second[name] for name in REPORTING_TYPES)
    print("  round 2 sent %s" % ("nothing new: the ERP data had not changed" if new == 0 else
                                 "%d new bundles and events" % new))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    # Each command with its positional arguments in order; those that script the cloud for the ERP also take the
    # device token and the database port, and script-printing the queue and the courier's label file.
    for name, positional in (
            ("script", [("control_port", int)]), ("configuration", []), ("authorization", []), ("targets", []),
            ("reply", []), ("requests", [("control_port", int)]), ("rounds", [("control_port", int)]),
            ("wait-configuration", [("control_port", int), ("seconds", float)]),
            ("wait-rounds", [("control_port", int), ("rounds", int), ("seconds", float)]),
            ("script-printing", [("control_port", int), ("seconds", float)]),
            ("wait-printing", [("control_port", int), ("seconds", float)]),
            ("printing", [("control_port", int)]), ("png", [("pwg", str), ("png", str)])):
        command = commands.add_parser(name)
        for argument, kind in positional:
            command.add_argument(argument, type=kind)
        if name in ("script", "configuration", "script-printing"):
            command.add_argument("--token", required=True)
            command.add_argument("--db-port", type=int, required=True)
        if name == "script-printing":
            command.add_argument("--queue", required=True)
            command.add_argument("--label-pdf", required=True)
    args = parser.parse_args()

    if args.command == "script":
        control(args.control_port, "PUT", "/rules", {"rules": rules(args.token, args.db_port)})
    elif args.command == "authorization":
        print(envelope(AUTHORIZATION))
    elif args.command == "configuration":
        print(envelope(erp_configuration(args.token, args.db_port)))
    elif args.command == "targets":
        print("\n".join(TARGETS))
    elif args.command == "requests":
        for record in control(args.control_port, "GET", "/requests?settled_ms=2000")["requests"]:
            print("  " + base64.b64decode(record["head_b64"]).decode().split("\r\n")[0])
    elif args.command == "reply":
        reply = json.loads(sys.stdin.read())
        if reply.get("success"):
            print("  authorized organisation: %s" % reply["organizationName"])
            print("  device:                  %s" % reply["deviceName"])
            print("  capabilities:            %s" % ", ".join(reply["capabilities"]))
            print("  service policy:          %s" % reply["servicePolicy"])
        else:
            print("  refused: %s" % reply.get("errorCode"))
    elif args.command == "wait-configuration":
        read = wait_until(args.seconds, lambda: any(
            method == "GET" and path == ERP_CONFIGURATION for method, path, _ in logged_requests(args.control_port, 0)))
        return 0 if read else 1
    elif args.command == "wait-rounds":
        return 0 if wait_rounds(args.control_port, args.rounds, args.seconds) else 1
    elif args.command == "rounds":
        print_rounds(args.control_port)
    elif args.command == "script-printing":
        return script_printing(args.control_port, args.token, args.db_port, args.queue, args.label_pdf, args.seconds)
    elif args.command == "wait-printing":
        return 0 if wait_until(args.seconds, lambda: printing_settled(args.control_port)) else 1
    elif args.command == "printing":
        print_printing(args.control_port)
    elif args.command == "png":
        width, height = pwg_to_png(args.pwg, args.png)
        print("%dx%d" % (width, height))
    return 0


if __name__ == "__main__":
    sys.exit(main())
