#!/usr/bin/python3
"""The booking server for the tests: POST with a JSON envelope {"method",
"client" {"api", "id", "time", "token"}, "payload"}. The envelope is checked
("api" must be "1.1.13", the token is recomputed with hmac-sha1 from the client
key in ROOT/key over time, client id and method); a bad one is answered with
the status code 401 in the envelope. For method M the answer is the bytes of
ROOT/M.json with the HTTP status in ROOT/M.status (default 200); ROOT/M.mode
changes that: "invalid" sends text that is no JSON, "huge" 5 MiB, "silent"
never answers, "delay:<s>" waits first. Every request is appended to
ROOT/requests.jsonl as {"path", "contentType", "apiOk", "tokenOk", "body"}.
Plain HTTP on 127.0.0.1; writes its port to PORTFILE once listening.

  bvs_standin.py PORTFILE ROOT
"""
import hashlib
import hmac
import http.server
import json
import os
import sys
import threading
import time

portfile, root = sys.argv[1:3]
lock = threading.Lock()


def read(name, default=None):
    try:
        with open(os.path.join(root, name), "rb") as f:
            return f.read()
    except OSError:
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        api_ok = token_ok = False
        method = ""
        try:
            env = json.loads(raw)
            client = env["client"]
            method = env["method"]
            api_ok = client["api"] == "1.1.13"
            key = (read("key") or b"").decode().strip()
            text = "%d%s%s" % (client["time"], client["id"], method)
            want = hmac.new(key.encode(), text.encode(), hashlib.sha1).hexdigest()
            token_ok = hmac.compare_digest(want, client["token"])
        except (ValueError, KeyError, TypeError):
            env = None
        record = {"path": self.path, "contentType": self.headers.get("Content-Type", ""),
                  "apiOk": api_ok, "tokenOk": token_ok, "body": raw.decode("utf-8", "replace")}
        with lock:
            with open(os.path.join(root, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
        mode = (read(method + ".mode") or b"").decode().strip() if method else ""
        if mode == "silent":
            time.sleep(3600)
            return
        if mode.startswith("delay:"):
            time.sleep(float(mode[6:]))
        status = 200
        if not (api_ok and token_ok):
            body = json.dumps({"status": {"code": 401, "msg": "bad token"}}).encode()
        elif mode == "invalid":
            body = b"{not json"
        elif mode == "huge":
            body = b'{"status":{"code":200},"payload":"' + b"x" * (5 * 1024 * 1024) + b'"}'
        else:
            body = read(method + ".json", b'{"status":{"code":200},"payload":null}')
            status = int((read(method + ".status") or b"200").decode().strip())
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
