#!/usr/bin/env python3
"""Writes the seed corpus of the datagram fuzz target: every hostile kind the
fake fleet can send, and its well-formed answers, log text and metering."""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import fakefleet  # noqa: E402


def main():
    out = sys.argv[1]
    dev = fakefleet.Device("A1", "169.254.10.2", "veth-dev", 16, 2001)
    dev.log_pos = 1000
    seeds = {"info": dev.encode(dev.info), "info_plain": dev.encode(dev.info, False),
             "info_upper": dev.encode(dev.info, "upper")}
    log = fakefleet.compact({"command": "raw_log", "device_id": "A1", "pos": 1000, "overflow": True})
    seeds["raw_log"] = fakefleet.with_trailer(log + b"\0" + struct.pack("<H", 9) + b"a\x1b[1;31mb" + b"\xc3")
    seeds["broadcast_info"] = dev.encode({"command": "broadcast_info", "device_id": "A1",
                                          "metering": {"channel_peaks": [70, 64.5, True],
                                                       "channel_overdrive": [0, 1, True]}})
    for kind, make in fakefleet.HOSTILE.items():
        msg = {"repeats": 200} if kind == "repeated_names" else {"size": 4096} if kind == "huge" else {}
        seeds[kind] = make(dev, msg)
    for name, data in seeds.items():
        with open(os.path.join(out, "seed-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
