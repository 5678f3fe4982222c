#!/usr/bin/env python3
# An HTTPS peer that shares no code with this system: Python's ssl and http.server answer
# each request with the next answer given on the command line, and print one JSON line per
# request that arrived (target, body length, body SHA-256), after a first line "ready".
#
#   python_peer.py CERT_PEM KEY_PEM PORT ANSWERS_JSON
#   ANSWERS_JSON: [{"status": 403, "type": "application/json", "body": "...", "charset": "utf-8"}, ...]
import hashlib
import http.server
import json
import ssl
import sys

cert, key, port, answers = sys.argv[1], sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length, digest = self.read_body()
        print(json.dumps({"target": self.path, "length": length, "sha256": digest}), flush=True)
        answer = answers.pop(0) if answers else {"status": 500}
        payload = answer.get("body", "").encode(answer.get("charset", "utf-8"))
        self.send_response(answer["status"])
        if "type" in answer:
            self.send_header("Content-Type", answer["type"])
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def read_body(self):
        digest = hashlib.sha256()
        length = 0
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                data = self.rfile.read(size)
                digest.update(data)
                length += len(data)
                self.rfile.readline()
        else:
            data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            digest.update(data)
            length = len(data)
        return length, digest.hexdigest().upper()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols(["http/1.1"])
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
