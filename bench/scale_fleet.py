#!/usr/bin/env python3
"""Many fake devices for the scale benchmark (bench/scale_bench.sh); not a test.

Answers device_info requests as tests/support/fakefleet.py does, with the same
answer objects, but for thousands of devices at little cost: one wildcard
socket on port 7054 hears the requests, and every answer leaves through it
with the device's own source address set per datagram (IP_PKTINFO). Rather
than one address per device on the interface (adding 50,000 took the kernel
two minutes), one local route makes the whole link-local network this
namespace's own and a /32 route keeps the program's address out on the
interface: the datagrams and the ARP answers on the link are those of as many
hosts. Each broadcast request gets one answer from every device, in a
new random order each round.

It must run in a network namespace of its own: it addresses the interface it
is given and routes the link-local network to itself. With --write-cache it
only writes a device cache file holding the same devices and exits. With
--dump it sets the addresses up, writes every device's answer for
bench/scale_sender.cpp (the sender that answers at line rate) and exits.

The status file (--status) is rewritten after every round, as one JSON object:
first_request (CLOCK_MONOTONIC seconds), requests, answers, errors, and the
longest and the last burst in milliseconds. The rounds file (--rounds) gets a
line per round, as scale_sender writes it.
"""

import argparse
import ctypes
import json
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import fakefleet  # noqa: E402  (the answer objects and the trailer are shared with the tests' fleet)

PORT = fakefleet.PORT
IP_PKTINFO = fakefleet.IP_PKTINFO
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
MAX_DEVICES = 50000
BROADCASTS = {"169.254.255.255", "255.255.255.255"}
PROGRAM_ADDR = "169.254.10.1"  # scale_bench.sh gives the program this address
FLEET_ADDR = "169.254.10.2"  # the interface's own, the source of its ARP requests


def device_addr(i):
    # 250 devices per /24 from 169.254.20.0 on, so never 169.254.10.x, nor a
    # .0 or .255; 20,000 reach 169.254.100.x and 50,000 169.254.220.x, inside the one /16.
    return "169.254.%d.%d" % (20 + i // 250, i % 250 + 1)


def device_info(i):
    """Device i's answer object and whether it carries the CRC trailer, varied as scripts/demo.sh does."""
    product, name, loc, lock = {
        1: (1000, "Stage left", "Hall 1", 3),
        2: (2000, "Stage right", "Hall 1", 2),
        3: (2001, "USB bridge", "Control room", 7),
        4: (-2147483647, "QC bench", "Lab", 0),
        0: (0, "Spare", "Store", 1),
    }[i % 5]
    device_id = "QX%05d" % i
    info = fakefleet.default_info(device_id, product)
    info["ui"]["name"] = "%s %d" % (name, i)
    info["ui"]["loc"] = loc
    info["rtp"]["lock"] = lock
    info["firmware_version"] = "1.%d.%d" % (i % 4 + 1, i * 3 % 10)
    if i % 7 == 0:
        info["fw_magic"] = None
    return info, i % 3 != 0


def write_cache(path, count):
    entries = [{"data": device_info(i)[0], "ip": device_addr(i)} for i in range(1, count + 1)]
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"devices": entries}, f, indent=4, sort_keys=True, ensure_ascii=False)


def dump_answers(path, count):
    """One line per device for scale_sender: address, 1 when it carries the CRC trailer, JSON in hex."""
    with open(path, "w", encoding="ascii") as f:
        for i in range(1, count + 1):
            info, crc = device_info(i)
            f.write("%s %d %s\n" % (device_addr(i), 1 if crc else 0, fakefleet.compact(info).hex()))


def add_addresses(iface):
    """Makes every link-local address this namespace's own, but the program's."""
    lines = ("addr add %s/16 broadcast + dev %s\n" % (FLEET_ADDR, iface) +
             "route add local 169.254.0.0/16 dev lo table local\n" +
             "route add %s/32 dev %s table local\n" % (PROGRAM_ADDR, iface))
    out = subprocess.run(["ip", "-batch", "-"], input=lines, capture_output=True, text=True)
    if out.returncode != 0:
        raise OSError("ip -batch: %s" % out.stderr.strip())


class Fleet:
    def __init__(self, count, status_path, rounds_path):
        self.status_path = status_path
        self.rounds = open(rounds_path, "w", encoding="ascii") if rounds_path else None
        self.devices = []  # (address, encoded answer, ancillary data giving the source address)
        for i in range(1, count + 1):
            info, crc = device_info(i)
            data = fakefleet.compact(info)
            if crc:
                data = fakefleet.with_trailer(data)
            addr = device_addr(i)
            pktinfo = struct.pack("i4s4s", 0, socket.inet_aton(addr), b"\0\0\0\0")
            self.devices.append((addr, data, [(socket.IPPROTO_IP, IP_PKTINFO, pktinfo)]))
        self.by_addr = {d[0]: d for d in self.devices}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        # Root in the namespace may pass the global caps; a full send buffer blocks, it never drops.
        for opt, fallback in ((getattr(socket, "SO_SNDBUFFORCE", 32), socket.SO_SNDBUF),
                              (getattr(socket, "SO_RCVBUFFORCE", 33), socket.SO_RCVBUF)):
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, opt, 8 << 20)
            except OSError:
                self.sock.setsockopt(socket.SOL_SOCKET, fallback, 8 << 20)
        self.sock.bind(("0.0.0.0", PORT))
        self.first_request = None
        self.requests = 0
        self.answers = 0
        self.errors = 0
        self.burst_max = 0.0
        self.burst_last = 0.0

    def write_status(self):
        if not self.status_path:
            return
        tmp = self.status_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"first_request": self.first_request, "requests": self.requests,
                       "answers": self.answers, "errors": self.errors,
                       "burst_max_ms": round(self.burst_max * 1000, 1),
                       "burst_last_ms": round(self.burst_last * 1000, 1),
                       "devices": len(self.devices)}, f)
        os.replace(tmp, self.status_path)

    def answer(self, devices, dest):
        sendmsg = self.sock.sendmsg
        sent = 0
        for _, data, anc in devices:
            try:
                sendmsg([data], anc, 0, dest)
                sent += 1
            except OSError as e:
                self.errors += 1
                if self.errors <= 5:
                    print("send to %s:%d: %s" % (dest[0], dest[1], e), file=sys.stderr, flush=True)
        self.answers += sent

    def run(self, lifetime):
        print(json.dumps({"event": "ready", "pid": os.getpid(), "devices": len(self.devices)}), flush=True)
        self.write_status()
        order = list(self.devices)
        end = time.monotonic() + lifetime
        while time.monotonic() < end:
            ready, _, _ = select.select([self.sock], [], [], 1.0)
            if not ready:
                continue
            data, anc, _, src = self.sock.recvmsg(fakefleet.MAX_DATAGRAM + 1, 256)
            now = time.monotonic()
            late = 0.0
            request = fakefleet.parse_request(data)
            if request is None or request.get("command") != "device_info":
                continue
            dst = None
            for level, kind, cdata in anc:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(cdata) >= 12:
                    dst = socket.inet_ntoa(cdata[8:12])
                elif level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(cdata) >= 16:
                    sec, nsec = struct.unpack("qq", cdata[:16])
                    late = max(0.0, time.time() - (sec + nsec * 1e-9))
            if self.first_request is None:
                self.first_request = now
            self.requests += 1
            if dst in BROADCASTS:
                random.shuffle(order)
                answering = order
            elif dst in self.by_addr:
                answering = [self.by_addr[dst]]
            else:
                continue
            self.answer(answering, src)
            self.burst_last = time.monotonic() - now
            self.burst_max = max(self.burst_max, self.burst_last)
            self.write_status()
            if self.rounds:
                self.rounds.write("%.6f %.3f %.3f %d\n" % (now, late * 1000, self.burst_last * 1000,
                                                          len(answering)))
                self.rounds.flush()


def main():
    parser = argparse.ArgumentParser(description="Many fake devices for the scale benchmark "
                                                 "(run in a private network namespace).")
    parser.add_argument("--count", type=int, required=True, help="number of devices (1..%d)" % MAX_DEVICES)
    parser.add_argument("--iface", default="veth-dev", help="interface for the device addresses")
    parser.add_argument("--status", help="status file, rewritten after every round")
    parser.add_argument("--rounds", help="rounds file: a line per answered request")
    parser.add_argument("--lifetime", type=float, default=3600, help="seconds until it stops by itself")
    parser.add_argument("--write-cache", metavar="FILE", help="write a device cache of these devices and exit")
    parser.add_argument("--dump", metavar="FILE",
                        help="set the addresses up, write the answers for scale_sender and exit")
    args = parser.parse_args()
    if not 1 <= args.count <= MAX_DEVICES:
        parser.error("--count must lie in 1..%d" % MAX_DEVICES)
    if args.write_cache:
        write_cache(args.write_cache, args.count)
        return 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:  # ends with the benchmark script even when that is killed
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    try:
        add_addresses(args.iface)
        if args.dump:
            dump_answers(args.dump, args.count)
            return 0
        fleet = Fleet(args.count, args.status, args.rounds)
    except OSError as e:
        print(json.dumps({"event": "error", "message": str(e)}), flush=True)
        return 1
    fleet.run(args.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
