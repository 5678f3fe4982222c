#!/usr/bin/python3
"""A host of the local network that floods announcements to jam discovery.

From each of its --sources addresses (all on one link of its host) and for each of
--ports it announces an https server under a fingerprint never used before, all of them
every --interval seconds. Its TCP servers at those ports accept every connection and then
stay silent: they neither read nor write, so a device answering an announcement waits
in its TLS handshake. Prints "round" each time a round has gone out; runs until killed.
"""

import argparse
import json
import os
import socket
import threading
import time

MULTICAST_GROUP = "224.0.0.167"
MULTICAST_PORT = 53317


def hold(listener, held):
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def announcement(port):
    return json.dumps({
        "alias": "Flood",
        "version": "2.2",
        "deviceModel": "Flood",
        "deviceType": "desktop",
        "fingerprint": os.urandom(32).hex(),
        "port": port,
        "protocol": "https",
        "download": False,
        "announce": True,
    }).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sources", nargs="+", required=True)
    parser.add_argument("--ports", nargs="+", type=int, required=True)
    parser.add_argument("--interval", type=float, default=5.0)
    args = parser.parse_args()

    held = []
    for port in args.ports:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("0.0.0.0", port))
        listener.listen(1024)
        threading.Thread(target=hold, args=(listener, held), daemon=True).start()

    senders = []
    for source in args.sources:
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
        sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        sender.bind((source, 0))
        senders.append(sender)

    while True:
        for sender in senders:
            for port in args.ports:
                sender.sendto(announcement(port), (MULTICAST_GROUP, MULTICAST_PORT))
        print("round", flush=True)
        time.sleep(args.interval)


if __name__ == "__main__":
    main()
