#!/usr/bin/python3
"""A server on a test host that is not the device it seems to be, for adding devices by address.

--mode plain: a TCP server that answers every connection with a line of text and closes it.
--mode https: an HTTPS server with --cert and --key whose register answer names
--fingerprint, which is not its certificate's.
Listens on --address:--port, prints "listening" once it does, and serves until killed.
"""

import argparse
import http.server
import json
import socket
import socketserver
import ssl
import sys


class Register(http.server.BaseHTTPRequestHandler):
    fingerprint = ""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = json.dumps({
            "alias": "Impostor",
            "version": "2.2",
            "deviceModel": None,
            "deviceType": "desktop",
            "fingerprint": self.fingerprint,
            "download": False,
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Plain(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(b"hello, this is no TLS server\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", choices=["plain", "https"], required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--fingerprint", default="")
    args = parser.parse_args()

    socketserver.TCPServer.allow_reuse_address = True
    if args.mode == "plain":
        server = socketserver.TCPServer((args.address, args.port), Plain)
    else:
        Register.fingerprint = args.fingerprint
        server = http.server.HTTPServer((args.address, args.port), Register)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
