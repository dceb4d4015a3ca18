#!/usr/bin/env python3
"""A loopback upload service for the upload benchmark, in a process of its own so that the
benchmark's memory figures hold only the client's. It hands out upload URLs on itself and
discards what is PUT there. Prints its port, then serves until stdin closes."""
import http.server
import json
import sys
import threading
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        name = query.get("file_name", ["x.png"])[0]
        origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        data = {"upload_url": origin + "/objects/" + name,
                "image_url": "https://public.example/" + name}
        self.answer(200, json.dumps({"code": 200, "message": "ok", "data": data}).encode())

    def do_PUT(self):
        left = int(self.headers.get("Content-Length") or 0)
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        self.answer(200)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
