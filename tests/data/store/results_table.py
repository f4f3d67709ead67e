"""Reads a Kelvane results file with h5py and pandas, for the interop tests.

    results_table.py tables FILE NODE... print the tables as one JSON object by node
    results_table.py metadata FILE       print the metadata attribute of /data/SSA
    results_table.py spoil-metadata FILE replace that attribute with a text that is not JSON
    results_table.py write-foreign FILE  write a results file the way another program might:
                                         gzip instead of Blosc, contiguous storage, float32,
                                         variable-length texts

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


def write_foreign(path):
    text = h5py.string_dtype("utf-8")
    with h5py.File(path, "w") as f:
        node = f.create_group("data/SSA")
        node.attrs["name"] = "SSA"
        node.attrs["index_names"] = np.array(["Time", "Segment"], dtype=object)
        node.attrs["column_names"] = np.array(["Airflow", "Title", "Code"], dtype=object)
        node.attrs["metadata"] = json.dumps({"ses_version": "IP", "damper_position": json.dumps({"7": "OPEN"})})
        node.create_dataset("index/Time", data=np.array([0.5, 0.5, 1.0], dtype="<f8"), compression="gzip")
        node.create_dataset("index/Segment", data=np.array([1, 2, -3], dtype="<i2"))  # contiguous
        node.create_dataset("columns/Airflow", data=np.array([1.25, -2.5, np.nan], dtype="<f4"), chunks=(2,),
                            compression="gzip")
        node.create_dataset("columns/Title", data=np.array(["North portal", "", ""], dtype=object), dtype=text)
        node.create_dataset("columns_missing/Title", data=np.array([0, 0, 1], dtype="u1"))
        node.create_dataset("columns/Code", data=np.array([b"A1", b"B", b""], dtype="S2"), compression="gzip")
        f.create_group("metadata")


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
    elif mode == "write-foreign":
        write_foreign(path)
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
