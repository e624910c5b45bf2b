#!/usr/bin/env python3
"""Finds the payload block in a packed exe and writes it, or its zstd frame, out.

    payload_block.py EXE BLOCK_OUT [--frame FRAME_OUT]

The packer has no option to write the block alone, so it is located in the exe: a candidate
starts with the payload header followed by the zstd magic number; its frame is walked block by
block (frame header, block headers, optional checksum), which gives the frame's exact length F,
and the candidate is accepted only when the trailer follows (its zero bytes, then the 64-bit
little-endian value F + 8). Exactly one candidate must pass. The layout's constants are read
from payload/payload_format.h, their one home.
"""
import os
import re
import struct
import sys


def read_format(path=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "payload",
                                  "payload_format.h")):
    """The header bytes and the trailer's sizes, as payload_format.h defines them."""
    with open(path) as f:
        text = f.read()
    magic = bytes(int(x, 16) for x in
                  re.search(r"PAYLOAD_MAGIC\[\d+\] = \{([^}]*)\}", text).group(1).split(","))
    zeros = int(re.search(r"PAYLOAD_TRAILER_ZERO_BYTES = (\d+)", text).group(1))
    return magic, zeros


HEADER, TRAILER_ZEROS = read_format()
TRAILER = TRAILER_ZEROS + 8
MAGIC = HEADER + struct.pack("<I", 0xFD2FB528)


def frame_length(data, start):
    """Length of the zstd frame at start, or None when it is not a well-formed frame."""
    pos = start + 4
    if pos >= len(data):
        return None
    fhd = data[pos]
    pos += 1
    fcs_flag, single_segment, checksum, dict_flag = fhd >> 6, (fhd >> 5) & 1, (fhd >> 2) & 1, fhd & 3
    if fhd & 0x08:  # reserved bit
        return None
    if not single_segment:
        pos += 1
    pos += (0, 1, 2, 4)[dict_flag]
    pos += (1 if single_segment else 0, 2, 4, 8)[fcs_flag]
    while True:
        if pos + 3 > len(data):
            return None
        header = data[pos] | (data[pos + 1] << 8) | (data[pos + 2] << 16)
        pos += 3
        last, kind, size = header & 1, (header >> 1) & 3, header >> 3
        if kind == 3:
            return None
        pos += 1 if kind == 1 else size
        if last:
            break
    if checksum:
        pos += 4
    return pos - start if pos <= len(data) else None


def find_block(data):
    """(offset, size) of the one payload block in data."""
    found = []
    at = data.find(MAGIC)
    while at >= 0:
        length = frame_length(data, at + len(HEADER))
        if length is not None:
            trailer = at + len(HEADER) + length
            if (data[trailer:trailer + TRAILER_ZEROS] == bytes(TRAILER_ZEROS) and
                    len(data) >= trailer + TRAILER and
                    struct.unpack_from("<Q", data, trailer + TRAILER_ZEROS)[0] ==
                    len(HEADER) + length + TRAILER - 8):
                found.append((at, len(HEADER) + length + TRAILER))
        at = data.find(MAGIC, at + 1)
    if len(found) != 1:
        raise SystemExit("payload_block: expected one payload block, found %d" % len(found))
    return found[0]


def main():
    args = sys.argv[1:]
    frame_out = None
    if "--frame" in args:
        i = args.index("--frame")
        frame_out = args[i + 1]
        del args[i:i + 2]
    exe, block_out = args
    with open(exe, "rb") as f:
        data = f.read()
    offset, size = find_block(data)
    with open(block_out, "wb") as f:
        f.write(data[offset:offset + size])
    if frame_out:
        with open(frame_out, "wb") as f:
            f.write(data[offset + len(HEADER):offset + size - TRAILER])
    print("block_offset=%d\nblock_size=%d\nexe_size=%d" % (offset, size, len(data)))


if __name__ == "__main__":
    main()
