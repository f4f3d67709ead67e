#!/usr/bin/python3
"""Makes a large SES output file for the reader benchmark.

It keeps the input verification of a real sample output file and repeats
the sample's time-stamped prints (and its summaries) until the file reaches
the asked size, moving every repetition on in time so that the prints follow
each other as in one long run. The sample's normal end (its last page
header and "END OF SIMULATION", and anything after them) is written once,
after the last repetition, so that the file reads as a run that SES
finished. The sample is read at run time; no SES file is kept in the
repository.

    make_big_output.py --size-mb 100 --out big-100.PRN
    make_big_output.py --sample ../shared/data/ses-output/ses41/SES-000-impl-impl-0.PRN \\
                       --size-mb 400 --out big-400.PRN
"""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SAMPLE = os.path.join(HERE, "..", "..", "shared", "data", "ses-output", "ses41", "SES-043-fire-3.PRN")

# "TIME" and the time in a fixed field of ten characters.
TIME_LINE = re.compile(r"^TIME(\s*\d+\.\d{2})( SECONDS.*TRAIN.*)$", re.DOTALL)
# The line that SES prints after the last print of a run that reached its end.
END_LINE = re.compile(r"^\s*END OF SIMULATION\s*$")
# The first line of the page footer and header that SES prints before it.
FILE_LINE = re.compile(r"^\s*FILE:")
# The two times of a summary heading, each in its field.
SUMMARY_LINE = re.compile(r"^(\s{31}SUMMARY OF SIMULATION FROM)(\s*\d+\.\d+)( TO)(\s*\d+\.\d+)( SECONDS.*)$", re.DOTALL)


def shifted(field, offset):
    """The number in a right-aligned field, moved on by offset, in the same
    width (wider only when the number no longer fits)."""
    value = float(field) + offset
    return "{:>{w}.2f}".format(value, w=len(field))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sample", default=DEFAULT_SAMPLE, help="a real SES output file with prints")
    parser.add_argument("--size-mb", type=float, required=True, help="size of the file to make, in MB (10^6 bytes)")
    parser.add_argument("--out", required=True, help="the file to write")
    args = parser.parse_args()

    with open(args.sample, "rb") as f:
        lines = f.read().replace(b"\r\n", b"\n").decode("latin-1").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    times = [i for i, line in enumerate(lines) if TIME_LINE.match(line)]
    if len(times) < 2:
        sys.exit("the sample {} has fewer than two time prints".format(args.sample))
    ends = [i for i, line in enumerate(lines) if END_LINE.match(line)]
    if not ends or ends[-1] < times[-1]:
        sys.exit("the sample {} has no \"END OF SIMULATION\" after its last print".format(args.sample))
    # The normal end starts at the page footer just before "END OF SIMULATION".
    end_start = ends[-1]
    for i in range(ends[-1] - 1, max(times[-1], ends[-1] - 8), -1):
        if FILE_LINE.match(lines[i]):
            end_start = i
            break
    head = lines[: times[0]]
    body = lines[times[0]:end_start]
    ending = lines[end_start:]
    print_times = [float(TIME_LINE.match(lines[i]).group(1)) for i in times]
    step = print_times[-1] - print_times[-2]
    period = print_times[-1] - print_times[0] + step

    target = int(args.size_mb * 1_000_000)
    written = 0
    repeat = 0
    with open(args.out, "w", encoding="latin-1", newline="\n") as out:
        text = "\n".join(head) + "\n"
        out.write(text)
        written += len(text)
        while written < target:
            offset = repeat * period
            chunk = []
            for line in body:
                m = TIME_LINE.match(line)
                if m:
                    line = "TIME" + shifted(m.group(1), offset) + m.group(2)
                else:
                    m = SUMMARY_LINE.match(line)
                    if m:
                        line = (m.group(1) + shifted(m.group(2), offset) + m.group(3) + shifted(m.group(4), offset) +
                                m.group(5))
                chunk.append(line)
            text = "\n".join(chunk) + "\n"
            out.write(text)
            written += len(text)
            repeat += 1
        text = "\n".join(ending) + "\n"
        out.write(text)
        written += len(text)
    print("{}: {:.1f} MB, {} repetitions of the prints of {}".format(args.out, written / 1e6, repeat,
                                                                    os.path.basename(args.sample)))


if __name__ == "__main__":
    main()
