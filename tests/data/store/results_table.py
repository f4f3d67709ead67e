"""Reads a Kelvane results file with h5py and pandas, for the interop tests.

    results_table.py tables FILE NODE... print the tables as one JSON object by node
    results_table.py metadata FILE       print the metadata attribute of /data/SSA
    results_table.py spoil-metadata FILE replace that attribute with a text that is not JSON

load_table() is the loader shown in docs/results-file.md.
"""
import json
import math
import sys

import h5py
import numpy as np
import pandas as pd


def link_name(name):
    """The dataset name of a level or column name."""
    name = name.replace("%", "%25").replace("/", "%2F")
    return "%2E" if name == "." else name


def read_part(node, part, names):
    arrays = []
    for name in names:
        values = node[part][link_name(name)][()]
        if values.dtype.kind == "S":  # fixed-width UTF-8 texts
            values = np.array([v.decode("utf-8") for v in values], dtype=object)
            flags = node.get(part + "_missing/" + link_name(name))
            if flags is not None:
                values[flags[()].astype(bool)] = None
        arrays.append(values)
    return arrays


def load_table(path, node_path):
    """One table of a Kelvane results file as a pandas DataFrame."""
    with h5py.File(path, "r") as f:
        node = f[node_path]
        index_names = list(node.attrs["index_names"])
        column_names = list(node.attrs["column_names"])
        index = read_part(node, "index", index_names)
        columns = read_part(node, "columns", column_names)
    frame = pd.DataFrame(dict(zip(column_names, columns)))
    if len(index) == 1:
        frame.index = pd.Index(index[0], name=index_names[0])
    elif index:
        frame.index = pd.MultiIndex.from_arrays(index, names=index_names)
    return frame


def plain(v):
    """A cell as JSON: numpy scalars to Python numbers, NaN and missing texts to null."""
    if v is None:
        return None
    if isinstance(v, (float, np.floating)):
        return None if math.isnan(v) else float(v)
    if isinstance(v, (np.integer,)):
        return int(v)
    return v


def describe(path, node_path):
    frame = load_table(path, node_path)
    with h5py.File(path, "r") as f:
        index_dtypes = [str(f[node_path]["index"][link_name(n)].dtype) for n in frame.index.names]
    # Column by column, so that every value keeps its own column's type.
    levels = [frame.index.get_level_values(i).tolist() for i in range(frame.index.nlevels)]
    columns = [frame[c].tolist() for c in frame.columns]
    rows = [[plain(v) for v in row] for row in zip(*levels, *columns)]
    return {
        "index_names": list(frame.index.names),
        "index_dtypes": index_dtypes,
        "columns": list(frame.columns),
        "dtypes": [str(t) for t in frame.dtypes],
        "rows": rows,
    }


def main(argv):
    mode, path = argv[1], argv[2]
    if mode == "tables":
        print(json.dumps({node: describe(path, node) for node in argv[3:]}))
    elif mode == "metadata":
        with h5py.File(path, "r") as f:
            print(f["data/SSA"].attrs["metadata"])
    elif mode == "spoil-metadata":
        with h5py.File(path, "r+") as f:
            f["data/SSA"].attrs["metadata"] = "{not json"
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
