#!/usr/bin/env python3
"""The shipping world's previews, test-batch steps and test orders over real loopback sockets.
Run: python3 -m unittest shipping_world_commands_test (from this folder), or through CTest."""

import hashlib
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_test_support as support  # noqa: E402
from cloud_test_support import AGENT, SHIPPING  # noqa: E402

KEY = {"providerCode": "SF", "officialTemplateCode": "fm_76130_standard", "paperSpecKey": "76x130",
       "layoutVersion": 2, "inputContractVersion": 1, "fontVersion": 1}


class CommandKinds(support.WorldCase):
    pdf_prefix = "brenvia-world-sample-"
    pdf_bytes = b"%PDF-1.4 sample " + bytes(range(256)) * 8

    def call(self, path, document=None, body=None, content_type="application/json"):
        """(status, data, raw body) of one POST to the cloud port."""
        status, raw = self.send("POST", path, body if body is not None else json.dumps(document or {}), content_type)
        try:
            envelope = json.loads(raw)
        except ValueError:
            return status, None, raw
        return status, envelope.get("data"), raw

    def test_a_preview_serves_its_sample_describes_the_upload_and_fails_a_scripted_stage(self):
        content = {"recipientNameMasked": "张*"}
        self.cloud.control("POST", "/world/previews", {"commandId": "P1", "sourceSnapshotId": "SNAP-1",
                                                       "renderer": KEY, "content": content,
                                                       "sourcePdf": self.pdf.name})
        status, lease, _ = self.call(AGENT + "/commands/P1/preview-lease", {"bridgeSessionId": "b"})
        self.assertEqual((status, lease["commandId"]), (200, "P1"))
        _, snapshot, _ = self.call(AGENT + "/commands/P1/preview-source", {"bridgeSessionId": "b"})
        with open(self.pdf.name, "rb") as pdf:
            sample = pdf.read()
        self.assertEqual(snapshot, {"schemaVersion": 1, "sourceSnapshotId": "SNAP-1", "renderer": KEY,
                                    "sourcePdfSha256": hashlib.sha256(sample).hexdigest(), "content": content})
        _, _, raw = self.call(AGENT + "/commands/P1/preview-source-pdf", {"bridgeSessionId": "b"})
        self.assertEqual(raw, sample)

        uploaded = b"%PDF-1.4 placed page"
        metadata = json.dumps({"bridgeSessionId": "b", "sourceSnapshotId": "SNAP-1",
                               "sourcePdfSha256": snapshot["sourcePdfSha256"], "renderer": KEY}).encode()
        body = (b"--XB\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n"
                + metadata + b"\r\n--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"preview.pdf\"\r\n"
                b"Content-Type: application/pdf\r\n\r\n" + uploaded + b"\r\n--XB--\r\n")
        status, receipt, _ = self.call(AGENT + "/commands/P1/preview-pdf", body=body,
                                       content_type="multipart/form-data; boundary=XB")
        self.assertEqual(status, 200)
        self.assertEqual((receipt["sha256"], receipt["sizeBytes"], receipt["pageCount"], receipt["pageWidthMm"],
                          receipt["sourceSnapshotId"], receipt["paperSpecKey"]),
                         (hashlib.sha256(uploaded).hexdigest(), len(uploaded), 1, 76.0, "SNAP-1", "76x130"))
        previews = self.cloud.control("GET", "/world/state")["previews"]
        self.assertEqual((previews["P1"]["leases"], previews["P1"]["snapshots"], previews["P1"]["source_pdfs"],
                          previews["P1"]["uploads"][0]["size"]), (1, 1, 1, len(uploaded)))

        self.cloud.control("POST", "/world/previews", {"commandId": "P2", "sourceSnapshotId": "SNAP-1",
                                                       "renderer": KEY, "content": content, "sourcePdf": self.pdf.name,
                                                       "failures": {"preview-source": 409}})
        self.assertEqual(self.call(AGENT + "/commands/P2/preview-lease")[0], 200)
        self.assertEqual(self.call(AGENT + "/commands/P2/preview-source")[0], 409)

    def queue_batch(self, action, items):
        self.cloud.control("POST", "/world/commands", {"commands": [
            {"commandId": "B1", "kind": "TEST_BATCH", "payload": {"action": action, "items": items}}]})

    def step(self, index, step, **members):
        status, data, _ = self.call(SHIPPING + "/test-orders/batch/B1/items/%d" % index,
                                    dict({"readyPrinterTargets": [], "bridgeSessionId": "b", "step": step,
                                          "errorCode": None, "failedStage": None}, **members))
        self.assertEqual(status, 200)
        return data

    def test_a_test_order_item_is_prepared_renewed_cancelled_and_then_done(self):
        self.queue_batch("TEST_ORDER", [{"accountUniqueId": "A1", "sourceOrderRef": "O1"},
                                        {"accountUniqueId": "A1", "sourceOrderRef": "O2"}])
        self.cloud.control("POST", "/world/test-batches", {"batchId": "B1", "items": [
            {"shipmentUniqueId": "T1", "leaseRefreshAfterSeconds": 1},
            {"fail": {"PREPARE": "RESULT_UNKNOWN"}, "forgive": True}]})
        first = self.step(0, "PREPARE")
        self.assertEqual((first["stage"], first["status"], first["shipmentUniqueId"], first["shipment"]["purpose"],
                          first["leaseRefreshAfterSeconds"], first["sourceOrderRef"]),
                         ("PRINT", "RUNNING", "T1", "TEST", 1, "O1"))
        self.assertEqual(self.step(0, "PREPARE")["status"], "RUNNING")  # a lease renewal
        cancelled = self.step(0, "CANCEL_LOGISTICS")
        self.assertEqual((cancelled["stage"], cancelled["status"]), ("CANCEL_LOGISTICS", "APPLIED"))
        again = self.step(0, "PREPARE")
        self.assertEqual((again["stage"], again["status"]), ("CANCEL_LOGISTICS", "APPLIED"))

        failing = self.step(1, "PREPARE")
        self.assertEqual((failing["stage"], failing["status"]), ("PREPARE", "RESULT_UNKNOWN"))
        forgiven = self.step(1, "REPORT_ERROR", errorCode="PRINT_RESULT_UNKNOWN", failedStage="PREPARE")
        self.assertEqual((forgiven["stage"], forgiven["status"]), ("CANCEL_LOGISTICS", "APPLIED"))
        state = self.cloud.control("GET", "/world/state")
        items = state["test_batches"]["B1"]
        self.assertEqual((items[0]["prepares"], items[0]["done"]), (2, True))
        self.assertEqual([s["step"] for s in items[1]["steps"]], ["PREPARE", "REPORT_ERROR"])
        self.assertEqual(state["shipments"]["T1"]["status"], "CANCELLED")

    def test_a_test_order_is_ready_with_a_test_shipment_only_when_scripted(self):
        self.cloud.control("POST", "/world/test-orders", {"orders": [
            {"accountUniqueId": "A1", "sourceOrderRef": "O1", "shipmentUniqueId": "T-ORDER-1"}]})
        request = {"accountUniqueId": "A1", "sourceOrderRef": "O1", "testRunId": "0" * 32}
        _, ready, _ = self.call(SHIPPING + "/test-orders/process", request)
        self.assertEqual((ready["status"], ready["shipment"]["uniqueId"], ready["shipment"]["purpose"]),
                         ("READY", "T-ORDER-1", "TEST"))
        _, skipped, _ = self.call(SHIPPING + "/test-orders/process", dict(request, sourceOrderRef="O9"))
        self.assertEqual(skipped["status"], "SKIPPED")
        self.assertEqual(self.cloud.control("GET", "/world/state")["test_order_requests"][0], request)


if __name__ == "__main__":
    unittest.main()
