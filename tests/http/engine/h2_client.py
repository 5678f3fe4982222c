#!/usr/bin/python3
"""An HTTP/2 client for the server adapter's tests, written on the `h2` package.

It speaks HTTP/2 with prior knowledge (no ALPN) over TCP or TLS, runs one scenario, and
exits 0 with "ok" on its last line when the server behaved; otherwise it says why on
standard error and exits 1. Every socket wait has a generous deadline, so a server that
hangs fails the scenario instead of stalling it.
"""

import argparse
import hashlib
import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

DEADLINE_SECONDS = 30


class Failure(Exception):
    pass


class Answer:
    def __init__(self):
        self.status = None
        self.headers = {}
        self.body = bytearray()
        self.ended = False
        self.reset = None


class Client:
    def __init__(self, port, tls):
        sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE_SECONDS)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            sock = context.wrap_socket(sock)
        self.sock = sock
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        )
        self.answers = {}
        # Whether received data is acknowledged, which reopens the server's window.
        self.acknowledge = True
        self.goaway = None
        self.closed = False
        self.conn.initiate_connection()
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        """Reads once and handles what arrived; False once the server has closed."""
        if self.closed:
            return False
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            return False
        for event in self.conn.receive_data(data):
            self.handle(event)
        self.flush()
        return True

    def handle(self, event):
        if isinstance(event, h2.events.ResponseReceived):
            answer = self.answers.setdefault(event.stream_id, Answer())
            answer.headers = dict(event.headers)
            answer.status = int(answer.headers[":status"])
        elif isinstance(event, h2.events.DataReceived):
            self.answers.setdefault(event.stream_id, Answer()).body += event.data
            if self.acknowledge:
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.answers.setdefault(event.stream_id, Answer()).ended = True
        elif isinstance(event, h2.events.StreamReset):
            self.answers.setdefault(event.stream_id, Answer()).reset = event.error_code
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.goaway = event.error_code

    def request(self, method, path, end=True, extra=()):
        stream_id = self.conn.get_next_available_stream_id()
        headers = [
            (":method", method),
            (":path", path),
            (":scheme", "https"),
            (":authority", "127.0.0.1"),
        ] + list(extra)
        self.conn.send_headers(stream_id, headers, end_stream=end)
        self.flush()
        return stream_id

    def stopped(self, stream_id):
        """Whether the server has answered and told the stream to stop (RST_STREAM NO_ERROR)."""
        answer = self.answers.get(stream_id)
        return answer is not None and answer.ended and answer.reset == h2.errors.ErrorCodes.NO_ERROR

    def send_body(self, stream_id, data, end):
        """Sends `data` as the peer's flow-control windows allow, until the server answers
        and stops the stream. Returns the bytes sent."""
        offset = 0
        while offset < len(data):
            if self.stopped(stream_id):
                return offset
            room = min(
                self.conn.local_flow_control_window(stream_id),
                self.conn.max_outbound_frame_size,
                len(data) - offset,
            )
            if room <= 0:
                if not self.pump():
                    raise Failure(f"server closed while stream {stream_id} was sending")
                continue
            self.conn.send_data(stream_id, data[offset : offset + room])
            self.flush()
            offset += room
        if end:
            self.conn.end_stream(stream_id)
            self.flush()
        return offset

    def wait(self, stream_id):
        """The answer on `stream_id`, once it has ended or been reset."""
        while True:
            answer = self.answers.get(stream_id)
            if answer and (answer.ended or answer.reset is not None):
                return answer
            if not self.pump():
                raise Failure(f"server closed before answering stream {stream_id}")

    def expect(self, stream_id, status, body=None):
        answer = self.wait(stream_id)
        if answer.reset is not None and not self.stopped(stream_id):
            raise Failure(f"stream {stream_id} reset with {answer.reset}")
        if answer.status != status:
            raise Failure(f"stream {stream_id}: status {answer.status}, expected {status}")
        if body is not None and bytes(answer.body) != body:
            raise Failure(f"stream {stream_id}: body {bytes(answer.body)[:80]!r}, expected {body[:80]!r}")
        return answer

    def close(self):
        self.sock.close()


def pattern(size):
    """Deterministic bytes that are not one repeated value."""
    block = bytes((i * 7 + i // 251) % 256 for i in range(65536))
    return (block * (size // len(block) + 1))[:size]


def concurrent(client, args):
    # Every handler waits until all requests have arrived: served one at a time, the
    # first would wait forever.
    ids = [client.request("GET", "/barrier") for _ in range(args.streams)]
    for stream_id in ids:
        client.expect(stream_id, 200, b"together")


def interrupt(client, args):
    target = client.request("POST" if args.body else "GET", args.path, end=args.body == 0)
    if args.body:
        client.send_body(target, pattern(args.body), end=False)
    # Answered once the handler on `target` has reached the point where it waits.
    client.expect(client.request("GET", "/started"), 200)
    if args.then == "rst":
        client.conn.reset_stream(target, h2.errors.ErrorCodes.CANCEL)
        client.flush()
        # The connection outlives the stream.
        client.expect(client.request("GET", "/hello"), 200, b"hello")
    elif args.then == "close":
        client.close()
    elif args.then == "hold":
        print("holding", flush=True)
        while client.pump():
            pass
        print(f"goaway {None if client.goaway is None else int(client.goaway)}")


def reset_many(client, args):
    # Each stream fills its window for a handler that reads nothing, then is reset: the
    # server must give the bytes back to the connection's window, or a later stream
    # starves.
    for _ in range(args.count):
        stream_id = client.request("POST", "/hold-body", end=False)
        client.send_body(stream_id, pattern(args.bytes), end=False)
        client.conn.reset_stream(stream_id, h2.errors.ErrorCodes.CANCEL)
        client.flush()
    client.expect(client.request("GET", "/hello"), 200, b"hello")


def upload(client, args):
    data = pattern(args.bytes)
    stream_id = client.request("POST", args.path, end=False)
    sent = client.send_body(stream_id, data, end=True)
    if args.answer is None:
        expected = f"{len(data)} {hashlib.sha256(data).hexdigest()}".encode()
    else:
        expected = args.answer.encode()
    client.expect(stream_id, 200, expected)
    if sent < len(data):
        print(f"stopped after {sent} of {len(data)} bytes")
    # The connection still has room for more.
    client.expect(client.request("GET", "/hello"), 200, b"hello")


def fetch(client, args):
    answer = client.wait(client.request(args.method, args.path))
    reset = None if answer.reset is None else int(answer.reset)
    length = answer.headers.get("content-length")
    print(f"status {answer.status} length {length} body {len(answer.body)} reset {reset}")


def abandon(client, args):
    # Reads `bytes` of an answer without opening the window again, then resets it.
    client.acknowledge = False
    stream_id = client.request("GET", args.path)
    while len(client.answers.get(stream_id, Answer()).body) < args.bytes:
        if not client.pump():
            raise Failure("server closed before sending enough")
    client.conn.reset_stream(stream_id, h2.errors.ErrorCodes.CANCEL)
    # What was received counts against the connection's window too: open it again.
    client.conn.increment_flow_control_window(len(client.answers[stream_id].body))
    client.flush()
    client.acknowledge = True
    client.expect(client.request("GET", "/hello"), 200, b"hello")


def trickle(client, args):
    # The body in frames of `frame` bytes; the handler reads it only once /go is answered,
    # when every frame has arrived.
    data = pattern(args.bytes)
    stream_id = client.request("POST", args.path, end=False)
    for offset in range(0, len(data), args.frame):
        client.conn.send_data(stream_id, data[offset : offset + args.frame])
    client.conn.end_stream(stream_id)
    client.flush()
    client.expect(client.request("GET", "/go"), 200)
    print(f"answer {bytes(client.expect(stream_id, 200).body).decode()}")


def idle(client, args):
    # One request, then nothing: the server must say goodbye and close.
    client.expect(client.request("GET", "/hello"), 200, b"hello")
    while client.pump():
        pass
    print(f"goaway {None if client.goaway is None else int(client.goaway)}")


def stall(client, args):
    # A body that stops after its first bytes: its stream must be reset, the connection
    # must go on.
    stream_id = client.request("POST", args.path, end=False)
    client.send_body(stream_id, pattern(args.bytes), end=False)
    answer = client.wait(stream_id)
    print(f"reset {None if answer.reset is None else int(answer.reset)}")
    client.expect(client.request("GET", "/hello"), 200, b"hello")


def bodies(client, args):
    # `count` bodies of `bytes` each, all open at once, then all ended: prints the
    # statuses in stream order.
    ids = []
    for _ in range(args.count):
        stream_id = client.request("POST", args.path, end=False)
        client.send_body(stream_id, pattern(args.bytes), end=False)
        ids.append(stream_id)
    for stream_id in ids:
        if not client.stopped(stream_id) and client.answers.get(stream_id, Answer()).reset is None:
            client.conn.end_stream(stream_id)
    client.flush()
    print("statuses " + " ".join(str(client.wait(stream_id).status) for stream_id in ids))


def big_head(client, args):
    fields = [(f"x-filler-{i}", "f" * 1024) for i in range(args.fields)]
    client.expect(client.request("GET", "/hello", extra=fields), 431)
    client.expect(client.request("GET", "/hello"), 200, b"hello")


SCENARIOS = {
    "abandon": abandon,
    "concurrent": concurrent,
    "interrupt": interrupt,
    "reset-many": reset_many,
    "trickle": trickle,
    "upload": upload,
    "big-head": big_head,
    "idle": idle,
    "stall": stall,
    "bodies": bodies,
    "fetch": fetch,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--streams", type=int, default=8)
    parser.add_argument("--path", default="/")
    parser.add_argument("--method", default="GET")
    parser.add_argument("--body", type=int, default=0)
    parser.add_argument("--then", choices=["rst", "close", "hold"], default="rst")
    parser.add_argument("--count", type=int, default=6)
    parser.add_argument("--bytes", type=int, default=1 << 20)
    parser.add_argument("--answer", help="the answer expected to an upload (else its size and digest)")
    parser.add_argument("--fields", type=int, default=80)
    parser.add_argument("--frame", type=int, default=1000)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    try:
        client = Client(args.port, args.tls)
        SCENARIOS[args.scenario](client, args)
    except (Failure, OSError, h2.exceptions.H2Error) as e:
        print(f"{args.scenario}: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
