#!/usr/bin/env python3
"""The expected bytes of a machine data file, built independently of the library with struct.

Input (argv[1]): JSON {"time": [year, month, dayOfWeek, day, hour, minute, second, ms],
                       "records": [[kind, name, domain, major, minor, osName], ...]}
Output: the file's bytes in hexadecimal on one line.
"""
import json
import struct
import sys


def text(value):
    data = value.encode("utf-16-le")
    assert len(data) <= 518, value
    return data.ljust(520, b"\0")


def main():
    spec = json.loads(sys.argv[1])
    out = struct.pack("<I5s8HI", 0, b"SFILE", *spec["time"], len(spec["records"]))
    assert len(out) == 29
    for kind, name, domain, major, minor, os_name in spec["records"]:
        record = struct.pack("<H520s520sII520s", kind, text(name), text(domain), major, minor, text(os_name))
        assert len(record) == 1570
        out += record
    print(out.hex())


if __name__ == "__main__":
    main()
