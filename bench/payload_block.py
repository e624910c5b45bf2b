#!/usr/bin/env python3
"""Finds the payload block in a packed exe and writes it, or its zstd frame, out.

    payload_block.py EXE BLOCK_OUT [--frame FRAME_OUT]

The packer has no option to write the block alone, so it is located in the exe: a candidate
starts with "JEV" followed by the zstd magic number; its frame is walked block by block (frame
header, block headers, optional checksum), which gives the frame's exact length F, and the
candidate is accepted only when the trailer follows (five zero bytes, then the 64-bit
little-endian value F + 8). Exactly one candidate must pass.
"""
import struct
import sys

MAGIC = b"JEV" + struct.pack("<I", 0xFD2FB528)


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
        length = frame_length(data, at + 3)
        if length is not None:
            trailer = at + 3 + length
            if (data[trailer:trailer + 5] == bytes(5) and len(data) >= trailer + 13 and
                    struct.unpack_from("<Q", data, trailer + 5)[0] == length + 8):
                found.append((at, length + 16))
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
            f.write(data[offset + 3:offset + size - 13])
    print("block_offset=%d\nblock_size=%d\nexe_size=%d" % (offset, size, len(data)))


if __name__ == "__main__":
    main()
