"""A MongoDB wire-protocol peer for the tests, on 127.0.0.1 only.

mockupdb speaks the wire protocol and mongomock answers the queries. What mongomock lacks is
emulated here: the replica-set hello, cursors with getMore, currentOp/killOp, renameCollection,
sessions with transactions (an undo copy of every collection a transaction writes, restored on
abort), and the failCommand fail point (scripted errors with labels, or a command held until it is
killed). Every command document is appended to a log as canonical Extended JSON, one per line.

Usage: mongodb_peer.py PORT LOGFILE [CERTFILE KEYFILE TLSPORT]
"""

import copy
import itertools
import json
import os
import ssl
import sys
import threading
import time

import bson
from bson import json_util
from bson.int64 import Int64
from bson.objectid import ObjectId
import mockupdb
import mongomock

HOST = "127.0.0.1"
SET_NAME = "tessary-rs"


class Peer:
    def __init__(self, address, log_path):
        self.address = address
        self.store = mongomock.MongoClient()
        self.log = open(log_path, "a", encoding="utf-8")
        self.log_lock = threading.Lock()
        self.cursors = {}
        self.cursor_ids = itertools.count(1000)
        self.op_ids = itertools.count(1)
        self.ops = {}  # opid -> running operation
        self.fail_point = None
        self.txns = {}  # session id -> {"number", "undo", "state"}
        self.election = ObjectId()

    # ---- bookkeeping ----

    def write_log(self, db, doc):
        line = json_util.dumps({"db": db, "command": doc},
                               json_options=json_util.CANONICAL_JSON_OPTIONS)
        with self.log_lock:
            self.log.write(line + "\n")
            self.log.flush()

    def hello(self):
        return {
            "helloOk": True,
            "ismaster": True,
            "isWritablePrimary": True,
            "secondary": False,
            "setName": SET_NAME,
            "setVersion": 1,
            "electionId": self.election,
            "hosts": [self.address],
            "primary": self.address,
            "me": self.address,
            "maxBsonObjectSize": 16 * 1024 * 1024,
            "maxMessageSizeBytes": 48000000,
            "maxWriteBatchSize": 100000,
            "localTime": bson.datetime.datetime.now(bson.datetime.timezone.utc),
            "logicalSessionTimeoutMinutes": 30,
            "connectionId": 1,
            "minWireVersion": 0,
            "maxWireVersion": 17,
            "readOnly": False,
        }

    # ---- the fail point ----

    def take_fail_point(self, name, db, doc):
        fp = self.fail_point
        if not fp or name not in fp["data"].get("failCommands", []):
            return None
        coll = doc.get(name)
        ns = fp["data"].get("namespace")
        if ns and (not isinstance(coll, str) or ns != db + "." + coll):
            return None
        if fp["times"] is not None:
            fp["times"] -= 1
            if fp["times"] <= 0:
                self.fail_point = None
        return fp["data"]

    def configure_fail_point(self, doc):
        if doc.get("configureFailPoint") != "failCommand":
            return error(2, "BadValue", "unknown fail point")
        mode = doc.get("mode")
        if mode == "off":
            self.fail_point = None
        elif mode == "alwaysOn":
            self.fail_point = {"times": None, "data": doc.get("data", {})}
        elif isinstance(mode, dict) and "times" in mode:
            self.fail_point = {"times": int(mode["times"]), "data": doc.get("data", {})}
        else:
            return error(2, "BadValue", "unknown fail point mode")
        return {}

    # ---- dispatch ----

    def handle(self, request):
        doc = request.doc
        name = request.command_name
        if name is None:
            return request.replies(error(59, "CommandNotFound", "empty command"))
        lname = name.lower()
        if lname in ("hello", "ismaster"):
            return request.replies(dict(self.hello(), ok=1.0))
        db = doc.get("$db") or (request.namespace or "admin").split(".")[0]
        self.write_log(db, doc)
        opid = next(self.op_ids)
        op = {"opid": opid, "desc": "conn", "active": True, "started": time.time(),
              "command": doc, "killed": threading.Event(), "ns": db}
        self.ops[opid] = op
        try:
            reply = self.run(request, name, db, doc, op)
        except mongomock.OperationFailure as e:
            reply = error(e.code or 8000, "OperationFailure", str(e))
        except Exception as e:  # a fault of the peer answers as a server error
            reply = error(1, "InternalError", "%s: %s" % (type(e).__name__, e))
        finally:
            self.ops.pop(opid, None)
        reply.setdefault("ok", 1.0)  # a server answers ok as a double
        return request.replies(reply)

    def run(self, request, name, db, doc, op):
        txn, failure = self.transaction_of(doc)
        if failure:
            return failure
        data = None
        if name not in ("configureFailPoint", "killOp", "currentOp", "endSessions"):
            data = self.take_fail_point(name, db, doc)
        if data:
            if data.get("blockConnection"):
                with request.server._unlock():
                    op["killed"].wait(data.get("blockTimeMS", 0) / 1000.0)
                if op["killed"].is_set():
                    return error(11601, "Interrupted", "operation was interrupted")
            if "errorCode" in data:
                e = error(data["errorCode"], data.get("codeName", "FailPoint"),
                          "Failing command via 'failCommand' failpoint")
                if data.get("errorLabels"):
                    e["errorLabels"] = data["errorLabels"]
                return e
        handler = getattr(self, "cmd_" + name, None)
        if handler is None:
            return error(59, "CommandNotFound", "no such command: '%s'" % name)
        return handler(db, doc, txn)

    # ---- sessions and transactions ----

    def transaction_of(self, doc):
        lsid = doc.get("lsid")
        if not lsid or "txnNumber" not in doc or doc.get("autocommit") is not False:
            return None, None
        key = repr(lsid["id"])
        number = int(doc["txnNumber"])
        txn = self.txns.get(key)
        if doc.get("startTransaction"):
            if txn and txn["number"] == number:
                return None, error(251, "NoSuchTransaction", "transaction already started")
            txn = {"number": number, "undo": {}, "state": "open"}
            self.txns[key] = txn
            return txn, None
        if not txn or txn["number"] != number:
            e = error(251, "NoSuchTransaction",
                      "Transaction %d has been aborted." % number)
            e["errorLabels"] = ["TransientTransactionError"]
            return None, e
        return txn, None

    def touch(self, txn, db, coll):
        if txn is None or (db, coll) in txn["undo"]:
            return
        c = self.store[db][coll]
        existed = coll in self.store[db].list_collection_names()
        txn["undo"][(db, coll)] = (existed, copy.deepcopy(list(c.find({}))))

    def cmd_commitTransaction(self, db, doc, txn):
        if txn is None:
            return error(251, "NoSuchTransaction", "no transaction")
        if txn["state"] == "aborted":
            return error(251, "NoSuchTransaction", "Transaction has been aborted.")
        txn["state"] = "committed"
        txn["undo"] = {}
        return {}

    def cmd_abortTransaction(self, db, doc, txn):
        if txn is None:
            return error(251, "NoSuchTransaction", "no transaction")
        if txn["state"] == "committed":
            return error(256, "TransactionCommitted", "transaction already committed")
        for (d, c), (existed, docs) in txn["undo"].items():
            self.store[d].drop_collection(c)
            if existed:
                self.store[d].create_collection(c)
                if docs:
                    self.store[d][c].insert_many(docs)
        txn["undo"] = {}
        txn["state"] = "aborted"
        return {}

    def cmd_endSessions(self, db, doc, txn):
        return {}

    # ---- catalog and server ----

    def cmd_ping(self, db, doc, txn):
        return {}

    def cmd_buildInfo(self, db, doc, txn):
        return {"version": "6.0.0", "versionArray": [6, 0, 0, 0], "maxBsonObjectSize": 16777216}

    cmd_buildinfo = cmd_buildInfo

    def cmd_configureFailPoint(self, db, doc, txn):
        return self.configure_fail_point(doc)

    def cmd_listDatabases(self, db, doc, txn):
        names = self.store.list_database_names()
        return {"databases": [{"name": n, "sizeOnDisk": 1, "empty": False} for n in names],
                "totalSize": len(names)}

    def cmd_listCollections(self, db, doc, txn):
        names = self.store[db].list_collection_names()
        batch = [{"name": n, "type": "collection", "options": {}, "info": {"readOnly": False}}
                 for n in sorted(names)]
        return self.cursor_reply(db + ".$cmd.listCollections", batch, doc.get("cursor", {}))

    def cmd_create(self, db, doc, txn):
        self.store[db].create_collection(doc["create"])
        return {}

    def cmd_drop(self, db, doc, txn):
        self.store[db].drop_collection(doc["drop"])
        return {"ns": db + "." + doc["drop"], "nIndexesWas": 1}

    def cmd_dropDatabase(self, db, doc, txn):
        self.store.drop_database(db)
        return {}

    def cmd_renameCollection(self, db, doc, txn):
        if db != "admin":
            return error(13, "Unauthorized", "renameCollection may only be run against the admin "
                         "database.")
        src, dst = doc["renameCollection"], doc.get("to", "")
        sdb, _, scoll = src.partition(".")
        ddb, _, dcoll = dst.partition(".")
        if scoll not in self.store[sdb].list_collection_names():
            return error(26, "NamespaceNotFound", "Source collection %s does not exist" % src)
        if dcoll in self.store[ddb].list_collection_names():
            if not doc.get("dropTarget"):
                return error(48, "NamespaceExists", "target namespace exists")
            self.store[ddb].drop_collection(dcoll)
        if sdb == ddb:
            self.store[sdb][scoll].rename(dcoll)
        else:
            docs = list(self.store[sdb][scoll].find({}))
            self.store[ddb].create_collection(dcoll)
            if docs:
                self.store[ddb][dcoll].insert_many(docs)
            self.store[sdb].drop_collection(scoll)
        return {}

    def cmd_currentOp(self, db, doc, txn):
        now = time.time()
        inprog = []
        for op in list(self.ops.values()):
            inprog.append({"type": "op", "opid": op["opid"], "active": op["active"],
                           "desc": op["desc"], "secs_running": Int64(int(now - op["started"])),
                           "ns": op["ns"], "command": op["command"]})
        return {"inprog": inprog}

    def cmd_killOp(self, db, doc, txn):
        if db != "admin":
            return error(13, "Unauthorized", "killOp may only be run against the admin database.")
        op = self.ops.get(int(doc.get("op", 0)))
        if op:
            op["killed"].set()
        return {"info": "attempting to kill op"}

    # ---- reads ----

    def cursor_reply(self, ns, docs, cursor_opts, single=False):
        size = cursor_opts.get("batchSize") if isinstance(cursor_opts, dict) else None
        size = 101 if size is None else int(size)
        if size <= 0 or single:
            size = len(docs)
        first, rest = docs[:size], docs[size:]
        cid = 0
        if rest:
            cid = next(self.cursor_ids)
            self.cursors[cid] = (ns, rest)
        return {"cursor": {"id": Int64(cid), "ns": ns, "firstBatch": first}}

    def cmd_getMore(self, db, doc, txn):
        cid = int(doc["getMore"])
        if cid not in self.cursors:
            return error(43, "CursorNotFound", "cursor id %d not found" % cid)
        ns, docs = self.cursors.pop(cid)
        size = int(doc.get("batchSize") or len(docs))
        batch, rest = docs[:size], docs[size:]
        next_id = 0
        if rest:
            next_id = cid
            self.cursors[cid] = (ns, rest)
        return {"cursor": {"id": Int64(next_id), "ns": ns, "nextBatch": batch}}

    def cmd_killCursors(self, db, doc, txn):
        killed = []
        for cid in doc.get("cursors", []):
            if self.cursors.pop(int(cid), None) is not None:
                killed.append(cid)
        return {"cursorsKilled": killed, "cursorsNotFound": [], "cursorsAlive": [],
                "cursorsUnknown": []}

    def cmd_find(self, db, doc, txn):
        coll = self.store[db][doc["find"]]
        cursor = coll.find(doc.get("filter") or {}, doc.get("projection") or None)
        sort = doc.get("sort")
        if sort:
            cursor = cursor.sort(list(sort.items()))
        if doc.get("skip"):
            cursor = cursor.skip(int(doc["skip"]))
        limit = int(doc.get("limit") or 0)
        if limit:
            cursor = cursor.limit(abs(limit))
        docs = list(cursor)
        opts = {"batchSize": doc["batchSize"]} if "batchSize" in doc else {}
        return self.cursor_reply(db + "." + doc["find"], docs, opts,
                                 single=bool(doc.get("singleBatch")) or limit < 0)

    def cmd_aggregate(self, db, doc, txn):
        pipeline = doc.get("pipeline", [])
        for stage in pipeline:
            if "$out" in stage or "$merge" in stage:
                return error(9, "FailedToParse", "write stages are not served here")
        coll = self.store[db][doc["aggregate"]]
        docs = list(coll.aggregate(pipeline))
        return self.cursor_reply(db + "." + doc["aggregate"], docs, doc.get("cursor", {}))

    def cmd_count(self, db, doc, txn):
        coll = self.store[db][doc["count"]]
        n = coll.count_documents(doc.get("query") or {})
        n = max(0, n - int(doc.get("skip") or 0))
        if doc.get("limit"):
            n = min(n, abs(int(doc["limit"])))
        return {"n": n}

    # ---- writes ----

    def cmd_insert(self, db, doc, txn):
        name = doc["insert"]
        self.touch(txn, db, name)
        coll = self.store[db][name]
        n, errors = 0, []
        for i, d in enumerate(doc.get("documents", [])):
            try:
                coll.insert_one(d)
                n += 1
            except mongomock.DuplicateKeyError as e:
                errors.append({"index": i, "code": 11000, "errmsg": str(e)})
                if doc.get("ordered", True):
                    break
        out = {"n": n}
        if errors:
            out["writeErrors"] = errors
        return out

    def cmd_update(self, db, doc, txn):
        name = doc["update"]
        self.touch(txn, db, name)
        coll = self.store[db][name]
        n = modified = 0
        upserted = []
        for i, u in enumerate(doc.get("updates", [])):
            q, update = u.get("q", {}), u.get("u", {})
            operators = isinstance(update, dict) and any(k.startswith("$") for k in update)
            if not operators:
                r = coll.replace_one(q, update, upsert=bool(u.get("upsert")))
            elif u.get("multi"):
                r = coll.update_many(q, update, upsert=bool(u.get("upsert")))
            else:
                r = coll.update_one(q, update, upsert=bool(u.get("upsert")))
            n += r.matched_count
            modified += r.modified_count
            if r.upserted_id is not None:
                n += 1
                upserted.append({"index": i, "_id": r.upserted_id})
        out = {"n": n, "nModified": modified}
        if upserted:
            out["upserted"] = upserted
        return out

    def cmd_delete(self, db, doc, txn):
        name = doc["delete"]
        self.touch(txn, db, name)
        coll = self.store[db][name]
        n = 0
        for d in doc.get("deletes", []):
            if int(d.get("limit", 0)) == 1:
                n += coll.delete_one(d.get("q", {})).deleted_count
            else:
                n += coll.delete_many(d.get("q", {})).deleted_count
        return {"n": n}


def error(code, name, message):
    return {"ok": 0.0, "code": code, "codeName": name, "errmsg": message}


class TlsMockupDB(mockupdb.MockupDB):
    """mockupdb with a certificate of our own instead of the one it carries."""

    def __init__(self, certfile, keyfile, **kwargs):
        super().__init__(**kwargs)
        self._cert = (certfile, keyfile)

    @mockupdb._synchronized
    def run(self):
        sock, self._address = mockupdb.bind_tcp_socket(self._address)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*self._cert)
        # The handshake runs in the connection's own thread: a client that refuses the
        # certificate ends that connection, not the accepting thread.
        self._listening_sock = context.wrap_socket(sock, server_side=True,
                                                   do_handshake_on_connect=False)
        self._accept_thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._accept_thread.start()
        return self.port


def serve(server, peer, port):
    server._address = (HOST, port)
    server.autoresponds(peer.handle)
    server.run()
    return server


def main():
    port = int(sys.argv[1])
    log_path = sys.argv[2]
    peer = Peer("%s:%d" % (HOST, port), log_path)
    servers = [serve(mockupdb.MockupDB(port=port, request_timeout=int(1e6)), peer, port)]
    if len(sys.argv) > 5:
        tls_port = int(sys.argv[5])
        tls_peer = Peer("%s:%d" % (HOST, tls_port), log_path)
        tls_peer.store = peer.store
        servers.append(serve(TlsMockupDB(sys.argv[3], sys.argv[4], port=tls_port,
                                         request_timeout=int(1e6)), tls_peer, tls_port))
    print("ready", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
