#!/usr/bin/env python3
"""Counts the guest instructions a program executed under qemu-user, from its log of
`-d in_asm,exec,nochain`: in_asm gives each translated block's instructions, exec (with chaining
off) one line per block run. Usage: qemu_instructions.py LOG; prints the total."""
import re
import sys

TRACE = re.compile(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")
INSN = re.compile(r"^0x([0-9a-f]+):\s")


def count(path):
    sizes = {}
    total = 0
    block = None
    with open(path, "r", errors="replace") as log:
        for line in log:
            if block is not None:
                match = INSN.match(line)
                if match:
                    if block[0] is None:
                        block[0] = int(match.group(1), 16)
                    block[1] += 1
                    continue
                if block[0] is not None:
                    sizes[block[0]] = block[1]
                block = None
            if line.startswith("IN:"):
                block = [None, 0]
                continue
            match = TRACE.match(line)
            if match:
                total += sizes.get(int(match.group(1), 16), 0)
    if block is not None and block[0] is not None:
        sizes[block[0]] = block[1]
    return total


if __name__ == "__main__":
    print(count(sys.argv[1]))
