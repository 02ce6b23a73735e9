"""The shipping world's side of the label-PDF previews (RENDER_LABEL_PDF_PREVIEW, TEST_PRINT), the test batches
(TEST_BATCH) and the test orders (PROCESS_TEST_ORDER): routes added to the world's table (shipping_world.py) and
their control API, under the world's lock.

Routes:
  POST /api/v1/machine-agent/commands/{c}/preview-lease       {commandId, leaseExpiresAt, hardExpiresAt}
  POST .../commands/{c}/preview-source                        the snapshot {schemaVersion 1, sourceSnapshotId,
                                                              sourcePdfSha256 (of the source PDF), renderer, content}
  POST .../commands/{c}/preview-source-pdf                    the source PDF's bytes
  POST .../commands/{c}/preview-pdf                           the upload (multipart: metadata, file): a receipt
                                                              describing what came (sha256, size, the metadata's
                                                              snapshot and renderer key, the template's page size)
  POST /api/v1/machine-shipping/test-orders/batch/{b}/items/{i}   one step of item i of TEST_BATCH b (the queued
                                                              command's payload names the item's account and order):
       PREPARE          first: makes the item's TEST shipment (one SF parcel) and answers RUNNING in stage PRINT
                        with it and leaseRefreshAfterSeconds; again while printing: the same (a lease renewal);
                        once the item is done: APPLIED in CANCEL_LOGISTICS
       CANCEL_LOGISTICS APPLIED in CANCEL_LOGISTICS; the TEST shipment is CANCELLED, the item done
       BACKFILL, CANCEL_BACKFILL   APPLIED in that stage; BACKFILL counts a backfill of the item's shipment
       REPORT_ERROR     kept; APPLIED in the action's final stage when the item forgives, else FAILED there
  POST /api/v1/machine-shipping/test-orders/process           READY with a new TEST shipment for a scripted
                                                              (account, order), else SKIPPED

Control API (on the fake's control port, JSON):
  POST /world/previews     {commandId, sourceSnapshotId, renderer, content, sourcePdf (a path), failures
                            {route leaf ("preview-lease", ...): HTTP status, answered every time}}
  POST /world/test-batches {batchId, items: [{shipmentUniqueId, leaseRefreshAfterSeconds (5), fail {step: status
                            FAILED | RESULT_UNKNOWN}, forgive (bool)}, ...]}   (by index; missing items: defaults)
  POST /world/test-orders  {orders: [{accountUniqueId, sourceOrderRef, shipmentUniqueId, status (READY)}]}
  GET  /world/state        also: previews {command: {leases, snapshots, source_pdfs, uploads [{sha256, size,
                           metadata}]}}, test_batches {batch: [{steps [{step, errorCode, failedStage, targets}],
                           prepares, done}]}, test_order_requests [request body, ...]
"""

import hashlib
import json

from shipping_world import AGENT, EXTENSIONS, SHIPPING, Reply, failed, route, utc_text

# The renderer's templates: page size in millimetres by (providerCode, officialTemplateCode).
TEMPLATE_PAGES = {("EMS", "129"): (75.0, 130.0), ("SF", "fm_76130_standard"): (76.0, 130.0)}
FINAL_STAGE = {"TEST_ORDER": "CANCEL_LOGISTICS", "BACKFILL": "BACKFILL", "CANCEL_BACKFILL": "CANCEL_BACKFILL"}


class CommandKinds:
    def reset(self, world):
        world.previews = {}  # command id -> spec and counters
        world.test_batches = {}  # batch id -> {"spec": [...], "items": {index: item state}}
        world.test_orders = {}  # (account, order) -> spec
        world.test_order_requests = []

    def control(self, world, method, path, query, document):
        if method != "POST":
            return None
        if path == "/world/previews":
            world.previews[document["commandId"]] = {"spec": document, "leases": 0, "snapshots": 0,
                                                     "source_pdfs": 0, "uploads": []}
            return 200, {}
        if path == "/world/test-batches":
            world.test_batches[document["batchId"]] = {"spec": document.get("items", []), "items": {}}
            return 200, {}
        if path == "/world/test-orders":
            for order in document.get("orders", []):
                world.test_orders[(order["accountUniqueId"], order["sourceOrderRef"])] = order
            return 200, {}
        return None

    def snapshot(self, world):
        return {"previews": {c: {k: v for k, v in p.items() if k != "spec"} for c, p in world.previews.items()},
                "test_batches": {b: [batch["items"][i] for i in sorted(batch["items"])]
                                 for b, batch in world.test_batches.items()},
                "test_order_requests": list(world.test_order_requests)}


EXTENSIONS.append(CommandKinds())


# ---- Previews ------------------------------------------------------------------------------------------------

def preview_of(world, command_id, leaf):
    """(preview, None) or (None, the failure Reply) for a preview route."""
    preview = world.previews.get(command_id)
    if preview is None:
        return None, failed(404, "no preview for this command")
    status = preview["spec"].get("failures", {}).get(leaf)
    if status is not None:
        return None, failed(int(status), "scripted failure of " + leaf)
    return preview, None


def source_pdf(preview):
    with open(preview["spec"]["sourcePdf"], "rb") as pdf:
        return pdf.read()


@route("POST", AGENT + "/commands/(?P<command_id>[^/]+)/preview-lease")
def preview_lease(world, body, query, command_id):
    preview, refusal = preview_of(world, command_id, "preview-lease")
    if refusal:
        return refusal
    preview["leases"] += 1
    return Reply(data={"commandId": command_id, "leaseExpiresAt": utc_text(60), "hardExpiresAt": utc_text(600)})


@route("POST", AGENT + "/commands/(?P<command_id>[^/]+)/preview-source")
def preview_source(world, body, query, command_id):
    preview, refusal = preview_of(world, command_id, "preview-source")
    if refusal:
        return refusal
    preview["snapshots"] += 1
    spec = preview["spec"]
    return Reply(data={"schemaVersion": 1, "sourceSnapshotId": spec["sourceSnapshotId"],
                       "sourcePdfSha256": hashlib.sha256(source_pdf(preview)).hexdigest(),
                       "renderer": spec["renderer"], "content": spec["content"]})


@route("POST", AGENT + "/commands/(?P<command_id>[^/]+)/preview-source-pdf")
def preview_source_pdf(world, body, query, command_id):
    preview, refusal = preview_of(world, command_id, "preview-source-pdf")
    if refusal:
        return refusal
    preview["source_pdfs"] += 1
    return Reply(body=source_pdf(preview), headers=[["Content-Type", "application/pdf"]])


def multipart_parts(body):
    """{name: bytes} of a multipart/form-data body as our clients write it (the fake has checked it strictly)."""
    boundary = body[:body.index(b"\r\n")]  # "--" and the boundary
    parts = {}
    for piece in body.split(b"\r\n" + boundary):
        piece = piece[len(boundary):] if piece.startswith(boundary) else piece
        if piece.startswith(b"--"):  # the final delimiter
            break
        head, _, content = piece[2:].partition(b"\r\n\r\n")
        marker = b'name="'
        start = head.find(marker)
        if start >= 0:
            name = head[start + len(marker):head.index(b'"', start + len(marker))].decode()
            parts[name] = content
    return parts


@route("POST", AGENT + "/commands/(?P<command_id>[^/]+)/preview-pdf", raw=True)
def preview_upload(world, body, query, command_id):
    preview, refusal = preview_of(world, command_id, "preview-pdf")
    if refusal:
        return refusal
    try:
        parts = multipart_parts(body)
        metadata = json.loads(parts["metadata"].decode("utf-8"))
        pdf = parts["file"]
    except (ValueError, KeyError, UnicodeDecodeError):
        return failed(400, "not a preview upload")
    digest = hashlib.sha256(pdf).hexdigest()
    preview["uploads"].append({"sha256": digest, "size": len(pdf), "metadata": metadata})
    key = metadata.get("renderer", {})
    width, height = TEMPLATE_PAGES.get((key.get("providerCode"), key.get("officialTemplateCode")), (76.0, 130.0))
    return Reply(data={"artifactId": "ART-%s-%d" % (command_id, len(preview["uploads"])), "sha256": digest,
                       "sizeBytes": len(pdf), "pageCount": 1, "pageWidthMm": width, "pageHeightMm": height,
                       "sourceSnapshotId": metadata.get("sourceSnapshotId"),
                       "providerCode": key.get("providerCode"),
                       "officialTemplateCode": key.get("officialTemplateCode"),
                       "paperSpecKey": key.get("paperSpecKey"), "layoutVersion": key.get("layoutVersion"),
                       "inputContractVersion": key.get("inputContractVersion"),
                       "fontVersion": key.get("fontVersion"), "expiresAt": utc_text(3600)})


# ---- Test batches --------------------------------------------------------------------------------------------

def batch_command(world, batch_id):
    return next((c["item"] for c in world.commands
                 if c["item"]["commandId"] == batch_id and c["item"]["kind"] == "TEST_BATCH"), None)


def test_shipment_spec(shipment_id):
    return {"uniqueId": shipment_id, "purpose": "TEST", "backfill": False}


@route("POST", SHIPPING + "/test-orders/batch/(?P<batch_id>[^/]+)/items/(?P<index>[0-9]+)")
def test_batch_step(world, body, query, batch_id, index):
    command = batch_command(world, batch_id)
    index = int(index)
    items = (command or {}).get("payload", {}).get("items", [])
    if command is None or index >= len(items):
        return failed(404, "no such test-batch item")
    batch = world.test_batches.setdefault(batch_id, {"spec": [], "items": {}})
    spec = batch["spec"][index] if index < len(batch["spec"]) else {}
    payload_item = items[index]
    action = command["payload"].get("action", "TEST_ORDER")
    item = batch["items"].setdefault(index, {"steps": [], "prepares": 0, "done": False})
    step = body.get("step")
    item["steps"].append({"step": step, "errorCode": body.get("errorCode"), "failedStage": body.get("failedStage"),
                          "targets": body.get("readyPrinterTargets", [])})
    shipment_id = payload_item.get("shipmentUniqueId") or spec.get("shipmentUniqueId") or \
        "T%s%d" % (batch_id[-8:], index)

    def answer(stage, status, shipment=None, lease=0):
        return Reply(data={"index": index, "accountUniqueId": payload_item["accountUniqueId"],
                           "sourceOrderRef": payload_item["sourceOrderRef"], "shipmentUniqueId": shipment_id,
                           "stage": stage, "status": status, "errorCode": None, "message": None,
                           "shipment": shipment, "leaseRefreshAfterSeconds": lease})

    final = FINAL_STAGE.get(action, "CANCEL_LOGISTICS")
    if step == "REPORT_ERROR":
        return answer(final, "APPLIED") if spec.get("forgive") else answer(body.get("failedStage") or final, "FAILED")
    stage_of_step = {"PREPARE": "PREPARE", "CANCEL_LOGISTICS": "CANCEL_LOGISTICS", "BACKFILL": "BACKFILL",
                     "CANCEL_BACKFILL": "CANCEL_BACKFILL"}.get(step)
    if stage_of_step is None:
        return failed(400, "unknown step")
    scripted = spec.get("fail", {}).get(step)
    if scripted is not None:
        return answer(stage_of_step, scripted)
    if item["done"]:
        return answer(final, "APPLIED")
    if step == "PREPARE":
        item["prepares"] += 1
        if shipment_id not in world.shipments:
            world.add_shipment(test_shipment_spec(shipment_id))
        return answer("PRINT", "RUNNING", world.served_shipment(shipment_id), spec.get("leaseRefreshAfterSeconds", 5))
    if step == "CANCEL_LOGISTICS":
        if shipment_id in world.shipments:
            world.shipments[shipment_id]["status"] = "CANCELLED"
        item["done"] = True
        return answer("CANCEL_LOGISTICS", "APPLIED")
    if step == "BACKFILL" and shipment_id in world.backfills:
        world.backfills[shipment_id] += 1
    item["done"] = True
    return answer(stage_of_step, "APPLIED")


# ---- Test orders ---------------------------------------------------------------------------------------------

@route("POST", SHIPPING + "/test-orders/process")
def process_test_order(world, body, query):
    world.test_order_requests.append(body)
    account, order = body.get("accountUniqueId"), body.get("sourceOrderRef")
    spec = world.test_orders.get((account, order))
    if spec is None or spec.get("status", "READY") != "READY":
        return Reply(data={"status": "SKIPPED", "accountUniqueId": account, "sourceOrderRef": order,
                           "shipment": None, "errorCode": "TEST_ORDER_NOT_AVAILABLE", "message": "不可测试"})
    shipment_id = spec["shipmentUniqueId"]
    if shipment_id not in world.shipments:
        world.add_shipment(test_shipment_spec(shipment_id))
    return Reply(data={"status": "READY", "accountUniqueId": account, "sourceOrderRef": order,
                       "shipment": world.served_shipment(shipment_id), "errorCode": None, "message": None})
