#!/usr/bin/python3
"""The weather forecast API for the tests: GET /v1/forecast answers with the
bytes of ROOT/forecast.json (status from ROOT/forecast.status when present,
after ROOT/delay seconds when present); any other path gets 404. Every request
line's target is appended to ROOT/requests.log. Speaks HTTPS with CERT and KEY;
writes its port to PORTFILE once listening.

  forecast_standin.py PORTFILE ROOT CERT KEY
"""
import http.server
import os
import ssl
import sys
import time
import urllib.parse

portfile, root, cert, key = sys.argv[1:5]


def read(name, default=None):
    try:
        with open(os.path.join(root, name), "rb") as f:
            return f.read()
    except OSError:
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(self.path + "\n")
        delay = read("delay")
        if delay:
            time.sleep(float(delay))
        if urllib.parse.urlsplit(self.path).path != "/v1/forecast":
            body, status = b"", 404
        else:
            body = read("forecast.json", b"")
            status = int(read("forecast.status", b"200"))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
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
