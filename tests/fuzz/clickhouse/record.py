"""Records what a ClickHouse server answers to the client's own requests (Hello at revision
54412, then one query), as seeds for the decoder fuzz targets.

usage: record.py HOST PORT USER PASSWORD OUT_DIR

Writes OUT_DIR/packets/<name>.bin (the server's bytes from its Hello on) and, for queries of one
column, OUT_DIR/columns/<name>.bin (the column's type, a newline, the row count as LEB128, then
the column's bytes as the server wrote them), and columns of the types newer servers add, written
by hand as OUT_DIR/columns/newer_<name>.bin.
"""
import os
import socket
import sys

REVISION = 54412

QUERIES = {
    "ints": "SELECT toInt8(number) - 1 FROM numbers(3)",
    "uints": "SELECT toUInt64(18446744073709551615 - number) FROM numbers(3)",
    "floats": "SELECT toFloat64(number / 7) FROM numbers(3)",
    "decimal": "SELECT CAST(number - 1.25 AS Decimal(38, 10)) FROM numbers(3)",
    "string": "SELECT concat('s', toString(number), '\\xe2\\x82\\xac') FROM numbers(3)",
    "fixed": "SELECT toFixedString(toString(number), 3) FROM numbers(3)",
    "uuid": "SELECT toUUID('61f0c404-5cb3-11e7-907b-a6006ad3dba0') FROM numbers(2)",
    "date": "SELECT toDate('2024-02-29') + number FROM numbers(3)",
    "datetime_zone": "SELECT toDateTime(1711845000 + number * 3600, 'Europe/Berlin') FROM numbers(3)",
    "enum": "SELECT CAST(number % 2 + 1 AS Enum8('a' = 1, 'b' = 2)) FROM numbers(3)",
    "nullable": "SELECT if(number = 1, NULL, concat('n', toString(number))) FROM numbers(3)",
    "low_cardinality": "SELECT CAST(if(number = 1, NULL, 'x') AS LowCardinality(Nullable(String))) FROM numbers(3)",
    "array": "SELECT [[number], []] FROM numbers(3)",
    "tuple": "SELECT tuple(number, toString(number), NULL) FROM numbers(3)",
    "nothing": "SELECT NULL FROM numbers(2)",
    "many_columns": "SELECT number, toString(number), [number], toDate(number) FROM numbers(5)",
    "totals": "SELECT number % 2 AS k, count() FROM numbers(10) GROUP BY k WITH TOTALS",
    "extremes": "SELECT number FROM numbers(4) SETTINGS extremes = 1",
    "blocks": "SELECT number FROM numbers(10) SETTINGS max_block_size = 3",
    "empty": "SELECT 1 WHERE 0",
    "typo": "selec 1",
    "unknown_table": "SELECT * FROM no_such_table",
    "nested_error": "SELECT throwIf(number = 2) FROM numbers(5)",
}


def varuint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def string(s):
    b = s.encode() if isinstance(s, str) else s
    return varuint(len(b)) + b


class Bytes:
    def __init__(self, data):
        self.data, self.at = data, 0

    def varuint(self):
        n = shift = 0
        while True:
            b = self.data[self.at]
            self.at += 1
            n |= (b & 0x7F) << shift
            if not b & 0x80:
                return n
            shift += 7

    def string(self):
        n = self.varuint()
        s = self.data[self.at:self.at + n]
        self.at += n
        return s


def exchange(host, port, user, password, query):
    sock = socket.create_connection((host, port), timeout=5)
    hello = (varuint(0) + string("Tessary") + varuint(1) + varuint(0) + varuint(REVISION) +
             string("default") + string(user) + string(password))
    sock.sendall(hello)
    received = b""
    while True:
        received += sock.recv(65536)
        r = Bytes(received)
        try:
            r.varuint(), r.string(), r.varuint(), r.varuint()
            revision = r.varuint()
            if revision >= 54058:
                r.string()
            if revision >= 54372:
                r.string()
            if revision >= 54401:
                r.varuint()
            break
        except IndexError:
            continue
    client_info = (bytes([1]) + string("") + string("") + string("0.0.0.0:0") + bytes([1]) +
                   string("") + string("recorder") + string("Tessary") + varuint(1) +
                   varuint(0) + varuint(REVISION) + string("") + varuint(0))
    packet = (varuint(1) + string("") + client_info + string("") + varuint(2) + varuint(0) +
              string(query))
    empty_block = (varuint(2) + string("") + varuint(1) + bytes([0]) + varuint(2) +
                   (-1).to_bytes(4, "little", signed=True) + varuint(0) + varuint(0) + varuint(0))
    sock.sendall(packet + empty_block)
    sock.settimeout(0.5)
    while True:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        received += chunk
    sock.close()
    return received, r.at


def first_column(data, at):
    """The type and the bytes of the first block with rows of a one-column answer."""
    r = Bytes(data)
    r.at = at
    while r.at < len(data):
        kind = r.varuint()
        if kind == 3:  # progress
            r.varuint(), r.varuint(), r.varuint()
            continue
        if kind != 1:
            return None
        r.string()
        while True:
            field = r.varuint()
            if field == 0:
                break
            r.at += 1 if field == 1 else 4
        columns, rows = r.varuint(), r.varuint()
        if columns != 1:
            return None
        r.string()
        type_text = r.string()
        if rows:
            return type_text + b"\n" + varuint(rows) + data[r.at:]
    return None


def le(n, size, signed=False):
    return n.to_bytes(size, "little", signed=signed)


# Columns of types the 18.16 server lacks, as newer servers encode them.
NEWER_COLUMNS = {
    "int128": ("Int128", 2, b"\xff" * 16 + le(0, 8) + le(1, 8)),
    "decimal256": ("Decimal256(2)", 1, b"\xff" * 32),
    "bool": ("Bool", 2, b"\x01\x00"),
    "date32": ("Date32", 2, le(-1, 4, True) + le(19000, 4)),
    "datetime64": ("DateTime64(3, 'Asia/Tokyo')", 2, le(1500, 8) + le(-1, 8, True)),
    "map": ("Map(String, UInt8)", 2, le(2, 8) + le(2, 8) + string("b") + string("a") + b"\x07\x09"),
    "named_tuple": ("Tuple(a UInt8, b Nullable(String))", 2,
                    b"\x01\x02\x00\x01" + string("x") + string("")),
    "low_cardinality_array": ("Array(LowCardinality(String))", 2,
                              le(1, 8) + le(1, 8) + le(3, 8) + le(1 << 9 | 1, 8) + le(1, 8) +
                              string("k") + le(3, 8) + le(0, 2) * 3),
}


def main():
    host, port, user, password, out = sys.argv[1:6]
    os.makedirs(os.path.join(out, "packets"), exist_ok=True)
    os.makedirs(os.path.join(out, "columns"), exist_ok=True)
    for name, (type_text, rows, data) in NEWER_COLUMNS.items():
        with open(os.path.join(out, "columns", "newer_" + name + ".bin"), "wb") as f:
            f.write(type_text.encode() + b"\n" + varuint(rows) + data)
    for name, query in QUERIES.items():
        data, hello_end = exchange(host, int(port), user, password, query)
        with open(os.path.join(out, "packets", name + ".bin"), "wb") as f:
            f.write(data)
        column = first_column(data, hello_end)
        if column:
            with open(os.path.join(out, "columns", name + ".bin"), "wb") as f:
                f.write(column)


main()
