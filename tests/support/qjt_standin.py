#!/usr/bin/python3
"""The "getNext" booking server of the QJTBokning block's tests: every POST is
recorded in ROOT/requests.jsonl as {"path", "contentType", "body"} and answered
with the bytes of ROOT/reply.json (status 200), after ROOT/delay seconds when
that file is present. Plain HTTP on 127.0.0.1; writes its port to PORTFILE.

  qjt_standin.py PORTFILE ROOT
"""
import http.server
import json
import os
import sys
import threading
import time

portfile, root = sys.argv[1:3]
lock = threading.Lock()


def read(name):
    try:
        with open(os.path.join(root, name), "rb") as f:
            return f.read()
    except OSError:
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        record = {"path": self.path, "contentType": self.headers.get("Content-Type", ""),
                  "body": raw.decode("utf-8", "replace")}
        with lock:
            with open(os.path.join(root, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
        delay = read("delay")
        if delay:
            time.sleep(float(delay.decode().strip()))
        body = read("reply.json") or b'{"success":1}'
        try:
            self.send_response(200)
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
