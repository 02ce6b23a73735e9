#!/usr/bin/env python3
"""The fake cloud's shipping world over real loopback sockets: the command queue and its claim lease, shipments
printed through print attempts, print checks, the automatic run's polls, and holds on the next request.
Run: python3 -m unittest shipping_world_test (from this folder), or through CTest."""

import hashlib
import http.client
import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_test_support as support  # noqa: E402
from cloud_test_support import AGENT, SHIPPING  # noqa: E402


class World(support.WorldCase):
    pdf_prefix = "brenvia-world-label-"
    pdf_bytes = b"%PDF-1.4 courier label " + bytes(range(256)) * 40

    def setUp(self):
        super().setUp()
        self.control("PUT", "/world/config", {"claim_lease_ms": 300, "label_file": self.pdf.name,
                                              "device_unique_id": "device-1"})

    def control(self, method, path, document=None):
        return self.cloud.control(method, path, {} if document is None and method in ("POST", "PUT") else document)

    def call(self, method, path, document=None):
        """(status, data or message) of one cloud request with a JSON body."""
        status, raw = self.send(method, path, None if document is None else json.dumps(document))
        envelope = json.loads(raw)
        return status, envelope["data"] if envelope["success"] else envelope["message"]

    def claim(self):
        status, data = self.call("POST", AGENT + "/commands/claim", {"bridgeSessionId": "b", "maxCount": 1})
        self.assertEqual(status, 200)
        return [item["commandId"] for item in data["items"]]

    def state(self):
        return self.control("GET", "/world/state")

    def test_a_world_nobody_set_up_leaves_unscripted_requests_to_the_fake_404(self):
        self.control("POST", "/reset")
        self.assertEqual(self.call("POST", AGENT + "/commands/claim", {"bridgeSessionId": "b", "maxCount": 1}),
                         (404, "no rule"))
        self.control("PUT", "/world/config", {"heartbeat_seconds": 5})
        status, heartbeat = self.call("POST", AGENT + "/heartbeat", {})
        self.assertEqual((status, heartbeat["heartbeatIntervalSeconds"]), (200, 5))

    def test_an_unacknowledged_command_is_offered_again_after_its_lease_and_an_acknowledged_one_never(self):
        self.control("POST", "/world/commands", {"commands": [
            {"commandId": "C1", "kind": "PROCESS_SHIPMENT", "payload": {"shipmentUniqueIds": ["S1"]}},
            {"commandId": "C2", "kind": "STOP_AUTO", "expectedRunId": "R1"}]})
        self.assertEqual(self.claim(), ["C1"])
        self.assertEqual(self.claim(), ["C2"])  # C1 is under its lease
        self.assertEqual(self.claim(), [])
        status, data = self.call("POST", AGENT + "/commands/C2/ack", {"bridgeSessionId": "b", "result": "REJECTED",
                                                                      "errorCode": "RUN_ID_MISMATCH"})
        self.assertEqual((status, data["status"], data["resultCode"]), (200, "REJECTED", "RUN_ID_MISMATCH"))
        time.sleep(0.35)
        self.assertEqual(self.claim(), ["C1"])
        self.assertEqual(self.claim(), [])
        commands = {c["commandId"]: c for c in self.state()["commands"]}
        self.assertEqual((commands["C1"]["offers"], commands["C2"]["offers"]), (2, 1))
        self.assertEqual(commands["C2"]["acks"], [{"bridgeSessionId": "b", "result": "REJECTED",
                                                   "errorCode": "RUN_ID_MISMATCH"}])

    def begin(self, shipment, parcel, attempt, digest):
        return self.call("POST", SHIPPING + "/shipments/%s/print-attempts" % shipment, {
            "attemptId": attempt, "parcelUniqueId": parcel, "labelSha256": digest, "printerName": "Label76"})

    def test_a_shipment_is_printed_parcel_by_parcel_backfilled_and_then_reprinted(self):
        self.control("POST", "/world/shipments", {"shipments": [{"uniqueId": "S1", "parcelCount": 2}]})
        status, shipment = self.call("GET", SHIPPING + "/shipments/S1")
        self.assertEqual(status, 200)
        self.assertEqual([(p["uniqueId"], p["sequence"], p["role"], p["printCount"]) for p in shipment["parcels"]],
                         [("S1-P1", 1, "MAIN", 0), ("S1-P2", 2, "CHILD", 0)])
        self.assertEqual((shipment["allowedActions"]["printLabel"], shipment["allowedActions"]["backfillShipment"],
                          shipment["allowedActions"]["reprintLabel"]), (True, True, False))

        connection = http.client.HTTPConnection("127.0.0.1", self.cloud.port, timeout=10)
        connection.request("GET", SHIPPING + "/shipments/S1/parcels/S1-P2/label-file")
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
        with open(self.pdf.name, "rb") as pdf:
            self.assertEqual(data, pdf.read())
        self.assertEqual(reply.getheader("X-Label-SHA256"), hashlib.sha256(data).hexdigest())
        digest = hashlib.sha256(data).hexdigest()

        for parcel, attempt, action, body in (("S1-P1", "A1", "complete", {"spoolerJobId": 7,
                                                                         "completionMode": "STRICT_SPOOLER"}),
                                              ("S1-P2", "A2", "unknown", {"spoolerJobId": None, "errorCode": "X",
                                                                          "errorMessage": "lost"})):
            status, begun = self.begin("S1", parcel, attempt, digest)
            self.assertEqual((status, begun["status"], begun["deviceUniqueId"]), (200, "PREPARED", "device-1"))
            status, settled = self.call("POST", SHIPPING + "/print-attempts/%s/%s" % (attempt, action), body)
            self.assertEqual(status, 200)
        _, shipment = self.call("GET", SHIPPING + "/shipments/S1")
        self.assertEqual([p["printCount"] for p in shipment["parcels"]], [1, 0])
        self.assertIsNotNone(shipment["parcels"][0]["lastPrintedAt"])
        _, checks = self.call("GET", SHIPPING + "/print-checks")
        self.assertEqual([(c["attemptId"], c["parcelUniqueId"], c["parcelSequence"], c["plannedPackageCount"])
                          for c in checks["items"]], [("A2", "S1-P2", 2, 2)])
        # A repeated complete answers again and prints nothing more.
        self.assertEqual(self.call("POST", SHIPPING + "/print-attempts/A1/complete",
                                   {"spoolerJobId": 7, "completionMode": "STRICT_SPOOLER"})[0], 200)

        status, shipment = self.call("POST", SHIPPING + "/shipments/S1/backfill")
        self.assertEqual((status, shipment["status"], shipment["allowedActions"]["backfillShipment"],
                          shipment["allowedActions"]["reprintLabel"]), (200, "COMPLETED", False, True))

        self.control("POST", "/world/commands", {"commands": [
            {"commandId": "R1", "kind": "REPRINT_PARCEL", "payload": {"shipmentUniqueId": "S1",
                                                                      "parcelUniqueId": "S1-P1"}}]})
        request = {"attemptId": "A3", "parcelUniqueId": "S1-P1", "labelSha256": digest, "printerName": "Label76"}
        self.assertEqual(self.call("POST", SHIPPING + "/reprint-authorizations/NOPE/begin",
                                   {"bridgeSessionId": "b", "request": request})[0], 404)
        status, begun = self.call("POST", SHIPPING + "/reprint-authorizations/R1/begin",
                                  {"bridgeSessionId": "b", "request": request})
        self.assertEqual((status, begun["purpose"], begun["shipmentUniqueId"]), (200, "REPRINT", "S1"))
        self.call("POST", SHIPPING + "/print-attempts/A3/complete", {"spoolerJobId": 9, "completionMode": "QUEUE_IDLE"})

        state = self.state()
        self.assertEqual(state["print_counts"], {"S1-P1": {"INITIAL": 1, "REPRINT": 1},
                                                 "S1-P2": {"INITIAL": 0, "REPRINT": 0}})
        self.assertEqual(state["backfills"], {"S1": 1})
        self.assertEqual(self.call("GET", SHIPPING + "/shipments/NOPE")[0], 404)

    def test_polls_hand_out_unfinished_shipments_for_ready_targets_that_are_not_excluded(self):
        self.control("POST", "/world/shipments", {"shipments": [
            {"uniqueId": "E1", "provider": "EMS", "template": "129"}, {"uniqueId": "S1"}, {"uniqueId": "S2"}]})
        self.control("POST", "/world/runs", {"runId": "RUN1", "accounts": ["acc-1"], "nextOrderIntervalSeconds": 0.1,
                                             "idleOrderPollIntervalSeconds": 1,
                                             "shipments": {"acc-1": ["E1", "S1", "S2"]}})
        status, accounts = self.call("GET", SHIPPING + "/automation/runs/RUN1/accounts?bridgeSessionId=b")
        self.assertEqual((status, accounts["runId"], [a["uniqueId"] for a in accounts["accounts"]]),
                         (200, "RUN1", ["acc-1"]))
        self.assertEqual(self.call("GET", SHIPPING + "/automation/runs/OTHER/accounts?bridgeSessionId=b")[0], 404)

        sf = [{"providerCode": "SF", "templateCode": "fm_76130_standard"}]
        poll = SHIPPING + "/automation/accounts/acc-1/next?runId=RUN1&bridgeSessionId=b"
        cases = [(sf, [], "S1"), (sf, ["S1"], "S2"), ([], [], None), (sf, ["S1", "S2"], None)]
        for targets, excluded, expected in cases:
            with self.subTest(targets=targets, excluded=excluded):
                status, answer = self.call("POST", poll, {"readyPrinterTargets": targets,
                                                          "excludedShipmentUniqueIds": excluded})
                self.assertEqual(status, 200)
                self.assertEqual(answer["status"], "READY" if expected else "IDLE")
                self.assertEqual(answer["shipment"] and answer["shipment"]["uniqueId"], expected)
        self.call("POST", SHIPPING + "/shipments/S1/backfill")
        _, answer = self.call("POST", poll, {"readyPrinterTargets": sf, "excludedShipmentUniqueIds": []})
        self.assertEqual(answer["shipment"]["uniqueId"], "S2")  # S1 is finished
        self.assertEqual(len(self.state()["polls"]), 5)
        self.assertEqual(self.call("POST", SHIPPING + "/automation/accounts/acc-9/next?runId=RUN1&bridgeSessionId=b",
                                   {})[0], 404)

    def hold(self, when, path_prefix, method="POST"):
        return self.control("POST", "/world/holds", {"method": method, "path_prefix": path_prefix, "when": when})["id"]

    def wait_holding(self, hold_id):
        hold = self.control("GET", "/world/holds/%d?wait_ms=5000" % hold_id)
        self.assertEqual(hold["state"], "holding")
        return hold

    def send_and_leave(self, path, body=b"{}"):
        """Sends a request and closes the connection without reading the reply (a client that was killed)."""
        client = socket.create_connection(("127.0.0.1", self.cloud.port))
        client.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                       % (path.encode(), len(body)) + body)
        return client

    def test_a_request_held_before_it_is_applied_is_dropped_when_its_client_leaves(self):
        self.control("POST", "/world/commands", {"commands": [{"commandId": "C1", "kind": "REFRESH_PRINTERS"}]})
        for when, offered_again_at_once in (("before", True), ("after", False)):
            with self.subTest(when=when):
                hold_id = self.hold(when, AGENT + "/commands/claim")
                client = self.send_and_leave(AGENT + "/commands/claim")
                self.wait_holding(hold_id)
                client.close()
                time.sleep(0.1)
                self.control("POST", "/world/holds/%d/release" % hold_id)
                deadline = time.monotonic() + 5
                while self.control("GET", "/world/holds/%d" % hold_id)["state"] not in ("dropped", "done"):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.02)
                self.assertEqual(self.claim(), ["C1"] if offered_again_at_once else [])
                time.sleep(0.35)  # past any lease

    def test_a_label_held_mid_body_sends_half_and_the_rest_once_released(self):
        self.control("POST", "/world/shipments", {"shipments": [{"uniqueId": "S1"}]})
        hold_id = self.hold("mid_body", SHIPPING + "/shipments/S1/parcels/", method="GET")
        connection = http.client.HTTPConnection("127.0.0.1", self.cloud.port, timeout=10)
        connection.request("GET", SHIPPING + "/shipments/S1/parcels/S1-P1/label-file")
        reply = connection.getresponse()
        self.wait_holding(hold_id)
        size = int(reply.getheader("Content-Length"))
        first = reply.read(size // 2)
        self.assertEqual(len(first), size // 2)
        self.control("POST", "/world/holds/%d/release" % hold_id)
        rest = reply.read()
        connection.close()
        with open(self.pdf.name, "rb") as pdf:
            self.assertEqual(first + rest, pdf.read())
        # A hold takes one request only.
        self.assertEqual(self.call("GET", SHIPPING + "/shipments/S1")[0], 200)


if __name__ == "__main__":
    unittest.main()
