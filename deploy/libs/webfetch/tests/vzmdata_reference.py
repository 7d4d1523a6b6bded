#!/usr/bin/env python3
"""The resume file's layout written from its description alone, with struct: reads a JSON list of
records on stdin and writes the whole file (header, count, records without a drop mark) to stdout."""
import json
import struct
import sys
import zlib

RECORD = struct.Struct("<520s4096s520s8HIIIIIIIB16s")
assert RECORD.size == 5197


def text(value, size):
    data = value.encode("utf-16-le")[: size - 2]
    return data + b"\0" * (size - len(data))


def record(r):
    return RECORD.pack(
        text(r["fileName"], 520),
        text(r["urlFolder"], 4096),
        text(r["tempName"], 520),
        *r["time"],
        r["downloaded"],
        r["contentLength"],
        r["headCrc"],
        r["tailCrc"],
        r["headLength"],
        r["tailLength"],
        r["state"],
        r["dropMark"],
        b"\0" * 16,
    )


def main():
    records = [r for r in json.loads(sys.stdin.buffer.read()) if r["dropMark"] != 1]
    body = struct.pack("<I", len(records)) + b"".join(record(r) for r in records)
    maker = b"Norvale Technologies Pvt. Ltd."
    header = struct.pack("<4sBB53sI", b"VZUP", 1, 0, maker + b"\0" * (53 - len(maker)), zlib.crc32(body))
    assert len(header) == 63
    sys.stdout.buffer.write(header + body)


if __name__ == "__main__":
    main()
