#!/usr/bin/env python3
"""A fleet of fake TARNIX devices speaking JSON over UDP, for tests and demos.

One process plays any number of devices. Each device has its own IPv4 address
on a local interface (the fleet adds and removes the addresses itself) and its
own socket bound to that address, port 7054; one wildcard socket on port 7054
hears the broadcasts, since a socket bound to a unicast address gets none.

It must run in a network namespace of its own: it changes the addresses of
the interface it is given.

Control: one JSON object per line on stdin, {"cmd": ..., "id": any, ...}.
Reports: one JSON object per line on stdout:
  {"event":"ready","pid":N}                      once, when it listens
  {"event":"ok","id":..,"cmd":..,...}            a control succeeded
  {"event":"error","id":..,"message":".."}       a control failed
  {"event":"rx","device":"A1"|null,"src":"a:p","dst":"a","dst_port":7054,"ifindex":N,
   "t":seconds (kernel receive time),"hex":".."}
  {"event":"tx","device":"A1","dst":"a:p","why":"info|reply|send","hex":".."}
  {"event":"log","message":".."}                 anything else worth knowing
See the handlers below (Fleet.ctl_*) for the members of each control.
"""

import argparse
import json
import os
import selectors
import socket
import struct
import subprocess
import sys
import time
import zlib

PORT = 7054
MAX_DATAGRAM = 65507  # largest UDP payload over IPv4
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # kernel receive time, CLOCK_REALTIME
TRAILER_START = b"\n//#"

# Firmware magics the fake products report unless told otherwise.
PRODUCT_MAGIC = {-2147483647: 0x51433231, 0: 0x354A2935, 1000: 0x4B583232,
                 2000: 0x4B583233, 2001: 0x55534231}
MANUAL_STREAM_PRODUCTS = {-2147483647, 1000, 2000, 2001}
TX_STREAM_PRODUCTS = {-2147483647, 2001}
WIDE_PRODUCTS = {2001: 32}

# Control members that shape a device's device_info object, by JSON path.
INFO_PATHS = {"product_id": ("product_id",), "name": ("ui", "name"), "loc": ("ui", "loc"),
              "memo": ("ui", "memo"), "order": ("ui", "order"), "lock": ("rtp", "lock"),
              "firmware_version": ("firmware_version",), "fw_magic": ("fw_magic",)}
FLAG_KEYS = {"crc", "discovery", "replies", "silent", "reply_port"}


class ControlError(Exception):
    pass


def emit(**event):
    try:
        sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
        sys.stdout.flush()
    except (BrokenPipeError, ValueError):
        os._exit(0)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def with_trailer(data, upper=False):
    crc = zlib.crc32(data) & 0xFFFFFFFF
    return data + TRAILER_START + (b"%08X" if upper else b"%08x") % crc


def merge(target, extra):
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(target.get(key), dict):
            merge(target[key], value)
        else:
            target[key] = value


def set_path(obj, path, value):
    for key in path[:-1]:
        if not isinstance(obj.get(key), dict):
            obj[key] = {}
        obj = obj[key]
    obj[path[-1]] = value


def parse_request(data):
    """The JSON object of a datagram (valid trailer and raw tail stripped), or None."""
    if len(data) >= 12 and data[-12:-8] == TRAILER_START:
        try:
            if int(data[-8:], 16) == zlib.crc32(data[:-12]) & 0xFFFFFFFF:
                data = data[:-12]
        except ValueError:
            pass
    data = data.split(b"\0", 1)[0]
    try:
        value = json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        return None
    return value if isinstance(value, dict) else None


def default_info(device_id, product_id):
    channels = WIDE_PRODUCTS.get(product_id, 8)
    info = {
        "product": "TELRO", "seq": 0, "device_id": device_id, "product_id": product_id,
        "firmware_version": "1.4.2", "fw_magic": PRODUCT_MAGIC.get(product_id, 0x354A2935),
        "ui": {"name": device_id, "loc": "", "memo": "", "order": 0},
        "net": {"static_ip": ""},
        "link_state": {"rx_bw": 0, "tx_bw": 0, "bw": 0},
        "rtp": {"lock": 3},
        "streams": {"list": [{"n": "Studio A", "i": "1001", "c": 8},
                             {"n": "Hall", "i": "1002", "c": 2}]},
        "stream": dict({"name": "Studio A", "link_offset": 96, "gain_db": 0},
                       **{"ch%d" % n: n for n in range(8)}),
        "logging": {"en": False},
    }
    if product_id in MANUAL_STREAM_PRODUCTS:
        info["stream"]["rtp"] = {"en": False, "ip": "239.69.1.1", "dp": 5004, "dc": 1,
                                 "sp": 5004, "sc": 1, "sr": 48000, "ss": 24, "cc": 8,
                                 "pt": 97, "ci": "0", "cd": 0}
    if product_id in TX_STREAM_PRODUCTS:
        info["stream_tx"] = dict({"enable": False, "name": device_id + " out", "info": "",
                                  "ip": "239.69.2.1", "samplesize": 24,
                                  "channel_count": channels},
                                 **{"ch%d" % n: n for n in range(8)})
    return info


def need(msg, key, kind=None):
    if key not in msg:
        raise ControlError("missing member %r" % key)
    value = msg[key]
    if kind is not None and (not isinstance(value, kind) or isinstance(value, bool) and kind is int):
        raise ControlError("member %r has the wrong type" % key)
    return value


def check_ipv4(text):
    try:
        socket.inet_aton(text)
    except (OSError, TypeError):
        raise ControlError("not an IPv4 address: %r" % (text,))
    if text.count(".") != 3:
        raise ControlError("not an IPv4 address: %r" % (text,))
    return text


class Device:
    def __init__(self, device_id, addr, iface, prefix, product_id):
        self.id = device_id
        self.addr = addr
        self.iface = iface
        self.prefix = prefix
        self.sock = None
        self.crc = True          # True, False or "upper" (upper-case hex digits)
        self.discovery = True    # answers device_info requests
        self.replies = True      # False: withholds command replies (broken net)
        self.silent = False      # answers nothing at all
        self.reply_port = None   # None: answer to the requester's port
        self.log_pos = 0
        self.commands = 0
        self.info = default_info(device_id, product_id)

    def broadcasts(self):
        mask = (0xFFFFFFFF << (32 - self.prefix)) & 0xFFFFFFFF
        addr = struct.unpack("!I", socket.inet_aton(self.addr))[0]
        return {socket.inet_ntoa(struct.pack("!I", addr | (~mask & 0xFFFFFFFF))),
                "255.255.255.255"}

    def encode(self, obj, crc=None):
        crc = self.crc if crc is None else crc
        data = compact(obj)
        return with_trailer(data, crc == "upper") if crc else data


class Fleet:
    def __init__(self, iface, prefix, peer):
        self.iface = iface
        self.prefix = prefix
        self.peer = peer
        self.devices = {}
        self.added_addrs = set()
        self.sel = selectors.DefaultSelector()
        self.stdin_buf = b""
        self.running = True
        # Removing the first address of an interface would take the others with it.
        for conf in ("all", "default"):
            try:
                with open("/proc/sys/net/ipv4/conf/%s/promote_secondaries" % conf, "w") as f:
                    f.write("1")
            except OSError:
                pass
        self.wild = self.open_socket("0.0.0.0")
        self.sel.register(self.wild, selectors.EVENT_READ, None)
        os.set_blocking(0, False)
        self.sel.register(0, selectors.EVENT_READ, "stdin")

    @staticmethod
    def open_socket(addr):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        try:
            sock.bind((addr, PORT))
        except OSError:
            sock.close()
            raise
        sock.setblocking(False)
        return sock

    def run(self):
        emit(event="ready", pid=os.getpid())
        while self.running:
            for key, _ in self.sel.select():
                if key.data == "stdin":
                    self.read_stdin()
                else:
                    self.receive(key.fileobj, key.data)
        for dev in list(self.devices.values()):
            self.drop_device(dev)

    # --- addresses -------------------------------------------------------

    def iface_has(self, addr, iface):
        out = subprocess.run(["ip", "-4", "-o", "addr", "show", "dev", iface],
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise ControlError("no interface %r: %s" % (iface, out.stderr.strip()))
        return any(word.split("/")[0] == addr for word in out.stdout.split())

    def claim_addr(self, addr, iface, prefix):
        if self.iface_has(addr, iface):
            return
        out = subprocess.run(["ip", "addr", "add", "%s/%d" % (addr, prefix), "broadcast", "+",
                              "dev", iface], capture_output=True, text=True)
        if out.returncode != 0:
            raise ControlError("ip addr add %s: %s" % (addr, out.stderr.strip()))
        self.added_addrs.add((addr, iface, prefix))

    def release_addr(self, addr, iface, prefix):
        if (addr, iface, prefix) not in self.added_addrs:
            return
        if any(d.addr == addr and d.iface == iface for d in self.devices.values()):
            return
        self.added_addrs.discard((addr, iface, prefix))
        subprocess.run(["ip", "addr", "del", "%s/%d" % (addr, prefix), "dev", iface],
                       capture_output=True)

    def own_addrs(self):
        return {d.addr for d in self.devices.values()}

    def bind_device(self, dev, addr, iface, prefix):
        if any(d.addr == addr for d in self.devices.values() if d is not dev):
            raise ControlError("address %s is taken by another device" % addr)
        self.claim_addr(addr, iface, prefix)
        try:
            sock = self.open_socket(addr)
        except OSError as e:
            self.release_addr(addr, iface, prefix)
            raise ControlError("bind %s: %s" % (addr, e))
        old = (dev.sock, dev.addr, dev.iface, dev.prefix)
        dev.sock, dev.addr, dev.iface, dev.prefix = sock, addr, iface, prefix
        self.sel.register(sock, selectors.EVENT_READ, dev)
        if old[0] is not None:
            self.sel.unregister(old[0])
            old[0].close()
            self.release_addr(*old[1:])

    def drop_device(self, dev):
        self.devices.pop(dev.id, None)
        if dev.sock is not None:
            self.sel.unregister(dev.sock)
            dev.sock.close()
            dev.sock = None
        self.release_addr(dev.addr, dev.iface, dev.prefix)

    # --- the wire --------------------------------------------------------

    def receive(self, sock, dev):
        try:
            data, anc, _, src = sock.recvmsg(MAX_DATAGRAM + 1,
                                             socket.CMSG_SPACE(12) + socket.CMSG_SPACE(16))
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            emit(event="log", message="receive: %s" % e)
            return
        dst, ifindex, stamp = None, None, time.time()
        for level, kind, cdata in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(cdata) >= 12:
                ifindex = struct.unpack("i", cdata[:4])[0]
                dst = socket.inet_ntoa(cdata[8:12])
            elif level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(cdata) >= 16:
                sec, nsec = struct.unpack("qq", cdata[:16])
                stamp = sec + nsec / 1e9
        if src[0] in self.own_addrs():
            return  # our own broadcast
        emit(event="rx", device=dev.id if dev else None, src="%s:%d" % src, dst=dst,
             dst_port=PORT, ifindex=ifindex, t=stamp, hex=data.hex())
        request = parse_request(data)
        if dev is not None:
            self.handle_unicast(dev, data, request, src)
        elif request is not None and request.get("command") == "device_info":
            for d in list(self.devices.values()):
                if dst in d.broadcasts() and self.on_iface(d, ifindex):
                    self.answer_info(d, src)

    @staticmethod
    def on_iface(dev, ifindex):
        try:
            return ifindex is None or socket.if_nametoindex(dev.iface) == ifindex
        except OSError:
            return False

    def handle_unicast(self, dev, data, request, src):
        if request is not None and request.get("command") == "device_info":
            self.answer_info(dev, src)
            return
        dev.commands += 1
        reply = {"device_id": dev.id}
        if request is None:
            reply["error"] = "invalid JSON"
        else:
            command = request.get("command")
            reply["command"] = command
            if "seq" in request:
                reply["seq"] = request["seq"]
            if command == "set_params":
                merge(dev.info, {k: v for k, v in request.items()
                                 if k not in ("command", "seq", "api_version")})
                reply["result"] = "ok"
            elif command in ("blink_leds", "sap_purge"):
                reply["result"] = "ok"
            else:
                reply["error"] = "unknown command"
        if dev.replies and not dev.silent:
            self.transmit(dev, dev.encode(reply), src[0], dev.reply_port or src[1], "reply")

    def answer_info(self, dev, src):
        if dev.discovery and not dev.silent:
            self.transmit(dev, dev.encode(dev.info), src[0], dev.reply_port or src[1], "info")

    def transmit(self, dev, data, host, port, why):
        try:
            dev.sock.sendto(data, (host, port))
        except OSError as e:
            emit(event="log", message="send from %s to %s:%d: %s" % (dev.addr, host, port, e))
            return False
        emit(event="tx", device=dev.id, dst="%s:%d" % (host, port), why=why, hex=data.hex())
        return True

    # --- controls --------------------------------------------------------

    def read_stdin(self):
        try:
            chunk = os.read(0, 1 << 16)
        except BlockingIOError:
            return
        if not chunk:
            self.running = False
            return
        self.stdin_buf += chunk
        while b"\n" in self.stdin_buf:
            line, self.stdin_buf = self.stdin_buf.split(b"\n", 1)
            if line.strip():
                self.control(line)

    def control(self, line):
        msg_id = None
        try:
            try:
                msg = json.loads(line.decode("utf-8"))
            except (ValueError, RecursionError):
                raise ControlError("control is not JSON")
            if not isinstance(msg, dict):
                raise ControlError("control is not a JSON object")
            msg_id = msg.get("id")
            handler = getattr(self, "ctl_%s" % msg.get("cmd"), None)
            if not isinstance(msg.get("cmd"), str) or handler is None:
                raise ControlError("unknown control %r" % (msg.get("cmd"),))
            result = handler(msg) or {}
            emit(event="ok", id=msg_id, cmd=msg["cmd"], **result)
        except ControlError as e:
            emit(event="error", id=msg_id, message=str(e))
        except Exception as e:  # a fault of ours must not end the fleet
            emit(event="error", id=msg_id, message="%s: %s" % (type(e).__name__, e))

    def device(self, msg):
        device_id = need(msg, "device", str)
        if device_id not in self.devices:
            raise ControlError("no device %r" % device_id)
        return self.devices[device_id]

    def configure(self, dev, msg, skip):
        for key, value in msg.items():
            if key in skip:
                continue
            if key in INFO_PATHS:
                set_path(dev.info, INFO_PATHS[key], value)
            elif key == "info":
                if not isinstance(value, dict):
                    raise ControlError("'info' must be an object")
                merge(dev.info, value)
            elif key == "omit":
                if not isinstance(value, list):
                    raise ControlError("'omit' must be a list of member names")
                for name in value:
                    dev.info.pop(name, None)
            elif key in FLAG_KEYS:
                if key == "reply_port" and value is not None and (
                        not isinstance(value, int) or not 0 < value < 65536):
                    raise ControlError("bad reply_port")
                setattr(dev, key, value)
            else:
                raise ControlError("unknown member %r" % key)

    def destination(self, dev, msg):
        host = msg.get("to", self.peer)
        if host is None:
            raise ControlError("no destination: give 'to' or start with --peer")
        port = msg.get("port", dev.reply_port or PORT)
        if not isinstance(port, int) or isinstance(port, bool) or not 0 < port < 65536:
            raise ControlError("bad port")
        return check_ipv4(host), port

    def send_now(self, dev, msg, data, why="send"):
        host, port = self.destination(dev, msg)
        if not self.transmit(dev, data, host, port, why):
            raise ControlError("sending failed")
        return {"hex": data.hex()}

    def ctl_ping(self, msg):
        return {}

    def ctl_quit(self, msg):
        self.running = False

    def ctl_peer(self, msg):
        """{"cmd":"peer","addr":"169.254.10.1"}: default destination of unsolicited sends."""
        self.peer = check_ipv4(need(msg, "addr", str))

    def ctl_add(self, msg):
        """{"cmd":"add","device":"A1","addr":"169.254.10.2", optional: "iface", "prefix",
        "product_id", "name", "loc", "memo", "order", "lock", "firmware_version",
        "fw_magic" (any JSON value), "crc" (true/false/"upper"), "discovery", "replies",
        "silent", "reply_port", "info" (merged into device_info), "omit" (member names)}"""
        device_id = need(msg, "device", str)
        if not device_id or device_id in self.devices:
            raise ControlError("device id %r is empty or taken" % device_id)
        addr = check_ipv4(need(msg, "addr", str))
        iface = msg.get("iface", self.iface)
        prefix = msg.get("prefix", self.prefix)
        if not isinstance(iface, str) or not isinstance(prefix, int) or not 0 < prefix < 31:
            raise ControlError("bad iface or prefix")
        product_id = msg.get("product_id", 1000)
        # Odd product ids (tests may send any JSON value) get the defaults of 1000.
        defaults = product_id if isinstance(product_id, int) and not isinstance(product_id, bool) else 1000
        dev = Device(device_id, addr, iface, prefix, defaults)
        self.configure(dev, msg, {"cmd", "id", "device", "addr", "iface", "prefix"})
        self.bind_device(dev, addr, iface, prefix)
        self.devices[device_id] = dev
        return {"info": dev.info}

    def ctl_set(self, msg):
        """{"cmd":"set","device":"A1", any option of "add" but the address}"""
        dev = self.device(msg)
        self.configure(dev, msg, {"cmd", "id", "device"})
        return {"info": dev.info}

    def ctl_remove(self, msg):
        self.drop_device(self.device(msg))

    def ctl_move(self, msg):
        """{"cmd":"move","device":"A1","addr":"169.254.10.9"}: the old address goes away."""
        dev = self.device(msg)
        self.bind_device(dev, check_ipv4(need(msg, "addr", str)), msg.get("iface", dev.iface),
                         dev.prefix)

    def ctl_state(self, msg):
        """The device's device_info object, its flags and how many commands it got."""
        dev = self.device(msg)
        return {"info": dev.info, "addr": dev.addr, "iface": dev.iface, "crc": dev.crc,
                "discovery": dev.discovery, "replies": dev.replies, "silent": dev.silent,
                "log_pos": dev.log_pos, "commands": dev.commands}

    def ctl_info(self, msg):
        """Unsolicited device_info: "json" merged into this answer only; "crc", "to", "port"."""
        dev = self.device(msg)
        info = json.loads(json.dumps(dev.info))
        merge(info, msg.get("json", {}))
        return self.send_now(dev, msg, dev.encode(info, msg.get("crc")), "info")

    def ctl_raw_log(self, msg):
        """{"cmd":"raw_log","device":"A1","text":"hello"} or "text_hex"; optional "pos"
        (default: where the last one ended), "overflow", "extra_hex" (bytes after the text),
        "length" (L as sent), "tail_hex" (the whole tail instead), "json", "crc", "to", "port"."""
        dev = self.device(msg)
        text = bytes.fromhex(msg["text_hex"]) if "text_hex" in msg else \
            msg.get("text", "").encode("utf-8")
        extra = bytes.fromhex(msg.get("extra_hex", ""))
        length = msg.get("length", len(text))
        if not isinstance(length, int) or not 0 <= length <= 0xFFFF:
            raise ControlError("bad length")
        pos = msg.get("pos", dev.log_pos)
        obj = {"command": "raw_log", "device_id": dev.id, "pos": pos,
               "overflow": msg.get("overflow", False)}
        merge(obj, msg.get("json", {}))
        if "tail_hex" in msg:
            tail = bytes.fromhex(msg["tail_hex"])
        else:
            tail = struct.pack("<H", length) + text + extra
        data = compact(obj) + b"\0" + tail
        if isinstance(pos, int) and not isinstance(pos, bool):
            dev.log_pos = (pos + max(len(tail) - 2, 0)) & 0xFFFFFFFF
        return self.send_now(dev, msg, with_trailer(data) if msg.get("crc", dev.crc) else data)

    def ctl_broadcast_info(self, msg):
        """{"cmd":"broadcast_info","device":"A1","peaks":[70,64],"overdrive":[0,1]};
        "metering" replaces the whole metering value; "json", "crc", "to", "port"."""
        dev = self.device(msg)
        obj = {"command": "broadcast_info", "device_id": dev.id,
               "metering": msg.get("metering", {"channel_peaks": msg.get("peaks", []),
                                                "channel_overdrive": msg.get("overdrive", [])})}
        merge(obj, msg.get("json", {}))
        return self.send_now(dev, msg, dev.encode(obj, msg.get("crc")))

    def ctl_send(self, msg):
        """Raw bytes from the device's address: "hex" or "text"; "crc": append a valid
        trailer; "to", "port"."""
        dev = self.device(msg)
        data = bytes.fromhex(msg["hex"]) if "hex" in msg else msg.get("text", "").encode("utf-8")
        if msg.get("crc"):
            data = with_trailer(data)
        return self.send_now(dev, msg, data)

    def ctl_hostile(self, msg):
        """{"cmd":"hostile","device":"A1","kind":K}, K one of HOSTILE; "size" for "huge",
        "repeats" for "repeated_names"."""
        dev = self.device(msg)
        return self.send_now(dev, msg, self.hostile_bytes(dev, msg))

    def ctl_flood(self, msg):
        """{"cmd":"flood","device":"A1","kind":K,"count":N}: N copies of a hostile datagram,
        one every "gap_us" microseconds (default 200), reported only by their number ("sent")
        and size; "to", "port" and the kind's own members as for "hostile"."""
        dev = self.device(msg)
        data = self.hostile_bytes(dev, msg)
        count = need(msg, "count", int)
        gap = msg.get("gap_us", 200)
        if not 0 < count <= 100000 or not isinstance(gap, int) or not 0 <= gap <= 100000:
            raise ControlError("bad count or gap_us")
        host, port = self.destination(dev, msg)
        sent = 0
        for _ in range(count):
            try:
                dev.sock.sendto(data, (host, port))
                sent += 1
            except OSError:
                pass  # a full send queue: the copy is lost, as on a real network
            if gap:
                time.sleep(gap / 1e6)
        return {"sent": sent, "size": len(data)}

    def hostile_bytes(self, dev, msg):
        kind = need(msg, "kind", str)
        if kind not in HOSTILE:
            raise ControlError("unknown kind %r; known: %s" % (kind, ", ".join(sorted(HOSTILE))))
        return HOSTILE[kind](dev, msg)


def huge_info(dev, msg):
    size = msg.get("size", MAX_DATAGRAM)
    info = json.loads(json.dumps(dev.info))
    set_path(info, ("ui", "memo"), "")
    base = len(compact(info))
    if not isinstance(size, int) or not base <= size <= MAX_DATAGRAM:
        raise ControlError("size must lie in %d..%d" % (base, MAX_DATAGRAM))
    set_path(info, ("ui", "memo"), "m" * (size - base))
    return compact(info)


def huge_numbers(dev, msg):
    info = json.loads(json.dumps(dev.info))
    merge(info, {"product_id": 1e300, "fw_magic": -1e300, "ui": {"order": 1e300},
                 "rtp": {"lock": 10 ** 30}, "link_state": {"rx_bw": -1e300, "bw": 1e-300}})
    return compact(info)


def repeated_names(dev, msg):
    """The device's answer with "o":[1] repeated "repeats" times (default 7000, 56 KB)."""
    repeats = msg.get("repeats", 7000)
    if not isinstance(repeats, int) or isinstance(repeats, bool) or repeats < 2:
        raise ControlError("repeats must be an integer of at least 2")
    data = compact(dev.info)[:-1] + b"," + b",".join([b'"o":[1]'] * repeats) + b"}"
    if len(data) > MAX_DATAGRAM:
        raise ControlError("too many repeats for one datagram")
    return data


def bad_crc(dev, msg):
    data = with_trailer(compact(dev.info))
    return data[:-1] + (b"0" if data[-1:] != b"0" else b"1")


def raw_log_tail(tail):
    return lambda dev, msg: compact({"command": "raw_log", "device_id": dev.id, "pos": dev.log_pos,
                                     "overflow": False}) + b"\0" + tail


HOSTILE = {
    "bad_crc": bad_crc,
    "not_json": lambda dev, msg: b"this is not JSON {",
    "array": lambda dev, msg: compact([dev.info]),
    "truncated_tail": raw_log_tail(struct.pack("<H", 6) + b"hello"),
    "short_tail": raw_log_tail(b"\x05"),
    "huge_numbers": huge_numbers,
    "huge": huge_info,
    "empty": lambda dev, msg: b"",
    "nul": lambda dev, msg: b"\0",
    "trailer_only": lambda dev, msg: with_trailer(b""),
    "deep_nesting": lambda dev, msg: b"[" * 30000 + b"]" * 30000,
    "bad_utf8": lambda dev, msg: compact(dev.info).replace(b'"product":"TELRO"',
                                                           b'"product":"TELRO","x":"\xff\xfe"', 1),
    "nan": lambda dev, msg: compact(dict(dev.info, fw_magic=float("nan"))),
    "repeated_names": repeated_names,
    "repeated_nested": lambda dev, msg: compact(dev.info)[:-1] + b',"x":{"p":[70],"o":[2,-5],"o":[2,0]}}',
    "repeated_strings": lambda dev, msg: compact(dev.info)[:-1] + b',"product":"TELRO"}',
}


def main():
    parser = argparse.ArgumentParser(description="Fake TARNIX devices (run in a private "
                                                 "network namespace).")
    parser.add_argument("--iface", default="veth-dev", help="interface for device addresses")
    parser.add_argument("--prefix", type=int, default=16, help="prefix length of device addresses")
    parser.add_argument("--peer", help="default destination of unsolicited datagrams")
    args = parser.parse_args()
    try:
        fleet = Fleet(args.iface, args.prefix, args.peer)
    except OSError as e:
        emit(event="error", id=None, message="start: %s" % e)
        return 1
    fleet.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
