#!/usr/bin/python3
"""The day-ahead price server for the tests: GET
/api/v1/prices/<year>/<mm>-<dd>_SE<n>.json answers with the bytes of
ROOT/days/<year>-<mm>-<dd>_SE<n>.json; a day not in that table, and any other
path, gets 404 (after ROOT/delay seconds when present). Every request line's
target is appended to ROOT/requests.log.
Speaks HTTPS with CERT and KEY; writes its port to PORTFILE once listening.

  price_standin.py PORTFILE ROOT CERT KEY
"""
import http.server
import os
import re
import ssl
import sys
import time

portfile, root, cert, key = sys.argv[1:5]
PATH = re.compile(r"^/api/v1/prices/(\d{4})/(\d{2})-(\d{2})_SE([1-4])\.json$")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(self.path + "\n")
        try:
            with open(os.path.join(root, "delay")) as f:
                time.sleep(float(f.read()))
        except (OSError, ValueError):
            pass
        m = PATH.match(self.path)
        body, status = b"", 404
        if m:
            name = "%s-%s-%s_SE%s.json" % m.groups()
            try:
                with open(os.path.join(root, "days", name), "rb") as f:
                    body, status = f.read(), 200
            except OSError:
                pass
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
