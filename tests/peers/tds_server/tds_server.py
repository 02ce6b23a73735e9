#!/usr/bin/env python3
"""A small scripted TDS 7.4 server on 127.0.0.1 for the SQL Server client tests.

It speaks just enough of the protocol for a real client: pre-login (always answers "encryption not
supported"), LOGIN7 (one accepted user and password; others get error 18456, an unknown database
error 4060 followed by 18456, as the real server does), SQL batches and RPC requests answered with
scripted row sets or errors, and attention.

Usage: tds_server.py --script FILE --log FILE [--state FILE]
The script is a JSON object:
  {"user": "sa", "password": "pw", "database": "erp",
   "mode": "normal" | "silent_prelogin" | "silent_login" | "require_tls",
   # silent: read the request, never answer; require_tls: demand encryption, then fail the TLS handshake
   "tables": {"bv_order": [{"order_id": "X"}]},   # optional: turns on the in-memory tables (see below)
   "batches": [{"match": "text the SQL contains" | "exact": "the whole SQL" | "regex": "searched pattern",
                "when": {"@P1": "value"},   # optional: the request's parameters must have these values
                "skip": 1,                  # optional: pass over the first N requests this entry matches
                "times": 1,                 # optional: then answer at most N of them
                "never": false,             # true: read the request and never answer it
                "hang_up": false,           # true: close the connection instead of answering
                "results": [{"columns": [{"name": "a", "type": "int"}, ...], "rows": [[1], ...]}],
                "count": 3,                 # optional: the final DONE carries this row count
                "error": {"number": 208, "message": "...", "class": 16}}]}
The first entry that matches answers. A request that no entry matches gets an empty answer (one DONE),
unless the tables are on: then BEGIN TRANSACTION, COMMIT TRANSACTION, IF @@TRANCOUNT > 0 ROLLBACK
TRANSACTION, "INSERT INTO <table> (a, b) VALUES (@P1, @P2)" and "SELECT 1 FROM <table> [WITH (...)]
WHERE <column> = @P1" work on in-memory tables: inserts are held per connection until COMMIT (a rollback
or a dropped connection discards them), the SELECT sees committed rows and the connection's own. Table
names are kept without their brackets ("stg.bv_order"); after every commit the committed tables are
written to the state file as one JSON object. A scripted error for COMMIT or the rollback ends the open
transaction without committing it.
Every request is appended to the log as one JSON line: {"kind": "prelogin"|"login"|"batch"|"rpc", ...}.
An RPC's line holds "sql" (sp_executesql's statement), "params" in order, each {"name", "type" (the wire
type, hex), "value" (decoded: text, number, ISO date or time text, null)}, and "declared": the type each
parameter has in sp_executesql's declarations ({"@P1": "nvarchar(4000)", "@P2": "bigint"}).
Column types: tinyint smallint int bigint bit real float decimal(p,s) money smallmoney datetime
smalldatetime date time(s) datetime2(s) datetimeoffset(s) nvarchar varchar(collation) varbinary
uniqueidentifier. Values are given as JSON numbers or texts (see encode_value).
"""

import argparse
import datetime
import decimal
import json
import os
import re
import socket
import struct
import sys
import threading
import uuid

TDS74 = 0x74000004
COLLATIONS = {
    # LCID with the CI_AS flags, sort id 0.
    "Latin1_General_CI_AS": (struct.pack("<I", 0x00D00409) + b"\x00", "cp1252"),
    "Chinese_PRC_CI_AS": (struct.pack("<I", 0x00D00804) + b"\x00", "gbk"),
    "Chinese_Taiwan_Stroke_CI_AS": (struct.pack("<I", 0x00D00404) + b"\x00", "big5"),
}
DEFAULT_COLLATION = "Latin1_General_CI_AS"


def b_varchar(text):
    data = text.encode("utf-16-le")
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<H", len(data) // 2) + data


def message_token(token, number, text, cls, state=1):
    body = (struct.pack("<IBB", number, state, cls) + us_varchar(text) + b_varchar("tds-test") +
            b_varchar("") + struct.pack("<I", 1))
    return bytes([token]) + struct.pack("<H", len(body)) + body


def done_token(status=0, count=None, token=0xFD):
    if count is not None:
        status |= 0x10
    return bytes([token]) + struct.pack("<HHQ", status, 0xC1, count or 0)


def envchange(kind, new, old=""):
    body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    return b"\xE3" + struct.pack("<H", len(body)) + body


def split_type(spec):
    """"decimal(10,2)" -> ("decimal", [10, 2]); "varchar(Chinese_PRC_CI_AS)" -> ("varchar", ["Chinese..."])"""
    if "(" not in spec:
        return spec, []
    name, args = spec.split("(", 1)
    return name, [a.strip() for a in args.rstrip(")").split(",")]


def int_arg(args, index, default):
    return int(args[index]) if len(args) > index else default


DATE_BASE = datetime.date(1900, 1, 1)
DATE_ZERO = datetime.date(1, 1, 1)


def time_units(text, scale):
    """"13:05:09.1234567" -> count of 10^-scale second units."""
    hms, _, frac = text.partition(".")
    h, m, s = (int(x) for x in hms.split(":"))
    frac = (frac + "0" * 7)[:7]
    units = ((h * 3600 + m * 60 + s) * 10**7 + int(frac)) // 10**(7 - scale)
    return units


def time_bytes(units, scale):
    size = 3 if scale <= 2 else 4 if scale <= 4 else 5
    return units.to_bytes(size, "little")


# Enough digits for any decimal(38, s) without rounding (the default context keeps 28).
WIDE = decimal.Context(prec=80)


def decimal_size(precision):
    """The wire size of a decimal or numeric value as the server sends it: the sign byte and 4, 8, 12 or 16
    bytes of magnitude by precision."""
    return 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17


def column_meta(col):
    """TYPE_INFO for one column."""
    name, args = split_type(col["type"])
    fixed = {"tinyint": (0x26, 1), "smallint": (0x26, 2), "int": (0x26, 4), "bigint": (0x26, 8),
             "bit": (0x68, 1), "real": (0x6D, 4), "float": (0x6D, 8), "money": (0x6E, 8),
             "smallmoney": (0x6E, 4), "datetime": (0x6F, 8), "smalldatetime": (0x6F, 4),
             "uniqueidentifier": (0x24, 16)}
    if name in fixed:
        token, size = fixed[name]
        return bytes([token, size])
    if name == "decimal":
        precision = int_arg(args, 0, 18)
        return bytes([0x6A, decimal_size(precision), precision, int_arg(args, 1, 0)])
    if name == "date":
        return b"\x28"
    if name in ("time", "datetime2", "datetimeoffset"):
        return bytes([{"time": 0x29, "datetime2": 0x2A, "datetimeoffset": 0x2B}[name], int_arg(args, 0, 7)])
    if name == "nvarchar":
        return b"\xE7" + struct.pack("<H", 8000) + COLLATIONS[DEFAULT_COLLATION][0]
    if name == "varchar":
        collation = args[0] if args else DEFAULT_COLLATION
        return b"\xA7" + struct.pack("<H", 8000) + COLLATIONS[collation][0]
    if name == "varbinary":
        return b"\xA5" + struct.pack("<H", 8000)
    raise ValueError("unknown column type " + col["type"])


def encode_value(col, value):
    """One ROW cell. None is NULL."""
    name, args = split_type(col["type"])
    if name in ("nvarchar", "varchar", "varbinary"):
        if value is None:
            return b"\xFF\xFF"
        if name == "nvarchar":
            data = value.encode("utf-16-le")
        elif name == "varchar":
            data = value.encode(COLLATIONS[args[0] if args else DEFAULT_COLLATION][1])
        else:
            data = bytes.fromhex(value)
        return struct.pack("<H", len(data)) + data
    if value is None:
        return b"\x00"
    if name in ("tinyint", "smallint", "int", "bigint"):
        size = {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8}[name]
        return bytes([size]) + int(value).to_bytes(size, "little", signed=name != "tinyint")
    if name == "bit":
        return b"\x01" + (b"\x01" if value else b"\x00")
    if name in ("real", "float"):
        return (b"\x04" + struct.pack("<f", float(value))) if name == "real" else (b"\x08" + struct.pack("<d", float(value)))
    if name == "decimal":
        size = decimal_size(int_arg(args, 0, 18))
        scale = int_arg(args, 1, 0)
        unscaled = int(decimal.Decimal(str(value)).scaleb(scale, WIDE).to_integral_value(context=WIDE))
        return bytes([size]) + (b"\x01" if unscaled >= 0 else b"\x00") + abs(unscaled).to_bytes(size - 1, "little")
    if name in ("money", "smallmoney"):
        amount = int(decimal.Decimal(str(value)) * 10000)
        if name == "smallmoney":
            return b"\x04" + struct.pack("<i", amount)
        return b"\x08" + struct.pack("<iI", amount >> 32, amount & 0xFFFFFFFF)
    if name in ("datetime", "smalldatetime"):
        day_text, _, clock = value.replace("T", " ").partition(" ")
        days = (datetime.date.fromisoformat(day_text) - DATE_BASE).days
        hms, _, millis = (clock or "00:00:00").partition(".")
        h, m, s = (int(x) for x in hms.split(":"))
        if name == "smalldatetime":
            return b"\x04" + struct.pack("<HH", days, h * 60 + m)
        ms = int((millis + "000")[:3])
        ticks = (h * 3600 + m * 60 + s) * 300 + (ms * 300 + 500) // 1000
        return b"\x08" + struct.pack("<iI", days, ticks)
    if name == "uniqueidentifier":
        return b"\x10" + uuid.UUID(value).bytes_le
    if name == "date":
        return b"\x03" + (datetime.date.fromisoformat(value) - DATE_ZERO).days.to_bytes(3, "little")
    if name in ("time", "datetime2", "datetimeoffset"):
        scale = int_arg(args, 0, 7)
        offset = 0
        text = value
        if name == "datetimeoffset":  # "2024-03-05 08:30:00.5 -210": UTC date and time, offset in minutes
            text, _, minutes = value.rpartition(" ")
            offset = int(minutes)
        if name == "time":
            data = time_bytes(time_units(text, scale), scale)
        else:
            day_text, _, clock = text.partition(" ")
            data = (time_bytes(time_units(clock, scale), scale) +
                    (datetime.date.fromisoformat(day_text) - DATE_ZERO).days.to_bytes(3, "little"))
            if name == "datetimeoffset":
                data += struct.pack("<h", offset)
        return bytes([len(data)]) + data
    raise ValueError("unknown column type " + col["type"])


def result_set(rs):
    cols = rs["columns"]
    out = bytearray(b"\x81" + struct.pack("<H", len(cols)))
    for col in cols:
        out += struct.pack("<IH", 0, 0x0009) + column_meta(col) + b_varchar(col["name"])
    for row in rs["rows"]:
        out += b"\xD1"
        for col, value in zip(cols, row):
            out += encode_value(col, value)
    return bytes(out), len(rs["rows"])


def prelogin_option(payload, wanted):
    """The first byte of one pre-login option, or None."""
    pos = 0
    while pos + 5 <= len(payload) and payload[pos] != 0xFF:
        token, offset, length = struct.unpack(">BHH", payload[pos:pos + 5])
        if token == wanted and length > 0:
            return payload[offset]
        pos += 5
    return None


def entry_matches(entry, sql, values):
    if "exact" in entry:
        found = sql == entry["exact"]
    elif "regex" in entry:
        found = re.search(entry["regex"], sql) is not None
    else:
        found = entry.get("match", "") in sql
    return found and all(values.get(name) == value for name, value in entry.get("when", {}).items())


class Shared:
    """What every connection shares: the script, the log, the committed tables and the entries' match counts."""

    def __init__(self, script, log_path, state_path):
        self.script, self.log_path, self.state_path = script, log_path, state_path
        self.lock = threading.Lock()
        self.tables = {name: list(rows) for name, rows in script["tables"].items()} if "tables" in script else None
        self.seen = {}
        if self.tables is not None:
            self.write_state()

    def entry_for(self, sql, values):
        with self.lock:
            for index, entry in enumerate(self.script.get("batches", [])):
                if not entry_matches(entry, sql, values):
                    continue
                seen = self.seen.get(index, 0)
                self.seen[index] = seen + 1
                skip = entry.get("skip", 0)
                if seen >= skip and ("times" not in entry or seen < skip + entry["times"]):
                    return entry
        return None

    def commit(self, rows):
        with self.lock:
            for table, row in rows:
                self.tables.setdefault(table, []).append(row)
            self.write_state()

    def rows_of(self, table):
        with self.lock:
            return list(self.tables.get(table, []))

    def write_state(self):
        if not self.state_path:
            return
        with open(self.state_path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(self.tables, f, ensure_ascii=False)
        os.replace(self.state_path + ".tmp", self.state_path)


# RPC parameter types with a fixed-size TYPE_INFO, then a one-byte length and the value: guid, bitn, floatn,
# moneyn, datetimen (a size byte); decimal and numeric (size, precision, scale); date (nothing); time,
# datetime2 and datetimeoffset (a scale).
SCALAR_INFO_SIZE = {0x24: 1, 0x68: 1, 0x6D: 1, 0x6E: 1, 0x6F: 1, 0x6A: 3, 0x6C: 3, 0x28: 0, 0x29: 1, 0x2A: 1, 0x2B: 1}
DECLARATION_RE = re.compile(r"(@\w+)\s+(\w+(?:\s*\([^)]*\))?)")


def clock_text(units, scale):
    seconds, fraction = divmod(units, 10**scale)
    text = "%02d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)
    return text + ("." + str(fraction).zfill(scale) if scale else "")


def decode_scalar(ptype, info, data):
    """One parameter value as JSON: numbers as numbers, dates and times as ISO texts, anything else as hex."""
    if ptype == 0x68:
        return data != b"\x00"
    if ptype == 0x6D:
        return struct.unpack("<f" if len(data) == 4 else "<d", data)[0]
    if ptype == 0x6E:
        amount = struct.unpack("<i", data)[0] if len(data) == 4 else (
            struct.unpack("<i", data[:4])[0] << 32 | struct.unpack("<I", data[4:])[0])
        return str(decimal.Decimal(amount).scaleb(-4))
    if ptype in (0x6A, 0x6C):
        unscaled = int.from_bytes(data[1:], "little") * (1 if data[0] else -1)
        return str(decimal.Decimal(unscaled).scaleb(-info[2], WIDE))
    if ptype == 0x6F:
        if len(data) == 4:
            days, minutes = struct.unpack("<HH", data)
            return "%s %s" % (DATE_BASE + datetime.timedelta(days=days), clock_text(minutes * 60, 0))
        days, ticks = struct.unpack("<iI", data)
        return "%s %s" % (DATE_BASE + datetime.timedelta(days=days), clock_text(ticks * 1000 // 300, 3))
    if ptype == 0x28:
        return str(DATE_ZERO + datetime.timedelta(days=int.from_bytes(data, "little")))
    if ptype in (0x29, 0x2A, 0x2B):
        scale = info[0]
        size = len(time_bytes(0, scale))
        text = clock_text(int.from_bytes(data[:size], "little"), scale)
        if ptype != 0x29:
            text = "%s %s" % (DATE_ZERO + datetime.timedelta(days=int.from_bytes(data[size:size + 3], "little")), text)
        if ptype == 0x2B:
            text += " %d" % struct.unpack("<h", data[size + 3:size + 5])[0]
        return text
    return data.hex()


def sql_error(number, message):
    return {"number": number, "message": message, "class": 16}


HANG_UP = object()  # an answer that closes the connection
TRANSACTION_ENDS = ("COMMIT TRANSACTION", "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION")
INSERT_RE = re.compile(r"INSERT INTO (\S+) \(([^)]*)\) VALUES \(([^)]*)\)")
PROBE_RE = re.compile(r"SELECT 1 FROM (\S+)(?: WITH \([^)]*\))? WHERE (\w+) = (@\w+)")


class Peer:
    def __init__(self, conn, shared):
        self.conn, self.shared, self.script = conn, shared, shared.script
        self.buffer = b""
        self.open_transactions = 0
        self.pending = []  # (table, row) inserted in the open transaction

    def read_message(self):
        """One whole client message: (type, payload), or None at the end of the stream."""
        payload = bytearray()
        while True:
            while len(self.buffer) < 8:
                chunk = self.conn.recv(65536)
                if not chunk:
                    return None
                self.buffer += chunk
            ptype, status, length = struct.unpack(">BBH", self.buffer[:4])
            while len(self.buffer) < length:
                chunk = self.conn.recv(65536)
                if not chunk:
                    return None
                self.buffer += chunk
            payload += self.buffer[8:length]
            self.buffer = self.buffer[length:]
            if status & 0x01:
                return ptype, bytes(payload)

    def send(self, ptype, payload, size=4096):
        chunks = [payload[i:i + size - 8] for i in range(0, len(payload), size - 8)] or [b""]
        for i, chunk in enumerate(chunks):
            status = 0x01 if i == len(chunks) - 1 else 0x00
            self.conn.sendall(struct.pack(">BBHHBB", ptype, status, len(chunk) + 8, 0, (i + 1) % 256, 0) + chunk)

    def write_log(self, record):
        with self.shared.lock:
            with open(self.shared.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")

    def prelogin_reply(self):
        # "encryption required" makes the client start TLS, which this server cannot finish.
        encryption = b"\x03" if self.script.get("mode") == "require_tls" else b"\x02"
        options = [(0x00, struct.pack(">IH", 0x10000FA0, 0)), (0x01, encryption), (0x02, b"\x00"),
                   (0x03, b""), (0x04, b"\x00")]
        offset = len(options) * 5 + 1
        head, body = bytearray(), bytearray()
        for token, data in options:
            head += struct.pack(">BHH", token, offset + len(body), len(data))
            body += data
        return bytes(head + b"\xFF" + body)

    def login(self, payload):
        def field(pos):
            off, count = struct.unpack("<HH", payload[pos:pos + 4])
            return payload[off:off + count * 2]
        user = field(40).decode("utf-16-le")
        raw = bytes(((b ^ 0xA5) << 4 & 0xF0) | ((b ^ 0xA5) >> 4) for b in field(44))
        password = raw.decode("utf-16-le")
        database = field(68).decode("utf-16-le")
        version = struct.unpack("<I", payload[4:8])[0]
        self.write_log({"kind": "login", "user": user, "database": database, "tds_version": "%08x" % version,
                        "server": field(52).decode("utf-16-le"), "app": field(48).decode("utf-16-le"),
                        "password_ok": password == self.script.get("password", "")})
        if user != self.script.get("user", "sa") or password != self.script.get("password", ""):
            msg = message_token(0xAA, 18456, "Login failed for user '%s'." % user, 14)
            return msg + done_token(0x02)
        wanted = self.script.get("database", "")
        if database and wanted and database != wanted:
            msg = message_token(0xAA, 4060, 'Cannot open database "%s" requested by the login. '
                                "The login failed." % database, 11)
            msg += message_token(0xAA, 18456, "Login failed for user '%s'." % user, 14)
            return msg + done_token(0x02)
        current = database or wanted or "master"
        out = envchange(1, current, "master") + message_token(0xAB, 5701, "Changed database context to '%s'." % current, 0)
        collation = COLLATIONS[DEFAULT_COLLATION][0]
        body = b"\x07" + bytes([len(collation)]) + collation + b"\x00"
        out += b"\xE3" + struct.pack("<H", len(body)) + body
        out += envchange(2, "us_english") + envchange(4, "4096", "4096")
        ack = b"\x01" + struct.pack(">I", TDS74) + b_varchar("Microsoft SQL Server") + bytes([16, 0, 0x03, 0xE8])
        out += b"\xAD" + struct.pack("<H", len(ack)) + ack
        return out + done_token(0)

    def answer(self, sql, kind, params=None, declared=None):
        record = {"kind": kind, "sql": sql}
        if params is not None:
            record["params"] = params
        if declared is not None:
            record["declared"] = declared
        self.write_log(record)
        values = {p["name"]: p["value"] for p in params or []}
        entry = self.shared.entry_for(sql, values)
        if entry is not None and "error" in entry and sql.strip() in TRANSACTION_ENDS:
            self.open_transactions, self.pending = 0, []
        if entry is None:
            entry = (self.table_answer(sql.strip(), values) if self.shared.tables is not None else None) or {}
        if entry.get("never"):
            return None
        if entry.get("hang_up"):
            return HANG_UP
        out = bytearray()
        for rs in entry.get("results", []):
            data, count = result_set(rs)
            out += data + done_token(0x01, count)
        status = 0
        if "error" in entry:
            err = entry["error"]
            out += message_token(0xAA, err["number"], err.get("message", ""), err.get("class", 16))
            status = 0x02
        if kind == "rpc":  # the statement's count in a DONEINPROC, the return status, then DONEPROC
            if "count" in entry:
                out += done_token(0x01, entry["count"], token=0xFF)  # more follows: the client reads on
            out += b"\x79\x00\x00\x00\x00" + done_token(0, token=0xFE)
        else:
            out += done_token(status, entry.get("count"))
        return bytes(out)

    def table_answer(self, sql, values):
        """The answer of the in-memory tables as a script entry, or None for a statement they do not know."""
        if sql == "BEGIN TRANSACTION":
            self.open_transactions += 1
            return {}
        if sql == "COMMIT TRANSACTION":
            if self.open_transactions == 0:
                return {"error": sql_error(3902, "The COMMIT TRANSACTION request has no corresponding BEGIN "
                                                 "TRANSACTION.")}
            self.open_transactions -= 1
            if self.open_transactions == 0:
                self.shared.commit(self.pending)
                self.pending = []
            return {}
        if sql == "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION":
            self.open_transactions, self.pending = 0, []
            return {}
        insert = INSERT_RE.fullmatch(sql)
        if insert:
            table = insert[1].replace("[", "").replace("]", "")
            columns = [c.strip() for c in insert[2].split(",")]
            placeholders = [p.strip() for p in insert[3].split(",")]
            if len(columns) != len(placeholders):
                return {"error": sql_error(109, "There are more columns in the INSERT statement than values "
                                                "specified in the VALUES clause.")}
            missing = next((p for p in placeholders if p not in values), None)
            if missing:
                return {"error": sql_error(137, 'Must declare the scalar variable "%s".' % missing)}
            row = {c: values[p] for c, p in zip(columns, placeholders)}
            if self.open_transactions:
                self.pending.append((table, row))
            else:
                self.shared.commit([(table, row)])
            return {"count": 1}
        probe = PROBE_RE.fullmatch(sql)
        if probe:
            table = probe[1].replace("[", "").replace("]", "")
            rows = self.shared.rows_of(table) + [r for t, r in self.pending if t == table]
            found = any(r.get(probe[2]) == values.get(probe[3]) for r in rows)
            return {"results": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]] if found else []}]}
        return None

    def rpc(self, payload):
        pos = struct.unpack("<I", payload[:4])[0]  # ALL_HEADERS
        name_len = struct.unpack("<H", payload[pos:pos + 2])[0]
        pos += 2
        if name_len == 0xFFFF:
            proc = "#%d" % struct.unpack("<H", payload[pos:pos + 2])[0]
            pos += 2
        else:
            proc = payload[pos:pos + name_len * 2].decode("utf-16-le")
            pos += name_len * 2
        pos += 2  # option flags
        params = []
        while pos < len(payload):
            nlen = payload[pos]
            pname = payload[pos + 1:pos + 1 + nlen * 2].decode("utf-16-le")
            pos += 1 + nlen * 2 + 1
            ptype = payload[pos]
            pos += 1
            if ptype in (0xE7, 0xEF, 0xA7, 0xAF):
                maxlen = struct.unpack("<H", payload[pos:pos + 2])[0]
                pos += 7
                if maxlen == 0xFFFF:  # PLP
                    total = struct.unpack("<Q", payload[pos:pos + 8])[0]
                    pos += 8
                    data = b""
                    if total != 0xFFFFFFFFFFFFFFFF:
                        while True:
                            clen = struct.unpack("<I", payload[pos:pos + 4])[0]
                            pos += 4
                            if clen == 0:
                                break
                            data += payload[pos:pos + clen]
                            pos += clen
                    value = data.decode("utf-16-le") if total != 0xFFFFFFFFFFFFFFFF else None
                else:
                    vlen = struct.unpack("<H", payload[pos:pos + 2])[0]
                    pos += 2
                    value = None if vlen == 0xFFFF else payload[pos:pos + vlen]
                    pos += 0 if vlen == 0xFFFF else vlen
                    if value is not None:
                        value = value.decode("utf-16-le" if ptype in (0xE7, 0xEF) else "latin-1")
            elif ptype == 0x63:  # ntext
                pos += 4 + 5
                tlen = payload[pos]
                pos += 1 + tlen
                if tlen:
                    pos += 8
                vlen = struct.unpack("<I", payload[pos:pos + 4])[0]
                pos += 4
                value = payload[pos:pos + vlen].decode("utf-16-le")
                pos += vlen
            elif ptype == 0x26:
                pos += 1
                vlen = payload[pos]
                value = int.from_bytes(payload[pos + 1:pos + 1 + vlen], "little", signed=True) if vlen else None
                pos += 1 + vlen
            elif ptype in SCALAR_INFO_SIZE:
                info = payload[pos:pos + SCALAR_INFO_SIZE[ptype]]
                pos += len(info)
                vlen = payload[pos]
                value = decode_scalar(ptype, info, payload[pos + 1:pos + 1 + vlen]) if vlen else None
                pos += 1 + vlen
            else:
                value = "<type 0x%02x>" % ptype
                params.append({"name": pname, "type": "%02x" % ptype, "value": value})
                break
            params.append({"name": pname, "type": "%02x" % ptype, "value": value})
        sql = next((p["value"] for p in params if p["name"] in ("@stmt", "")), proc) if params else proc
        declarations = next((p["value"] for p in params if p["name"] == "@params"), None)
        declared = dict(DECLARATION_RE.findall(declarations)) if isinstance(declarations, str) else None
        return self.answer(sql or "", "rpc", params, declared)

    def serve(self):
        mode = self.script.get("mode", "normal")
        while True:
            message = self.read_message()
            if message is None:
                return
            ptype, payload = message
            if ptype == 0x12:
                self.write_log({"kind": "prelogin", "encryption": prelogin_option(payload, 0x01)})
                if mode == "silent_prelogin":
                    continue
                self.send(0x04, self.prelogin_reply())
                if mode == "require_tls":  # answer the client's TLS hello with garbage, then hang up
                    self.read_message()
                    self.send(0x12, b"\x15\x03\x03\x00\x02\x02\x28")
                    return
            elif ptype == 0x10:
                if mode == "silent_login":
                    continue
                self.send(0x04, self.login(payload))
            elif ptype == 0x01:
                skip = struct.unpack("<I", payload[:4])[0]
                reply = self.answer(payload[skip:].decode("utf-16-le"), "batch")
                if reply is HANG_UP:
                    return
                if reply is not None:
                    self.send(0x04, reply)
            elif ptype == 0x03:
                reply = self.rpc(payload)
                if reply is HANG_UP:
                    return
                if reply is not None:
                    self.send(0x04, reply)
            elif ptype == 0x06:  # attention: acknowledge
                self.send(0x04, done_token(0x20))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--state", default="")
    options = parser.parse_args()
    with open(options.script, encoding="utf-8") as f:
        script = json.load(f)
    shared = Shared(script, options.log, options.state)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print("ready port=%d" % server.getsockname()[1], flush=True)

    def run(conn):
        try:
            Peer(conn, shared).serve()
        except (OSError, ValueError, struct.error) as exc:
            print("peer ended: %r" % exc, file=sys.stderr, flush=True)
        finally:
            conn.close()

    while True:
        conn, _ = server.accept()
        threading.Thread(target=run, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
