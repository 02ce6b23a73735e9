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

The database password travels in the cloud's password envelope, made for the device token and the source
id by the independent envelope maker (tests/peers/erp_envelope/make_envelope.py).
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import time
import urllib.request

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


def json_rule(method, path, body):
    return {"method": method, "path": path, "status": 200, "headers": [["Content-Type", "application/json"]],
            "body": body}


def rules(token, db_port):
    targets = [{"sourceGoodsCode": code, "stockSnapshotRequired": False} for code in TARGETS]
    return [
        json_rule("GET", DEVICE_AUTHORIZATION, envelope(AUTHORIZATION)),
        json_rule("GET", ERP_CONFIGURATION, envelope(erp_configuration(token, db_port))),
        {"method": "POST", "path": SYNC_RUNS, "answer": "sync_run", "targets": targets},
        {"method": "POST", "path": PRODUCT_BUNDLES, "answer": "items"},
        {"method": "POST", "path": REPORTING_EVENTS, "answer": "items"},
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
        requests = logged_requests(port, settled_ms=500)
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
    script = commands.add_parser("script")
    script.add_argument("control_port", type=int)
    for command in (script, commands.add_parser("configuration")):
        command.add_argument("--token", required=True)
        command.add_argument("--db-port", type=int, required=True)
    commands.add_parser("authorization")
    commands.add_parser("targets")
    commands.add_parser("reply")
    for name in ("requests", "rounds"):
        commands.add_parser(name).add_argument("control_port", type=int)
    wait_configuration = commands.add_parser("wait-configuration")
    wait_configuration.add_argument("control_port", type=int)
    wait_configuration.add_argument("seconds", type=float)
    waiting = commands.add_parser("wait-rounds")
    waiting.add_argument("control_port", type=int)
    waiting.add_argument("rounds", type=int)
    waiting.add_argument("seconds", type=float)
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
