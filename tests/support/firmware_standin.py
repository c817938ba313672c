#!/usr/bin/python3
"""The firmware update server for the tests: GET <dir>/?json=true answers
{"list":[{"name","dir"}]} for the folder ROOT/<dir>; GET <path> answers the
bytes of ROOT/<path>; anything missing gets 404. Every request target is
appended to ROOT/requests.log. Speaks HTTPS with CERT and KEY; writes its
port to PORTFILE once listening.

  firmware_standin.py PORTFILE ROOT CERT KEY
"""
import http.server
import json
import os
import ssl
import sys

portfile, root, cert, key = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(self.path + "\n")
        path, _, query = self.path.partition("?")
        local = os.path.normpath(os.path.join(root, path.lstrip("/")))
        body, status, kind = b"", 404, "application/octet-stream"
        if local.startswith(os.path.normpath(root)):
            if query == "json=true" and os.path.isdir(local):
                entries = [{"name": n, "dir": os.path.isdir(os.path.join(local, n))} for n in sorted(os.listdir(local))]
                body, status, kind = json.dumps({"list": entries}).encode(), 200, "application/json"
            elif os.path.isfile(local):
                with open(local, "rb") as f:
                    body, status = f.read(), 200
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
