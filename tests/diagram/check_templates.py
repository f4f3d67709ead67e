#!/usr/bin/python3
"""Checks the diagram templates that Kelvane's tests and example use.

    check_templates.py test --shared DIR [--source NAME ...]
        builds test templates with make_test_template.py on top of the real
        drawings in DIR/vsdx (default: test3_house.vsdx, test2.vsdx and
        test4_connectors.vsdx, whose pages have connections after the shapes) and
        checks them; exits 77 (skipped) when DIR is absent.
    check_templates.py example
        writes the example template again with
        examples/make_harbour_template.py and checks it, and that the
        committed examples/harbour-line-template.vsdx holds the same members.

A template passes when it is a valid ZIP archive whose XML members all
parse, whose pages are all listed and reachable through the page
relationships, whose shape IDs are unique on each page, and whose shapes
with a user row hold the sub-shapes named for their kind. For the test
templates it also checks that nothing of the real drawing was lost and that
the special cases are there.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SKIP = 77

V = "{http://schemas.microsoft.com/office/visio/2012/main}"
R_ID = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id"
PKG = "{http://schemas.openxmlformats.org/package/2006/relationships}"
CT = "{http://schemas.openxmlformats.org/package/2006/content-types}"

# User row -> kind, and the sub-shapes a complete shape of the kind holds.
KINDS = {
    "Damper_Segment": ("damper", ["ZP01_Damper_Position", "Damper_Closed_Lines"]),
    "Fan_Segment": ("fan", ["Fan_Blades", "Fan_center_line"]),
    "Jet_Fan_Segment": ("jet_fan", ["jet_fan_outter_shell", "Arrow_positive", "Arrow_negative"]),
    "Airflow_ZP02": ("airflow", ["Arrow_ZP02", "airflow_text_ZP02"]),
    "Velocity_ZP02": ("velocity", ["Arrow_ZP02", "velocity_text_ZP02"]),
    "Temperature_seg_ZP02": ("temperature", ["Arrow_ZP02", "airflow_text_ZP02", "air_temp_text_ZP02",
                                             "wall_temp_text_ZP02", "actual_airflow_text_ZP02"]),
    "Tunnel_Segment_ZP01": ("tunnel_segment", ["Arrow_ZP02", "airflow_text_ZP02"]),
    "Pressure_Segment": ("pressure", []),
}
HEADERS = ["ZP01_SimNam", "ZP01_FileTime", "ZP01_SimTime"]
FILLED_TEXTS = set(HEADERS) | {"airflow_text_ZP02", "velocity_text_ZP02", "air_temp_text_ZP02", "wall_temp_text_ZP02",
                               "actual_airflow_text_ZP02", "ZP01_Damper_Position"}


class Failed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failed(message)


# --- reading a package ----------------------------------------------------------------


def read_package(path):
    """{member name: bytes}; every XML member must parse."""
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        expect(bad is None, "%s: member %s is damaged" % (path, bad))
        members = {i.filename: z.read(i) for i in z.infolist()}
    for name, data in members.items():
        if name.endswith(".xml") or name.endswith(".rels"):
            try:
                ET.fromstring(data)
            except ET.ParseError as e:
                raise Failed("%s: %s does not parse: %s" % (path, name, e))
    return members


def pages_of(path, members):
    """Page part names in the order of pages.xml, each checked to exist and to
    have a content type."""
    rels = ET.fromstring(members["visio/pages/_rels/pages.xml.rels"])
    targets = {r.get("Id"): r.get("Target") for r in rels.iter(PKG + "Relationship")}
    types = ET.fromstring(members["[Content_Types].xml"])
    overrides = {o.get("PartName"): o.get("ContentType") for o in types.iter(CT + "Override")}
    parts = []
    for page in ET.fromstring(members["visio/pages/pages.xml"]).iter(V + "Page"):
        rid = page.find(V + "Rel").get(R_ID)
        expect(rid in targets, "%s: page %s has no relationship %s" % (path, page.get("Name"), rid))
        part = "visio/pages/" + targets[rid]
        expect(part in members, "%s: page part %s is missing" % (path, part))
        expect(overrides.get("/" + part) == "application/vnd.ms-visio.page+xml",
               "%s: %s has no page content type" % (path, part))
        parts.append(part)
    expect(parts, "%s: no pages" % path)
    return parts


def shapes_with_depth(root):
    """(shape, depth) for every Shape; top-level shapes have depth 1."""
    out = []

    def walk(element, depth):
        for child in element:
            if child.tag == V + "Shape":
                out.append((child, depth + 1))
                walk(child, depth + 1)
            else:
                walk(child, depth)

    walk(root, 0)
    return out


def owned_rows(shape):
    """Names of the user rows that the shape itself owns (Shape > Section > Row)."""
    return [row.get("N") for section in shape.findall(V + "Section") for row in section.findall(V + "Row")
            if row.get("N") in KINDS]


def nested_names(shape):
    return [s.get("Name") for s in shape.iter(V + "Shape") if s is not shape]


def check_page(path, part, data):
    """Unique IDs and, for each shape with a user row, its kind's sub-shapes
    (a copied one may carry Visio's '.number' suffix instead). Returns
    {kind: [(shape, depth), ...]} and the names of all shapes."""
    root = ET.fromstring(data)
    expect(len(root.findall(V + "Shapes")) <= 1, "%s: %s has more than one top-level Shapes element" % (path, part))
    found = {}
    shapes = shapes_with_depth(root)
    ids = [s.get("ID") for s, _ in shapes]
    expect(len(ids) == len(set(ids)), "%s: %s has repeated shape IDs" % (path, part))
    for shape, depth in shapes:
        for row in owned_rows(shape):
            kind, subs = KINDS[row]
            names = nested_names(shape)
            for sub in subs:
                expect(sub in names or any(n and n.startswith(sub + ".") for n in names),
                       "%s: %s shape %s (%s) has no sub-shape %s" % (path, part, shape.get("ID"), kind, sub))
            found.setdefault(kind, []).append((shape, depth))
    return found, [s.get("Name") for s, _ in shapes]


# --- the test templates ---------------------------------------------------------------


def segment_of(shape, row_name, cell_name=None):
    for row in shape.iter(V + "Row"):
        if row.get("N") == row_name:
            cells = row.findall(V + "Cell")
            cell = cells[0] if cell_name is None else next(c for c in cells if c.get("N") == cell_name)
            return int(cell.get("V"))
    raise Failed("no row " + row_name)


def check_test_template(source, out, manifest_path, segs, large):
    original = read_package(source)
    made = read_package(out)
    manifest = json.load(open(manifest_path, encoding="utf-8"))
    src_pages = pages_of(source, original)
    pages = pages_of(out, made)
    first = src_pages[0]

    # Nothing of the drawing lost: members unchanged except the page list,
    # its relationships, the content types and page 1, whose shapes are all
    # still there, unchanged.
    edited = {first, "visio/pages/pages.xml", "visio/pages/_rels/pages.xml.rels", "[Content_Types].xml"}
    for name, data in original.items():
        expect(name in made, "%s: member %s of the drawing is missing" % (out, name))
        if name not in edited:
            expect(made[name] == data, "%s: member %s changed" % (out, name))
    before = {s.get("ID"): ET.tostring(s) for s, _ in shapes_with_depth(ET.fromstring(original[first]))}
    after = {s.get("ID"): ET.tostring(s) for s, _ in shapes_with_depth(ET.fromstring(made[first]))}
    for sid, xml in before.items():
        expect(after.get(sid) == xml, "%s: shape %s of the drawing changed" % (out, sid))
    expect(pages[:len(src_pages)] == src_pages, "%s: the drawing's pages moved" % out)

    found, names = check_page(out, first, made[first])
    for part in pages[1:]:
        check_page(out, part, made[part])

    # The manifest matches the page XML: each entry is a shape of that name,
    # and its user row holds the segment the entry gives.
    by_part = {}
    for entry in manifest:
        root = by_part.setdefault(entry["page"], ET.fromstring(made[entry["page"]]))
        shape = next((s for s in root.iter(V + "Shape") if s.get("ID") == str(entry["id"])), None)
        expect(shape is not None and shape.get("Name") == entry["name"],
               "%s: manifest entry %s is not on %s" % (out, entry["name"], entry["page"]))
        if entry["kind"] == "tunnel_segment":
            expect(segment_of(shape, "Tunnel_Segment_ZP01", "Value") == entry["segment"],
                   "%s: %s does not hold segment %s" % (out, entry["name"], entry["segment"]))
        elif entry["kind"] == "temperature":
            expect((segment_of(shape, "Temperature_seg_ZP02"), segment_of(shape, "temperature_sub_ZP02")) ==
                   (entry["segment"], entry["sub"]), "%s: %s holds other numbers" % (out, entry["name"]))

    for header in HEADERS:
        expect(header in names, "%s: no header shape %s on page 1" % (out, header))
    if large:
        count = sum(len(v) for v in found.values())
        expect(count == large, "%s: %d shapes with user rows, asked %d" % (out, count, large))
        expect(len(pages) == len(src_pages), "%s: a page was added in large mode" % out)
        return

    expect(set(found) == {k for k, _ in KINDS.values()}, "%s: kinds on page 1: %s" % (out, sorted(found)))
    deepest = max(d for shapes in found.values() for _, d in shapes)
    expect(deepest >= 3, "%s: no shape with a user row three levels deep" % out)
    expect(any(d == 2 for shapes in found.values() for _, d in shapes), "%s: none two levels deep" % out)

    # The segments asked for are the segments written.
    def segments(kind, row):
        return sorted(segment_of(s, row, "Value" if kind == "tunnel_segment" else None) for s, _ in found[kind])

    expect(segments("fan", "Fan_Segment") == sorted(segs["fans"]), "%s: fan segments differ" % out)
    expect(segments("tunnel_segment", "Tunnel_Segment_ZP01") == sorted(segs["tunnel_segments"]),
           "%s: tunnel segments differ" % out)

    root = ET.fromstring(made[first])
    suffixed = [n for n in names if n and re.fullmatch(r"Arrow_ZP02\.\d+", n)]
    expect(suffixed, "%s: no copied arrow named Arrow_ZP02.<number>" % out)
    bare = [s for s in root.iter(V + "Shape") if s.get("Name") == "velocity_text_ZP02" and s.find(".//" + V + "Text")
            is None]
    expect(bare, "%s: no velocity text shape without a Text element" % out)
    marked = [t for t in root.iter(V + "Text") if len(t) and t[0].tag in (V + "cp", V + "pp") and
              (t[-1].tail or "").strip()]
    expect(marked, "%s: no Text with markers followed by old text" % out)
    prompt_first = [s for s, _ in found["tunnel_segment"] if any(
        r.get("N") == "Tunnel_Segment_ZP01" and r.find(V + "Cell").get("N") != "Value" for r in s.iter(V + "Row"))]
    expect(prompt_first, "%s: no tunnel segment whose first cell is not Value" % out)

    expect(len(pages) == len(src_pages) + 1, "%s: no page added" % out)
    new_found, new_names = check_page(out, pages[-1], made[pages[-1]])
    expect("tunnel_segment" in new_found and all(h in new_names for h in HEADERS),
           "%s: the added page lacks its shapes" % out)


def run(cmd):
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        raise Failed("%s failed:\n%s%s" % (" ".join(cmd), result.stdout, result.stderr))


def test_mode(args):
    vsdx_dir = os.path.join(args.shared, "vsdx")
    if not os.path.isdir(vsdx_dir):
        print("skipped: the real Visio drawings were not found (expected %s beside the repository)" % vsdx_dir)
        return SKIP
    script = os.path.join(HERE, "make_test_template.py")
    # Segments of ses41/SES-043-fire-3.PRN and one that it does not have (999).
    segs = {"tunnel_segments": [106, 102, 999, 204], "fans": [831, 835], "temperature": [[106, 9], [101, 1], [102, 2]]}
    with tempfile.TemporaryDirectory(prefix="kv-templates-") as tmp:
        for name in args.source or ["test3_house.vsdx", "test2.vsdx", "test4_connectors.vsdx"]:
            source = os.path.join(vsdx_dir, name)
            stem = os.path.splitext(name)[0]
            out = os.path.join(tmp, stem + "-template.vsdx")
            manifest = os.path.join(tmp, stem + ".json")
            run([sys.executable, script, source, out, "--segments", json.dumps(segs), "--set", "fans=831,835",
                 "--manifest", manifest])
            check_test_template(source, out, manifest, segs, 0)
            print("ok: %s" % out)
            large = os.path.join(tmp, stem + "-large.vsdx")
            run([sys.executable, script, source, large, "--large", "40", "--manifest", manifest])
            check_test_template(source, large, manifest, segs, 40)
            print("ok: %s (40 shapes)" % large)
    return 0


def example_mode(_args):
    script = os.path.join(REPO, "examples", "make_harbour_template.py")
    committed = os.path.join(REPO, "examples", "harbour-line-template.vsdx")
    with tempfile.TemporaryDirectory(prefix="kv-templates-") as tmp:
        out = os.path.join(tmp, "harbour-line-template.vsdx")
        run([sys.executable, script, out])
        made = read_package(out)
        kept = read_package(committed)
        expect(sorted(made) == sorted(kept) and all(made[n] == kept[n] for n in made),
               "%s differs from what %s writes: run the script again" % (committed, script))
        pages = pages_of(out, made)
        found, names = check_page(out, pages[0], made[pages[0]])
        for header in HEADERS:
            expect(header in names, "%s: no header shape %s" % (out, header))
        # The run's segments: 1, 2 and 3 and the shaft 101, each a tunnel segment.
        segments = sorted(segment_of(s, "Tunnel_Segment_ZP01", "Value") for s, _ in found["tunnel_segment"])
        expect(segments == [1, 2, 3, 101], "%s: tunnel segments %s" % (out, segments))
        for kind in ("airflow", "velocity", "temperature"):
            expect(kind in found, "%s: no %s block" % (out, kind))
        # Its text parts hold a placeholder and no formatting markers, so that
        # the whole placeholder is what gets replaced.
        root = ET.fromstring(made[pages[0]])
        filled = [s for s in root.iter(V + "Shape") if s.get("Name") in FILLED_TEXTS]
        # 3 headers, 4 tunnel segments, 1 airflow, 3 velocity and 3 temperature blocks.
        expect(len(filled) == 3 + 4 + 1 + 3 + 3 * 4, "%s: %d text parts" % (out, len(filled)))
        for s in filled:
            text = s.find(V + "Text")
            expect(text is not None and (text.text or "").strip() and len(text) == 0,
                   "%s: text part %s (%s) has no plain placeholder" % (out, s.get("ID"), s.get("Name")))
        print("ok: %s" % committed)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["test", "example"])
    parser.add_argument("--shared", default=os.path.join(REPO, "..", "shared", "data"))
    parser.add_argument("--source", action="append", help="a drawing in SHARED/vsdx (repeatable)")
    args = parser.parse_args()
    try:
        return test_mode(args) if args.mode == "test" else example_mode(args)
    except Failed as e:
        print("FAILED: %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
