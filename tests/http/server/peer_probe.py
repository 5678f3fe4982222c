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


# A newcomer's register, with 4 KiB of a key nobody reads.
FRESH_REGISTER = (
    b'{"alias":"Fresh","version":"2.2","fingerprint":"F","port":53317,"protocol":"https","pad":"'
    + b"p" * 4096
    + b'"}'
)


def closed_by_server(sock):
    """Whether the server has ended `sock` by now (end of stream or a reset); what it
    still sends (HTTP/2 frames) is read and dropped."""
    sock.settimeout(0.3)
    try:
        while sock.recv(65536):
            pass
    except (TimeoutError, ssl.SSLWantReadError):
        return False
    except OSError:
        pass
    return True


def h2_connect(args, window=None):
    import h2.config
    import h2.connection
    import h2.settings

    sock = connect(args)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    if window is not None:
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
    sock.sendall(conn.data_to_send())
    return sock, conn


def h2_exchange(sock, conn, timeout):
    """Reads what the server sends for up to `timeout` s; returns the events."""
    sock.settimeout(timeout)
    events = []
    try:
        data = sock.recv(65536)
    except TimeoutError:
        return events
    if not data:
        raise ConnectionError("closed")
    events += conn.receive_data(data)
    sock.sendall(conn.data_to_send())
    return events


def h2_headers(method, path):
    return [(":method", method), (":path", path), (":scheme", "https"), (":authority", "x")]


def h1_holder(args, size, missing=1):
    # A JSON body of `size` bytes sent, and the `missing` bytes that would end it not yet.
    sock = connect(args)
    body = b'{"alias":"' + b"x" * size
    head = f"POST {args.path} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body) + missing}\r\n\r\n"
    sock.sendall(head.encode() + body)
    return sock


def h2_holder(args, size):
    # The same over HTTP/2: the stream's DATA as the windows allow, no END_STREAM.
    sock, conn = h2_connect(args)
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, h2_headers("POST", args.path))
    body = b'{"alias":"' + b"x" * size
    sent = 0
    while sent < len(body):
        room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size, len(body) - sent)
        if room > 0:
            conn.send_data(stream, body[sent : sent + room])
            sent += room
            sock.sendall(conn.data_to_send())
        else:
            h2_exchange(sock, conn, args.within)
    return sock


def h2_zero_window_holder(args, streams):
    # A window of nothing, and `streams` requests whose answers must wait in the server.
    sock, conn = h2_connect(args, window=0)
    for _ in range(streams):
        conn.send_headers(conn.get_next_available_stream_id(), h2_headers("GET", args.path), end_stream=True)
    sock.sendall(conn.data_to_send())
    return sock


def fresh_request(args):
    """A newcomer's small request: a register over HTTP/1.1, or an info over HTTP/2.
    Returns its status, or what ended it."""
    import h2.events

    if args.fresh == "h1":
        sock = connect(args)
        sock.sendall(
            f"POST /api/tidewren/v2/register HTTP/1.1\r\nHost: x\r\nContent-Length: {len(FRESH_REGISTER)}\r\n"
            "Connection: close\r\n\r\n".encode()
            + FRESH_REGISTER
        )
        sock.settimeout(args.within)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
        return answer.split(b" ", 2)[1].decode() if answer else "no answer"
    sock, conn = h2_connect(args)
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, h2_headers("GET", "/api/tidewren/v2/info"), end_stream=True)
    sock.sendall(conn.data_to_send())
    status = None
    deadline = time.monotonic() + args.within
    while time.monotonic() < deadline:
        for event in h2_exchange(sock, conn, 1):
            if isinstance(event, h2.events.ResponseReceived):
                status = dict(event.headers)[":status"]
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                sock.sendall(conn.data_to_send())
            elif isinstance(event, h2.events.StreamEnded):
                return status
            elif isinstance(event, h2.events.StreamReset):
                return f"reset {event.error_code}"
    return "no answer"


def hold(args):
    # Memory held by peers that go idle: first, with --active, one HTTP/1.1 body that keeps
    # moving a byte at a time; then --count connections, --every s apart, each holding
    # --bytes of a JSON body (HTTP/1.1, or HTTP/2 with --h2) or, with --zero-window N, N
    # answers to GET --path its window never lets out; then a newcomer's request (--fresh).
    # Prints whether the moving one is still open, which holders are (1) or were closed
    # (0), and the newcomer's status.
    import threading

    moving = None
    stop = threading.Event()
    if args.active:
        moving = h1_holder(args, args.active, missing=1 << 20)

        def keep_moving():
            while not stop.wait(0.2):
                moving.sendall(b"x")

        threading.Thread(target=keep_moving, daemon=True).start()
    holders = []
    for _ in range(args.count):
        if args.zero_window:
            holders.append(h2_zero_window_holder(args, args.zero_window))
        elif args.h2:
            holders.append(h2_holder(args, args.bytes))
        else:
            holders.append(h1_holder(args, args.bytes))
        time.sleep(args.every)
    fresh = fresh_request(args)
    time.sleep(0.5)
    stop.set()
    seen = []
    if moving is not None:
        seen.append("active " + ("closed" if closed_by_server(moving) else "open"))
    seen.append("held " + ",".join("0" if closed_by_server(sock) else "1" for sock in holders))
    seen.append(f"fresh {fresh}")
    return "; ".join(seen)


SCENARIOS = {
    "hold": hold,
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


    parser.add_argument("--count", type=int, default=1, help="hold: connections holding memory")
    parser.add_argument("--active", type=int, default=0, help="hold: bytes of a body that keeps moving")
    parser.add_argument("--h2", action="store_true", help="hold: the holders speak HTTP/2")
    parser.add_argument("--zero-window", type=int, default=0, help="hold: HTTP/2 requests behind a zero window")
    parser.add_argument("--fresh", choices=["h1", "h2"], default="h1", help="hold: the newcomer's protocol")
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
