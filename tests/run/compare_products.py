"""Compares the products of two runs of the same job, file by file: the
workbooks cell by cell (with openpyxl, through tests/reports/xlsx_dump.py),
the results files dataset by dataset with their attributes (with h5py), and
the text files (SES input files) line by line.

Usage: compare_products.py [--crlf GLOB] FOLDER_A FOLDER_B

The two folders must hold the same product files. The runs took place in
different folders (on Windows the files are under a drive letter with
backslashes), so a text that holds its run's own folder is compared with
that folder written as <run>. --crlf GLOB: the text files matching GLOB in
FOLDER_B must end every line with CR LF (Windows line ends); their lines
are compared without them.

Prints each difference and exits 1 when there is one; exits 0 with a line
per file compared when the products are equal.
"""
import fnmatch
import json
import os
import pathlib
import sys

import h5py
import numpy

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "reports"))
import xlsx_dump  # noqa: E402

WORKBOOKS = (".xlsx",)
RESULTS = (".h5",)
TEXTS = (".inp", ".txt", ".csv")


def run_folder_forms(folder):
    """The ways a run's own folder can appear in its texts."""
    posix = str(folder.resolve())
    forms = [posix, "Z:" + posix.replace("/", "\\"), "z:" + posix.replace("/", "\\"), "Z:" + posix]
    return sorted(set(forms), key=len, reverse=True)


def neutral(value, forms):
    if isinstance(value, str):
        for f in forms:
            if f in value:
                value = value.replace(f, "<run>")
        if "<run>" in value:
            value = value.replace("\\", "/")
        return value
    if isinstance(value, list):
        return [neutral(v, forms) for v in value]
    if isinstance(value, dict):
        return {neutral(k, forms): neutral(v, forms) for k, v in value.items()}
    return value


def first_difference(a, b, where=""):
    if type(a) is not type(b):
        return f"{where}: {a!r} against {b!r}"
    if isinstance(a, dict):
        for k in sorted(set(a) | set(b), key=str):
            if k not in a or k not in b:
                return f"{where}/{k}: only in {'the first' if k in a else 'the second'}"
            d = first_difference(a[k], b[k], f"{where}/{k}")
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{where}: {len(a)} items against {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, f"{where}[{i}]")
            if d:
                return d
        return None
    return None if a == b else f"{where}: {a!r} against {b!r}"


def workbook(path, forms):
    info = json.loads(json.dumps(xlsx_dump.workbook_info(str(path), None), default=str))
    return neutral(info, forms)


def attribute_value(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, numpy.ndarray):
        return [attribute_value(x) for x in v.tolist()]
    if isinstance(v, numpy.generic):
        return v.item()
    return v


def results(path, forms):
    out = {}

    def visit(name, obj):
        entry = {"attrs": {k: attribute_value(obj.attrs[k]) for k in sorted(obj.attrs)}}
        if isinstance(obj, h5py.Dataset):
            data = obj[()]
            entry["dtype"] = str(obj.dtype)
            entry["shape"] = list(obj.shape)
            if data.dtype.kind == "f":
                # Bit for bit: the same double, NaN where NaN.
                entry["bits"] = data.view(numpy.uint64 if data.dtype.itemsize == 8 else numpy.uint32).tolist()
            else:
                entry["data"] = attribute_value(data)
        out[name] = entry

    with h5py.File(path, "r") as f:
        out["/"] = {"attrs": {k: attribute_value(f.attrs[k]) for k in sorted(f.attrs)}}
        f.visititems(visit)
    return neutral(out, forms)


def text_lines(path, forms, crlf):
    raw = path.read_bytes()
    problems = []
    if crlf:
        lines = raw.split(b"\n")
        bare = [i + 1 for i, line in enumerate(lines[:-1]) if not line.endswith(b"\r")]
        if bare:
            problems.append(f"{path.name}: {len(bare)} line(s) without CR LF, the first at line {bare[0]}")
        raw = raw.replace(b"\r\n", b"\n")
    return neutral(raw.decode("utf-8", "replace").split("\n"), forms), problems


def main():
    args = sys.argv[1:]
    crlf_glob = None
    if args[:1] == ["--crlf"]:
        crlf_glob, args = args[1], args[2:]
    if len(args) != 2:
        raise SystemExit(__doc__)
    a_dir, b_dir = pathlib.Path(args[0]), pathlib.Path(args[1])
    a_forms, b_forms = run_folder_forms(a_dir), run_folder_forms(b_dir)

    def files(d):
        return sorted(str(p.relative_to(d)) for p in d.rglob("*") if p.is_file())

    a_files, b_files = files(a_dir), files(b_dir)
    problems = []
    if a_files != b_files:
        problems.append(f"the file lists differ: only in {a_dir}: {sorted(set(a_files) - set(b_files))}; "
                        f"only in {b_dir}: {sorted(set(b_files) - set(a_files))}")
    compared = 0
    for name in sorted(set(a_files) & set(b_files)):
        a, b = a_dir / name, b_dir / name
        suffix = os.path.splitext(name)[1].lower()
        if suffix in WORKBOOKS:
            d = first_difference(workbook(a, a_forms), workbook(b, b_forms))
        elif suffix in RESULTS:
            d = first_difference(results(a, a_forms), results(b, b_forms))
        elif suffix in TEXTS:
            la, _ = text_lines(a, a_forms, False)
            lb, crlf_problems = text_lines(b, b_forms, bool(crlf_glob and fnmatch.fnmatch(name, crlf_glob)))
            problems += crlf_problems
            d = first_difference(la, lb)
        else:
            continue
        compared += 1
        if d:
            problems.append(f"{name}: {d}")
        else:
            print(f"equal: {name}")
    if compared == 0:
        problems.append(f"no product files to compare in {a_dir} and {b_dir}")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
