#!/usr/bin/python3
"""Checks a VSDX package written from a template with python's zipfile.

Usage: vsdx_check.py TEMPLATE WRITTEN [--xml-pages]

Prints one line per problem and exits with 1 when there is any: a member
whose CRC fails, a member not compressed with Deflate, an archive comment
other than Kelvane's marker, a member of the template that is not a page part
but is missing, moved, or changed in bytes, date or attributes. With
--xml-pages, every page part of the template must also be in the written
package, as the same XML tree (namespaces resolved, texts and blanks kept).
"""
import re
import sys
import zipfile
import xml.etree.ElementTree as ET

PAGE = re.compile(r"visio/pages/[^/]+[.xml]$")


def same_tree(a, b, where, problems):
    here = where + "/" + a.tag
    if a.tag != b.tag:
        problems.append(f"{here}: became {b.tag}")
        return
    if a.attrib != b.attrib:
        problems.append(f"{here}: attributes {a.attrib} became {b.attrib}")
    if (a.text or "") != (b.text or ""):
        problems.append(f"{here}: text {a.text!r} became {b.text!r}")
    if (a.tail or "") != (b.tail or ""):
        problems.append(f"{here}: text after it {a.tail!r} became {b.tail!r}")
    if len(a) != len(b):
        problems.append(f"{here}: {len(a)} children became {len(b)}")
        return
    for x, y in zip(a, b):
        same_tree(x, y, here, problems)


def main():
    template, written = sys.argv[1], sys.argv[2]
    xml_pages = "--xml-pages" in sys.argv[3:]
    problems = []
    with zipfile.ZipFile(template) as t, zipfile.ZipFile(written) as w:
        bad = w.testzip()
        if bad is not None:
            problems.append(f"{bad}: CRC or header check fails")
        if w.comment != b"Kelvane 5K":
            problems.append(f"archive comment {w.comment!r}")
        for info in w.infolist():
            if info.compress_type != zipfile.ZIP_DEFLATED:
                problems.append(f"{info.filename}: compression method {info.compress_type}")
        kept = [i for i in t.infolist() if not PAGE.match(i.filename)]
        got = w.infolist()
        if [i.filename for i in got[: len(kept)]] != [i.filename for i in kept]:
            problems.append("the template's other members are not first, in their order")
        for i in got[len(kept):]:
            if not PAGE.match(i.filename):
                problems.append(f"{i.filename}: not a page part, yet after the template's members")
        written_by_name = {i.filename: i for i in got}
        for i in kept:
            o = written_by_name.get(i.filename)
            if o is None:
                problems.append(f"{i.filename}: missing")
                continue
            if t.read(i) != w.read(o):
                problems.append(f"{i.filename}: bytes differ")
            if i.date_time != o.date_time:
                problems.append(f"{i.filename}: date {i.date_time} became {o.date_time}")
            if (i.create_system, i.external_attr) != (o.create_system, o.external_attr):
                problems.append(f"{i.filename}: attributes {(i.create_system, i.external_attr)} "
                                f"became {(o.create_system, o.external_attr)}")
        if xml_pages:
            for i in t.infolist():
                if not PAGE.match(i.filename):
                    continue
                o = written_by_name.get(i.filename)
                if o is None:
                    problems.append(f"{i.filename}: missing")
                    continue
                same_tree(ET.fromstring(t.read(i)), ET.fromstring(w.read(o)), i.filename, problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
