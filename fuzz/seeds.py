#!/usr/bin/python3
"""Writes the seed corpora in fuzz/corpus/<target>/: a handful of real, valid inputs per
target (records as peers and front ends send them, real HTTP/1.1 requests, HTTP/2
connections built with Python's h2, the identity fixtures). Run again after changing a
target's input format: `fuzz/seeds.py`. Files are named by their content's use."""

import base64
import json
import pathlib
import shutil
import sys

import h2.config
import h2.connection

here = pathlib.Path(__file__).resolve().parent
root = here.parent
corpus = here / "corpus"
fixtures = root / "tests" / "fixtures" / "identity"

FINGERPRINT = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"

register = {"alias": "Laptop", "version": "2.2", "deviceModel": "ThinkPad", "deviceType": "desktop",
            "fingerprint": FINGERPRINT, "port": 53318, "protocol": "https", "download": False}
multicast = dict(register, announce=True)
register_response = {"alias": "Desktop", "version": "2.2", "deviceModel": None, "deviceType": "headless",
                     "fingerprint": FINGERPRINT, "download": True}
register_v3 = {"alias": "Phone", "version": "3.0", "deviceModel": "Pixel", "deviceType": "MOBILE",
               "token": "c2lnbmVkLXRva2Vu", "port": 53318, "protocol": "https", "hasWebInterface": False}
nonce = {"nonce": "bm9uY2Utb2YtdGhlLXBlZXI"}
metadata = {"modified": "2026-12-14T09:30:00Z", "accessed": "2026-12-15T08:00:00Z"}
file_dto = {"id": "f1", "fileName": "report.pdf", "size": 524288, "fileType": "application/pdf",
            "sha256": "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", "preview": None,
            "metadata": metadata}
prepare_upload = {"info": register, "files": {
    "f1": file_dto,
    "f2": {"id": "f2", "fileName": "photos/IMG_0001.jpg", "size": 3, "fileType": "image/jpeg"},
}}
prepare_upload_response = {"sessionId": "s-1", "files": {"f1": "token-1", "f2": "token-2"}}
error = {"message": "Invalid PIN"}
show = {"args": ["--minimized"]}

# The wire target's first byte picks the record, in the order of its table.
wire_records = [register, multicast, register_response, register_v3, nonce, metadata, file_dto,
                prepare_upload, prepare_upload_response, error, show]


def text(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def pem_der(path):
    body = "".join(line for line in path.read_text().splitlines() if not line.startswith("-----"))
    return base64.b64decode(body)


def http1(method, target, headers=(), body=b""):
    head = f"{method} {target} HTTP/1.1\r\nHost: 192.168.1.7:53318\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers)
    return head.encode() + b"\r\n" + body


def chunked(*pieces, trailer=b""):
    out = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces)
    return out + b"0\r\n" + trailer + b"\r\n"


def http2(requests):
    """A client connection: preface, SETTINGS, then each request's HEADERS and DATA."""
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    for method, path, body in requests:
        stream = conn.get_next_available_stream_id()
        headers = [(":method", method), (":scheme", "https"), (":authority", "192.168.1.7:53318"),
                   (":path", path)]
        if body:
            headers.append(("content-length", str(len(body))))
        conn.send_headers(stream, headers, end_stream=not body)
        if body:
            conn.send_data(stream, body, end_stream=True)
    return conn.data_to_send()


def seeds():
    upload = "/api/tidewren/v2/upload?sessionId=s-1&fileId=f1&token=token-1"
    prepare = "/api/tidewren/v2/prepare-upload?pin=123456"
    yield "json", {
        "prepare-upload": text(prepare_upload),
        "scalars": b'[null, true, false, 0, -1, 18446744073709551615, -9223372036854775808, 1.5e-3, "\\u00e9\\ud83d\\ude00"]',
        "nested": b'{"a": {"b": [[], {}, [{"c": "\\n\\t\\"\\\\"}]]}, "a": 1}',
        "utf8": '{"name": "Gr\u00fc\u00dfe \u65e5\u672c \U0001F600"}'.encode(),
    }
    yield "wire", {f"record-{i:02d}": bytes([i]) + text(record) for i, record in enumerate(wire_records)} | {
        "register-array-form": bytes([3]) + text(list(register_v3.values())),
    }
    yield "query", {
        "upload": b"sessionId=s-1&fileId=f1&token=token-1",
        "pin": b"pin=123456",
        "encoded": b"fileId=caf%C3%A9+au+lait&token=a%2Fb%3D&empty&=x&fileId=again",
        "broken-escapes": b"pin=%&token=%4&sessionId=%zz%C3",
    }
    yield "multicast", {
        "announcement": b"\x00" + text(multicast),
        "answer-ipv6": b"\x02" + text(dict(register, announce=False)),
        "two-peers": b"\x00" + text(multicast) + b"\xff\x01" + text(dict(multicast, fingerprint="AB" * 32, alias="Phone")),
    }
    yield "filename", {
        "plain": b"\x00report.pdf",
        "path": b"\x40photos/2026/../IMG_0001.jpg",
        "reserved": b"\x85CON.tar.gz",
        "trailing": b"\xc3notes.txt. . ",
        "unicode": "\x07r\u00e9sum\u00e9 \u65e5\u672c\u8a9e.txt".encode(),
        "windows": b"\x1fC:\\Users\\me\\a<b>|c?.txt",
    }
    yield "identity", {
        "certificate-pem": b"\x00" + (fixtures / "good-cert.pem").read_bytes(),
        "ec-certificate-pem": b"\x00" + (fixtures / "ec-cert.pem").read_bytes(),
        "key-pem": b"\x00" + (fixtures / "good-key-rsa.pem").read_bytes(),
        "certificate-der": b"\x01" + pem_der(fixtures / "good-cert.pem"),
        "leaf-der": b"\x01" + pem_der(fixtures / "leaf-cert.pem"),
        "identity-file": b"\x02" + (fixtures / "good-cert.pem").read_bytes() + (fixtures / "good-key.pem").read_bytes(),
    }
    start = {"cmd": "start", "alias": "Laptop", "deviceModel": "ThinkPad", "deviceType": "desktop",
             "dataDir": "/home/me/.local/share/tidewren", "downloadDir": "/home/me/Downloads"}
    yield "control", {
        "session": b"\n".join(text(c) for c in [
            start, {"cmd": "status"}, {"cmd": "list_devices"},
            {"cmd": "send", "fingerprint": FINGERPRINT, "paths": ["/home/me/report.pdf"]},
            {"cmd": "accept", "sessionId": "s-1"}, {"cmd": "stop"}]) + b"\n",
        "crlf-array-form": text(start) + b"\r\n" + text(["decline", "s-1", None, None]) + b"\r\n",
        "unterminated": text(start) + b"\n" + text({"cmd": "cancel_send", "sessionId": None}),
    }
    yield "chunked", {
        "two-chunks": chunked(b"hello ", b"world"),
        "extension-trailer": b"5;name=value\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n",
        "long-chunk": chunked(b"x" * 300),
    }
    body = text(prepare_upload)
    yield "http1", {
        "prepare-upload": http1("POST", prepare, [("Content-Type", "application/json"),
                                                  ("Content-Length", len(body))], body),
        "upload-chunked": http1("POST", upload, [("Transfer-Encoding", "chunked")],
                                chunked(b"first piece ", b"second piece")),
        "upload-continue": http1("POST", upload, [("Content-Length", 5), ("Expect", "100-continue")], b"hello"),
        "keep-alive": http1("GET", "/api/tidewren/v2/download?sessionId=s-1&fileId=f1&length=66")
                      + http1("GET", "/api/tidewren/v2/download?sessionId=s-1&fileId=f2")
                      + http1("POST", "/api/tidewren/v2/info", [("Connection", "close")]),
        "answered-early": http1("POST", "/api/tidewren/v2/cancel?sessionId=s-1",
                                [("Content-Length", 100)], b"x" * 100),
    }
    yield "h1_session", {
        "pipelined": http1("GET", "/api/tidewren/v2/info")
                     + http1("POST", upload, [("Content-Length", 5)], b"hello")
                     + http1("POST", upload, [("Transfer-Encoding", "chunked")],
                             chunked(b"first piece ", b"second piece", trailer=b"X-Sum: 1\r\n"))
                     + http1("GET", "/", [("Connection", "close")]),
        "absolute-form": b"GET https://other:53317/api/tidewren/v2/info?x=1 HTTP/1.1\r\nHost: peer\r\n\r\n"
                         b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n",
        "coding-before-chunked": http1("POST", upload, [("Transfer-Encoding", "gzip, chunked")], chunked(b"x")),
        "continue": http1("POST", upload, [("Expect", "100-continue"), ("Content-Length", 3)], b"abc"),
    }
    yield "http2", {
        "prepare-upload-and-upload": http2([("POST", prepare, body), ("POST", upload, b"file content " * 20)]),
        "download": http2([("GET", "/api/tidewren/v2/download?sessionId=s-1&fileId=f1&length=66", b""),
                           ("POST", "/api/tidewren/v2/cancel?sessionId=s-1", b"x" * 100)]),
    }


def main():
    for target, files in seeds():
        directory = corpus / target
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        for name, content in files.items():
            (directory / name).write_bytes(content)
    return 0


if __name__ == "__main__":
    sys.exit(main())
