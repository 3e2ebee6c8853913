#!/usr/bin/env python3
"""A slow link to the central server, made in user space where the kernel has no netem.

    wan-link.py --listen ADDRESS:PORT --server ADDRESS:PORT --rtt MS

TCP: a relay on ADDRESS:PORT forwards each connection to the server. Every chunk is held for half
the round trip in each direction, on a timestamped queue per direction (a thread reads, another
writes each chunk when it falls due), so order is kept and the bandwidth is not capped by the
delay. Threads sleeping to the deadline are used rather than an asyncio loop, whose timers wake
1-2 ms late on every hop. The kernel has already finished the client's TCP handshake
when the relay accepts, so the connection's first bytes towards the server are held one round trip
more: a client that speaks first after connect() (TDS and PostgreSQL both do) sees the same timeline
as behind a real link.

ICMP: the kernel's own echo replies are turned off for the namespace (net.ipv4.icmp_echo_ignore_all)
and a raw socket answers every echo request instead: those to the relay's address after a round
trip, all others at once. The setting is put back on exit. The program refuses to run outside a
private network namespace, where that setting would silence the machine.

Commands on standard input, one a line; each answer is one line on standard output:
    count    -> "count connections=N exchanges=N echoes=N" (totals since start)
    rtt MS   -> "rtt MS" (the new round trip, for connections and echoes from now on)
An exchange is a request/response turn on one connection: data from the server after data from the
client, i.e. one round trip the client waited for. Connections count their TCP handshake; echoes are
the ICMP echo requests to the relay's address.
"""
import argparse
import os
import queue
import signal
import socket
import struct
import sys
import threading
import time

ECHO_SETTING = "/proc/sys/net/ipv4/icmp_echo_ignore_all"


class Link:
    def __init__(self, listen, server, rtt_ms):
        self.listen = listen
        self.server = server
        self.rtt = rtt_ms / 1000.0
        self.lock = threading.Lock()
        self.connections = 0
        self.exchanges = 0
        self.echoes = 0


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def sleep_until(due):
    wait = due - time.monotonic()
    if wait > 0:
        time.sleep(wait)


def deliver(chunks, destination):
    try:
        while True:
            due, data = chunks.get()
            sleep_until(due)
            if data is None:
                destination.shutdown(socket.SHUT_WR)
                return
            destination.sendall(data)
    except OSError:
        pass


def pump(link, state, source, destination, upstream, half):
    chunks = queue.Queue()
    sender = threading.Thread(target=deliver, args=(chunks, destination), daemon=True)
    sender.start()
    first = True
    try:
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            now = time.monotonic()
            with link.lock:
                if upstream and data:
                    state["last"] = "up"
                elif data and state["last"] == "up":
                    state["last"] = "down"
                    link.exchanges += 1
            # The handshake's round trip, which the kernel finished before the relay saw it.
            chunks.put((now + half + (2 * half if upstream and first else 0), data or None))
            first = False
            if not data:
                break
    finally:
        sender.join()


def relay(link, client):
    with link.lock:
        link.connections += 1
        half = link.rtt / 2
    try:
        server = socket.create_connection(link.server)
    except OSError:
        client.close()
        return
    for connection in (client, server):
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    state = {"last": None}
    down = threading.Thread(target=pump, args=(link, state, server, client, False, half), daemon=True)
    down.start()
    pump(link, state, client, server, True, half)
    down.join()
    client.close()
    server.close()


def accept_loop(link, listener):
    while True:
        client, _ = listener.accept()
        threading.Thread(target=relay, args=(link, client), daemon=True).start()


def echo_loop(link):
    listen = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    send = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    replies = queue.Queue()

    def answer(source, destination, icmp):
        reply = bytearray(icmp)
        reply[0] = 0  # echo reply
        reply[2:4] = b"\0\0"
        reply[2:4] = struct.pack("!H", checksum(bytes(reply)))
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(reply), 0, 0, 64, socket.IPPROTO_ICMP, 0,
                             destination, source)
        header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
        try:
            send.sendto(header + bytes(reply), (socket.inet_ntoa(source), 0))
        except OSError:
            pass

    def delayed():
        while True:
            due, reply = replies.get()
            sleep_until(due)
            answer(*reply)

    threading.Thread(target=delayed, daemon=True).start()
    while True:
        packet = listen.recv(65536)
        icmp = packet[(packet[0] & 0x0F) * 4:]
        if len(icmp) < 8 or icmp[0] != 8 or icmp[1] != 0:
            continue
        source, destination = packet[12:16], packet[16:20]
        if socket.inet_ntoa(destination) == link.listen[0]:
            with link.lock:
                link.echoes += 1
                rtt = link.rtt
            replies.put((time.monotonic() + rtt, (source, destination, icmp)))
        else:
            answer(source, destination, icmp)


def in_private_namespace():
    # The bench's namespace holds loopback and its own veth pair (cv...), and nothing the machine has.
    return all(name == "lo" or name.startswith("cv") for _, name in socket.if_nameindex())


def main():
    parser = argparse.ArgumentParser(description="A slow link to the central server, in user space.")
    parser.add_argument("--listen", required=True, help="ADDRESS:PORT the relay listens on")
    parser.add_argument("--server", required=True, help="ADDRESS:PORT of the real server")
    parser.add_argument("--rtt", type=float, default=25.0, help="round trip in milliseconds")
    arguments = parser.parse_args()
    if os.environ.get("CORVANE_IN_NETNS") != "1" or not in_private_namespace():
        print("wan-link: needs the bench's private network namespace", file=sys.stderr)
        return 2

    def address(text):
        host, port = text.rsplit(":", 1)
        return host, int(port)

    link = Link(address(arguments.listen), address(arguments.server), arguments.rtt)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(link.listen)
    listener.listen(64)
    with open(ECHO_SETTING) as setting:
        echo_before = setting.read().strip()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        with open(ECHO_SETTING, "w") as setting:
            setting.write("1\n")
        threading.Thread(target=echo_loop, args=(link,), daemon=True).start()
        threading.Thread(target=accept_loop, args=(link, listener), daemon=True).start()
        print("listening", flush=True)
        for line in sys.stdin:
            words = line.split()
            if words[:1] == ["count"]:
                with link.lock:
                    print("count connections=%d exchanges=%d echoes=%d" % (link.connections, link.exchanges,
                                                                            link.echoes), flush=True)
            elif words[:1] == ["rtt"] and len(words) == 2:
                with link.lock:
                    link.rtt = float(words[1]) / 1000.0
                print("rtt %s" % words[1], flush=True)
    finally:
        with open(ECHO_SETTING, "w") as setting:
            setting.write(echo_before + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
