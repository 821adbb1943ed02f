"""gdb script: counts the instructions of one call of a function by single steps, the vDSO's
included (valgrind maps no vDSO, so callgrind cannot count a clock read through it).

Run as: FUNCTION=name gdb -q -batch -x bench/standardFormsSteps.py --args standardFormsCount CASE 20
Prints "name: fewest, median of 12 calls after the first". A step takes long enough for the
kernel's clock to move under a read, which the read then retries, so the fewest steps are the
count of a call.
"""
import os
import statistics

import gdb


def steps():
    gdb.execute("continue", to_string=True)
    back = int(gdb.parse_and_eval("*(unsigned long*)$sp"))  # the return address, x86-64
    count = 0
    while int(gdb.parse_and_eval("$pc")) != back:
        gdb.execute("stepi", to_string=True)
        count += 1
    return count


gdb.execute("set pagination off")
gdb.execute("start", to_string=True)
function = os.environ["FUNCTION"]
stop = gdb.Breakpoint(function, internal=True)
stop.ignore_count = 1  # the first call: an EVERY_MS line's first pass writes, long to step
counts = [steps() for _ in range(12)]
gdb.write(f"{function}: {min(counts)}, median {statistics.median(counts)}\n")
gdb.execute("kill", to_string=True)
