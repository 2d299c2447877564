"""Reads a query's rows with a second native-protocol client and prints them as canonical JSON:
integers and floats as numbers, strings and bytes as the hex of their bytes, decimals as
{"decimal": text}, dates as {"date": "YYYY-MM-DD"}, date-times as {"us": microseconds since the
epoch}, lists and tuples as lists, null as null.

usage: decode.py HOST PORT USER PASSWORD QUERY... (one JSON line per query)
"""
import datetime
import decimal
import json
import sys
import uuid

from clickhouse_driver import Client


def canonical(v):
    if v is None or isinstance(v, bool):
        return v
    if isinstance(v, (int, float)):
        return v
    if isinstance(v, str):
        return v.encode().hex()
    if isinstance(v, bytes):
        return v.hex()
    if isinstance(v, uuid.UUID):
        return str(v).encode().hex()
    if isinstance(v, decimal.Decimal):
        text = format(v, "f")
        if "." in text:
            text = text.rstrip("0").rstrip(".")
        return {"decimal": text}
    if isinstance(v, datetime.datetime):
        if v.tzinfo is None:
            v = v.replace(tzinfo=datetime.timezone.utc)
        delta = v - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        return {"us": (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds}
    if isinstance(v, datetime.date):
        return {"date": v.isoformat()}
    if isinstance(v, (list, tuple)):
        return [canonical(x) for x in v]
    if isinstance(v, dict):
        return {str(k): canonical(x) for k, x in v.items()}
    raise TypeError(type(v))


host, port, user, password = sys.argv[1:5]
client = Client(host, port=int(port), user=user, password=password,
                settings={"strings_as_bytes": True})
for query in sys.argv[5:]:
    rows = client.execute(query)
    print(json.dumps([[canonical(v) for v in row] for row in rows]))
