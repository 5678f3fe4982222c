#!/usr/bin/python3
"""Peers that misbehave, for the server's tests.

Each scenario does what a broken or hostile peer does to a server on 127.0.0.1 and
prints what it saw as its last line. Every wait has a deadline, so a server that hangs
shows as "open" or a timeout instead of stalling the test.
"""

import argparse
import http.client
import re
import socket
import ssl
import sys
import time


def tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def connect(args):
    sock = socket.create_connection(("127.0.0.1", args.port), timeout=args.within)
    if args.tls:
        sock = tls_context().wrap_socket(sock)
    return sock


def wait_closed(sock, within):
    """"closed" once the server ends the connection, "open" if it has not within `within` s."""
    sock.settimeout(within)
    try:
        while sock.recv(65536):
            pass
    except TimeoutError:
        return "open"
    except OSError:
        pass
    return "closed"


def silent(args):
    # Connects (with a TLS handshake when asked), sends `--send` if given, then nothing.
    if args.tls and args.raw:
        args.tls = False
    sock = connect(args)
    if args.send:
        sock.sendall(args.send.encode("latin-1").decode("unicode_escape").encode("latin-1"))
    return wait_closed(sock, args.within)


def trickle(args):
    # A request whose body comes a byte at a time, `--every` seconds apart.
    sock = connect(args)
    body = b"x" * args.bytes
    sock.sendall(
        f"POST {args.path} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode()
    )
    for i in range(len(body)):
        time.sleep(args.every)
        sock.sendall(body[i : i + 1])
    answer = b""
    sock.settimeout(args.within)
    try:
        while chunk := sock.recv(65536):
            answer += chunk
    except OSError:
        pass
    return answer.split(b"\r\n", 1)[0].decode() or "no answer"


def send_then_read(args):
    # As Python's own client does: the whole body first, then the answer.
    if args.tls:
        connection = http.client.HTTPSConnection("127.0.0.1", args.port, timeout=args.within, context=tls_context())
    else:
        connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=args.within)
    connection.request("POST", args.path, body=b"\0" * args.bytes)
    answer = connection.getresponse()
    return f"{answer.status} {answer.read().decode()}"


def flood(args):
    # A complete request, then more bytes on the same connection for as long as the server
    # takes them: prints how many it took before it stopped reading for a second.
    sock = connect(args)
    body = args.body.encode()
    sock.sendall(
        f"POST {args.path} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
    )
    sock.settimeout(1)
    sent = 0
    piece = b"\0" * 65536
    try:
        while sent < args.bytes:
            sent += sock.send(piece)
    except TimeoutError:
        pass
    return f"sent {sent}"


def resume(args):
    # Per TLS version: a request on a first connection (which brings any session ticket),
    # then a second connection that offers the first one's session. Prints whether the
    # server resumed it ("reused") or made a full handshake ("new").
    seen = []
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        context = tls_context()
        context.minimum_version = context.maximum_version = version
        session = None
        outcome = "new"
        for _ in range(2):
            sock = socket.create_connection(("127.0.0.1", args.port), timeout=args.within)
            sock = context.wrap_socket(sock, session=session)
            if sock.session_reused:
                outcome = "reused"
            sock.sendall(f"GET {args.path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            while sock.recv(65536):
                pass
            session = sock.session
            sock.close()
        seen.append(f"{version.name} {outcome}")
    return ", ".join(seen)


def unescape(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def smuggle(args):
    # A POST with the head fields `--head` and the body `--body` (escapes allowed), and
    # right behind it, as a peer hiding a request in a body would, a GET of v2 info.
    # Prints the status of each answer seen, then whether the server closed the
    # connection ("closed") or kept it ("open") once it had answered.
    sock = connect(args)
    head = f"{args.method} {args.path} HTTP/{args.version}\r\nHost: x\r\n".encode() + unescape(args.head)
    hidden = b"GET /api/tidewren/v2/info HTTP/1.1\r\nHost: x\r\n\r\n"
    sock.sendall(head + b"\r\n" + unescape(args.body) + hidden)
    answer = b""
    state = "closed"
    sock.settimeout(args.within)
    try:
        while chunk := sock.recv(65536):
            answer += chunk
    except TimeoutError:
        state = "open"
    except OSError:
        pass
    statuses = [status.decode() for status in re.findall(rb"HTTP/1\.[01] (\d{3}) ", answer)]
    return " ".join(statuses + [state])


SCENARIOS = {
    "resume": resume,
    "silent": silent,
    "trickle": trickle,
    "send-then-read": send_then_read,
    "flood": flood,
    "smuggle": smuggle,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--raw", action="store_true", help="silent: no TLS handshake, whatever --tls says")
    parser.add_argument("--send", default="", help="silent: bytes to send first (escapes allowed)")
    parser.add_argument("--within", type=float, default=30)
    parser.add_argument("--path", default="/")
    parser.add_argument("--bytes", type=int, default=0)
    parser.add_argument("--every", type=float, default=0.1)
    parser.add_argument("--body", default="")
    parser.add_argument("--head", default="", help="smuggle: head fields, each ending in \\r\\n")
    parser.add_argument("--method", default="POST")
    parser.add_argument("--version", default="1.1")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    try:
        print(SCENARIOS[args.scenario](args))
    except OSError as e:
        print(f"{args.scenario}: {type(e).__name__}: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
