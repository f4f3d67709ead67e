"""Reads workbooks with openpyxl, an independent reader, and prints them as
JSON for the workbook tests.

Usage: xlsx_dump.py [--style-rows N] WORKBOOK...

For each workbook: its sheets in order, each with the frozen pane, the filter
range, the size, the formats of the index columns and of the header row, and
the custom column widths, every cell that holds a value or a format (value,
stored type, bold, underline, fill colour, alignment, borders); the document properties; and the package: its
members and how many of them carry ZIP64 sizes. Before anything is read, every
member is decompressed and its CRC checked (zipfile.testzip); a damaged
package fails. With --style-rows N the formats are read only in the first N
rows (reading them is slow), the values everywhere.

Texts are given as a spreadsheet program shows them: openpyxl returns the
stored text, in which characters XML cannot carry are written _xHHHH_ (and a
literal "_x" sequence has its underscore written _x005F_); those escapes are
decoded here as the most lenient program does, which also takes one to three
hex digits, so a text that any of them would misread fails.
"""
import json
import re
import sys
import zipfile

import openpyxl

ESCAPE = re.compile("_x([0-9A-Fa-f]{1,4})_")


def shown_text(value):
    if isinstance(value, str) and "_x" in value:
        return ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), value)
    return value


def colour(fill):
    if fill is None or fill.fill_type != "solid" or fill.fgColor is None or fill.fgColor.type != "rgb":
        return None
    return fill.fgColor.rgb[-6:]


def cell_info(c):
    return {
        "v": shown_text(c.value),
        "t": c.data_type,
        "bold": bool(c.font.b),
        "underline": c.font.u,
        "fill": colour(c.fill),
        "h": c.alignment.horizontal,
        "vt": c.alignment.vertical,
        "border": [c.border.left.style, c.border.right.style, c.border.top.style, c.border.bottom.style],
    }


def sheet_info(ws, style_rows):
    cells = {}
    for row in ws.iter_rows():
        for c in row:
            if style_rows is not None and c.row > style_rows:
                if c.value is not None:
                    cells[c.coordinate] = {"v": shown_text(c.value), "t": c.data_type}
            elif c.value is not None or c.has_style:
                cells[c.coordinate] = cell_info(c)
    col_bold = {k: bool(d.font.b) for k, d in ws.column_dimensions.items()}
    col_width = {k: d.width for k, d in ws.column_dimensions.items() if d.customWidth}
    row_fill = {str(k): colour(d.fill) for k, d in ws.row_dimensions.items() if d.s}
    return {
        "name": ws.title,
        "freeze": ws.freeze_panes,
        "filter": ws.auto_filter.ref,
        "max_row": ws.max_row,
        "max_col": ws.max_column,
        "col_bold": col_bold,
        "col_width": col_width,
        "row_fill": row_fill,
        "cells": cells,
    }


def package_info(path):
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            raise SystemExit(f"{path}: member {bad} is damaged")
        members = z.infolist()
        return {
            "members": [m.filename for m in members],
            # Version 4.5 is needed to extract a member with ZIP64 sizes.
            "zip64_members": sum(1 for m in members if m.extract_version >= 45),
        }


def workbook_info(path, style_rows):
    package = package_info(path)
    wb = openpyxl.load_workbook(path)
    p = wb.properties
    return {
        "sheets": [sheet_info(ws, style_rows) for ws in wb.worksheets],
        "properties": {"title": p.title, "subject": p.subject, "author": p.creator, "comments": p.description},
        "package": package,
    }


def main():
    args = sys.argv[1:]
    style_rows = None
    if args[:1] == ["--style-rows"]:
        style_rows = int(args[1])
        args = args[2:]
    out = {path: workbook_info(path, style_rows) for path in args}
    json.dump(out, sys.stdout, default=str)


if __name__ == "__main__":
    main()
