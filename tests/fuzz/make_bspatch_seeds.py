#!/usr/bin/env python3
"""Writes the seed patches of the bspatch fuzz target to corpus/bspatch/.

Each seed is a valid BSDIFF40 patch against the target's fixed old file
(4096 bytes, byte i = (i * 31 + 7) % 251). Run it from any folder; it
replaces the seeds it writes and leaves other files alone.
"""
import bz2
import os
import struct

OLD = bytes((i * 31 + 7) % 251 for i in range(4096))


def offset(value):
    magnitude = abs(value)
    encoded = bytearray(struct.pack("<Q", magnitude))
    if value < 0:
        encoded[7] |= 0x80
    return bytes(encoded)


def patch(triples, new):
    """The patch that rebuilds `new` from OLD with these triples."""
    control, diff, extra = b"", bytearray(), bytearray()
    old_pos, new_pos = 0, 0
    for x, y, z in triples:
        control += offset(x) + offset(y) + offset(z)
        for i in range(x):
            old_byte = OLD[old_pos + i] if 0 <= old_pos + i < len(OLD) else 0
            diff.append((new[new_pos + i] - old_byte) % 256)
        extra += new[new_pos + x:new_pos + x + y]
        new_pos += x + y
        old_pos += x + z
    assert new_pos == len(new)
    blocks = [bz2.compress(bytes(b), 9) for b in (control, diff, extra)]
    header = b"BSDIFF40" + offset(len(blocks[0])) + offset(len(blocks[1])) + offset(len(new))
    return header + b"".join(blocks)


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "bspatch")
    os.makedirs(folder, exist_ok=True)
    changed = bytearray(OLD)
    changed[100:110] = b"0123456789"
    seeds = {
        "same-file": ([(4096, 0, 0)], OLD),
        "one-change": ([(4096, 0, 0)], bytes(changed)),
        "all-extra": ([(0, 10, 0)], b"hello, new"),
        "empty-new": ([], b""),
        "seeks-both-ways": ([(100, 5, 50), (200, 0, -300), (10, 3, 0)],
                            bytes(OLD[:100]) + b"extra" + bytes(OLD[155:355]) +
                            bytes(OLD[55:65]) + b"end"),
        "reads-before-old": ([(0, 0, -10), (20, 0, 0)], bytes(20)),
        "reads-past-old": ([(0, 0, 4090), (20, 1, 0)], bytes(range(21))),
    }
    for name, (triples, new) in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(patch(triples, new))


if __name__ == "__main__":
    main()
