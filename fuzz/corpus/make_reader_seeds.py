#!/usr/bin/env python3
"""Writes the seed inputs of the bit and byte reader fuzz targets (fuzz_bit_stream_reader,
fuzz_byte_buffer_reader) into fuzz/corpus/. Both targets read their input through libFuzzer's
FuzzedDataProvider: the bytes under test come from the front, every choice (lengths, operations,
widths) from the back, last byte first. Run again after changing the targets' input layout."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


class Input:
    def __init__(self, payload):
        self.payload = bytes(payload)
        self.tail = [len(self.payload)]  # the first choice: how many bytes to read (one byte)

    def byte(self, value):
        self.tail.append(value & 0xFF)
        return self

    def int32(self, value):
        # ConsumeIntegral<int>: four bytes, the first taken the most significant, offset by INT_MIN.
        raw = (value + 2**31) & 0xFFFFFFFF
        self.tail.extend(raw.to_bytes(4, "big"))
        return self

    def uint32(self, value):
        self.tail.extend((value & 0xFFFFFFFF).to_bytes(4, "big"))
        return self

    def size64(self, value):
        self.tail.extend((value & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "big"))
        return self

    def data(self):
        return self.payload + bytes(reversed(self.tail))


def bit_op(seed, op, n):
    """One operation of the bit reader with its width: near widths in one byte, others in four."""
    seed.byte(op)
    if -2 <= n <= 40:
        seed.byte(1).byte(n + 2)
    else:
        seed.byte(0).int32(n)
    return seed


def write(target, name, seed):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(seed.data())


# A sequence parameter set of an H.264 stream (fields of 1 to 8 bits, then Exp-Golomb codes).
SPS = bytes.fromhex("6742c01ed9005a0d3c2fe000c8000003000800000301e078b1724000")
NEXT, SNEXT, GET, SGET, LNEXT, LSNEXT, LGET, LSGET = range(8)
FLOATS, GETFLOAT, LGETFLOAT, DOUBLES, GETDOUBLE, LGETDOUBLE, SKIP, ALIGN, NEXTV, NEXTCODE, GETPOS, PUT = range(8, 20)

seed = Input(SPS)
for width in (8, 8, 8, 8, 1, 1, 1, 5, 3, 16, 32, 7):
    bit_op(seed, GET, width)
write("bit_stream_reader", "sps-fields", seed)

seed = Input(range(64))
for op, n in ((NEXT, 32), (SNEXT, 17), (SGET, 12), (LNEXT, 24), (LSNEXT, 9), (LGET, 16), (LSGET, 31),
              (ALIGN, 8), (FLOATS, 0), (GETFLOAT, 0), (LGETFLOAT, 0), (DOUBLES, 0), (GETDOUBLE, 0),
              (LGETDOUBLE, 0), (GETPOS, 0)):
    bit_op(seed, op, n)
write("bit_stream_reader", "every-kind", seed)

# Widths at and past the edges: 0, 32, 33, negative and huge, and a skip beyond the end.
seed = Input(b"\xff\x00\x80\x01\x7f\xfe")
for op, n in ((GET, 0), (GET, 33), (GET, -1), (NEXT, 40), (SKIP, 47), (GET, 1), (GET, 1), (SKIP, 2**31 - 1),
              (SKIP, -2**31), (ALIGN, 0), (ALIGN, -2), (GET, 32), (PUT, 3)):
    bit_op(seed, op, n)
write("bit_stream_reader", "edge-widths", seed)

seed = Input(b"")
for op in (NEXT, GET, LGET, GETFLOAT, GETDOUBLE, SKIP, ALIGN, GETPOS):
    bit_op(seed, op, 1)
write("bit_stream_reader", "empty", seed)

# next() and nextcode() take further choices after the width.
seed = Input(bytes.fromhex("000001b3160120ffffe018000001b5148a0001"))
bit_op(seed, NEXTV, 24).byte(1).byte(0).byte(1).byte(0 + 2)
bit_op(seed, NEXTCODE, 24).uint32(0x000001B3).byte(1).byte(32 + 2)
bit_op(seed, GET, 32)
write("bit_stream_reader", "start-codes", seed)

READ_BYTE, READ_USHORT, READ_STRING = range(3)


def string_op(seed, n):
    seed.byte(READ_STRING)
    if 0 <= n <= 80:
        seed.byte(1).byte(n)
    else:
        seed.byte(0).size64(n)
    return seed


# A status message of a device: a length-prefixed text, a 16-bit code, flag bytes.
seed = Input(b"\x05hello\x01\xf4\x00\x01\x02")
seed.byte(READ_BYTE)
string_op(seed, 5)
seed.byte(READ_USHORT).byte(READ_BYTE).byte(READ_BYTE).byte(READ_BYTE)
write("byte_buffer_reader", "length-prefixed", seed)

# Reads that do not fit: a 16-bit value from one byte, strings past the end and of huge sizes.
seed = Input(b"\xab")
seed.byte(READ_USHORT)
string_op(seed, 2)
string_op(seed, 2**64 - 1)
string_op(seed, 2**63)
string_op(seed, 0)
seed.byte(READ_BYTE).byte(READ_BYTE)
write("byte_buffer_reader", "too-short", seed)

seed = Input(bytes(range(64)))
for _ in range(20):
    seed.byte(READ_USHORT)
string_op(seed, 24)
string_op(seed, 1)
write("byte_buffer_reader", "whole-buffer", seed)

seed = Input(b"")
seed.byte(READ_BYTE).byte(READ_USHORT)
string_op(seed, 0)
string_op(seed, 1)
write("byte_buffer_reader", "empty", seed)
