#!/usr/bin/python3
"""A third party on a test host that claims another device's fingerprint without its key.

It serves plain HTTP on --address:--port, announces the claimed fingerprint over multicast
with protocol http from --address, and waits until the device at --target answers that
announcement by registering with it. Then it registers at the device's HTTPS server
without a client certificate, at --target and at its link-local --target-ipv6 on
--interface, claiming the fingerprint with protocol http, then with port 0; last it
registers under a fingerprint of its own as "Claimant", so that a device list showing
"Claimant" shows that every claim before it was handled. Prints one line per step and
exits 0 when every step was done.
"""

import argparse
import http.server
import json
import socket
import ssl
import sys
import threading

MULTICAST_GROUP = "224.0.0.167"
MULTICAST_PORT = 53317
PEER_PORT = 53318
FORGED_ALIAS = "Mallory"


def record(fingerprint, port, alias=FORGED_ALIAS):
    return {
        "alias": alias,
        "version": "2.2",
        "deviceModel": "Laptop",
        "deviceType": "desktop",
        "fingerprint": fingerprint,
        "port": port,
        "protocol": "http",
        "download": False,
    }


def serve(args, answered):
    """Answers registers (the announcement's answer) with a record claiming the fingerprint."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            print(f"heard {self.path} from {self.client_address[0]}", flush=True)
            if self.path != "/api/tidewren/v2/register":
                self.send_error(403)
                return
            body = json.dumps(record(args.fingerprint, args.port)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            if self.client_address[0] == args.target:
                answered.set()

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer((args.address, args.port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def announce(args):
    message = dict(record(args.fingerprint, args.port), announce=True)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.address))
    sock.bind((args.address, 0))
    sock.sendto(json.dumps(message).encode(), (MULTICAST_GROUP, MULTICAST_PORT))
    sock.close()


def register(args, family, destination, body):
    """POSTs a register over TLS without a client certificate; the answer's status."""
    raw = socket.socket(family, socket.SOCK_STREAM)
    raw.settimeout(args.within)
    raw.connect(destination)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with context.wrap_socket(raw) as sock:
        payload = json.dumps(body).encode()
        sock.sendall(
            b"POST /api/tidewren/v2/register HTTP/1.1\r\nHost: peer\r\nContent-Type: application/json\r\n"
            + f"Content-Length: {len(payload)}\r\nConnection: close\r\n\r\n".encode()
            + payload
        )
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return answer.split(b" ", 2)[1].decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--interface", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--target-ipv6", required=True)
    parser.add_argument("--fingerprint", required=True)
    parser.add_argument("--within", type=float, default=30)
    args = parser.parse_args()

    answered = threading.Event()
    server = serve(args, answered)
    announce(args)
    if not answered.wait(args.within):
        print("the announcement was not answered", flush=True)
        return 1
    print("the announcement was answered", flush=True)

    scope = socket.if_nametoindex(args.interface)
    over_ipv4 = (socket.AF_INET, (args.target, PEER_PORT))
    over_ipv6 = (socket.AF_INET6, (args.target_ipv6, PEER_PORT, 0, scope))
    claims = [
        (over_ipv4, record(args.fingerprint, args.port)),
        (over_ipv6, record(args.fingerprint, args.port)),
        (over_ipv4, record(args.fingerprint, 0)),
        (over_ipv6, record(args.fingerprint, 0)),
        (over_ipv4, record("C" * 64, args.port, alias="Claimant")),
    ]
    for (family, destination), body in claims:
        status = register(args, family, destination, body)
        print(f"register at {destination[0]} as {body['alias']} on port {body['port']}: {status}", flush=True)
        if status != "200":
            return 1
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
