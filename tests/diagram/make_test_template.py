#!/usr/bin/python3
"""Builds diagram test templates on top of a real Visio drawing.

The drawing (for example ../shared/data/vsdx/test3_house.vsdx) is read at
run time and written to OUT with Kelvane's template shapes added; it is never
copied into the repository. Every member of the drawing is kept byte for
byte except these:

- page 1 (the first page listed in visio/pages/pages.xml) keeps all its XML
  and gets the added shapes at the end of its top-level Shapes element;
- a new page is added (its page part, an entry in pages.xml, a relationship
  in pages.xml.rels and a content-type override) holding the header shapes,
  a tunnel segment and an airflow block.

Added to page 1, named as a template user names them in Visio:

- the header shapes ZP01_SimNam (its Text holds cp and pp markers followed
  by old text), ZP01_FileTime (inside a group) and ZP01_SimTime;
- shapes of all eight kinds: damper, fan, jet fan, airflow, velocity,
  temperature, tunnel segment and pressure segment, some nested two or three
  levels deep in plain groups;
- a velocity block whose text shape has no Text element of its own: an
  instance of the drawing's first master when it has one, otherwise a bare
  shape, so that the updater must add the Text;
- a tunnel segment whose user row lists its cell "Prompt" before "Value";
- a copied airflow block whose arrow is named with Visio's suffix for
  repeated names, "Arrow_ZP02.<ID>", so that the arrow is not found by its
  exact name while the block's text shape is.

The segment numbers come from a JSON map (--segments, a file or inline text) or
from --set KIND=LIST options; the defaults aim at the segments of
../shared/data/ses-output/ses41/SES-043-fire-3.PRN (fire in 106, shaft fans in
831 and 931, jet fans in 345, dampers in the other shafts). Kinds and values:

    tunnel_segments, airflow, velocity, dampers, fans, jet_fans, pressure:
        lists of segment numbers;
    temperature: list of [segment, subsegment] pairs ("106:9,101:1" with --set);
    copied_airflow: the segment of the copied airflow block;
    page2_tunnel_segments: tunnel segments on the new page.

With --large N, page 1 gets N shapes with user rows instead (the kinds in
turn, the segments of each kind in turn) and the header shapes; no new page.

--manifest FILE writes a JSON list of the added shapes that carry a user row
or a header name: page part, shape ID, name, kind, segment (and subsegment),
and notes on the special cases.

    make_test_template.py SOURCE.vsdx OUT.vsdx [--segments JSON] [--set KIND=LIST ...]
                          [--large N] [--manifest FILE]
"""

import argparse
import json
import os
import re
import sys
import xml.etree.ElementTree as ET
import zipfile
from xml.sax.saxutils import escape

VISIO_NS = "http://schemas.microsoft.com/office/visio/2012/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
PAGE_REL_TYPE = "http://schemas.microsoft.com/visio/2010/relationships/page"
PAGE_CONTENT_TYPE = "application/vnd.ms-visio.page+xml"
XML_DECL = "<?xml version='1.0' encoding='utf-8' ?>\n"

DEFAULT_SEGMENTS = {
    "tunnel_segments": [106, 101, 999],
    "airflow": [101, 102],
    "velocity": [101, 103],
    "temperature": [[106, 9], [101, 1]],
    "dampers": [832, 833],
    "fans": [831, 931],
    "jet_fans": [345],
    "pressure": [101, 102],
    "copied_airflow": 103,
    "page2_tunnel_segments": [106],
}

LIST_KINDS = ["tunnel_segments", "airflow", "velocity", "dampers", "fans", "jet_fans", "pressure",
              "page2_tunnel_segments"]

# The kinds in the order that --large cycles through them: key of the segment map, user row.
LARGE_KINDS = [
    ("tunnel_segments", "Tunnel_Segment_ZP01"),
    ("airflow", "Airflow_ZP02"),
    ("velocity", "Velocity_ZP02"),
    ("temperature", "Temperature_seg_ZP02"),
    ("dampers", "Damper_Segment"),
    ("fans", "Fan_Segment"),
    ("jet_fans", "Jet_Fan_Segment"),
    ("pressure", "Pressure_Segment"),
]


# --- shape XML ----------------------------------------------------------------------


def num(v):
    if isinstance(v, int):
        return str(v)
    text = ("%.6f" % v).rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


def attr(v):
    return escape(v, {"'": "&apos;"})


def cell(n, v, f=None):
    text = "<Cell N='%s' V='%s'" % (n, attr(v if isinstance(v, str) else num(v)))
    if f is not None:
        text += " F='%s'" % attr(f)
    return text + "/>"


def xform(x, y, w, h):
    return (cell("PinX", x) + cell("PinY", y) + cell("Width", w) + cell("Height", h) +
            cell("LocPinX", w / 2.0, "Width*0.5") + cell("LocPinY", h / 2.0, "Height*0.5") + cell("Angle", 0))


RECT = [(0, 0), (1, 0), (1, 1), (0, 1), (0, 0)]


def geometry(points, no_fill=False):
    rows = cell("NoFill", 1 if no_fill else 0) + cell("NoLine", 0) + cell("NoShow", 0)
    for ix, (x, y) in enumerate(points, start=1):
        rows += "<Row T='%s' IX='%d'>%s%s</Row>" % ("RelMoveTo" if ix == 1 else "RelLineTo", ix, cell("X", x),
                                                   cell("Y", y))
    return "<Section N='Geometry' IX='0'>%s</Section>" % rows


def user_section(rows):
    """rows: (row name, [(cell name, value), ...])."""
    body = "".join("<Row N='%s'>%s</Row>" % (name, "".join(cell(n, v) for n, v in cells)) for name, cells in rows)
    return "<Section N='User'>%s</Section>" % body


def value_row(name, value):
    """A user row as Visio writes it: the Value cell, then the Prompt cell."""
    return (name, [("Value", value), ("Prompt", "")])


class Builder:
    """Makes shape XML with IDs above those already on the page, and records
    the shapes of interest for the manifest."""

    def __init__(self, first_id, part):
        self.next_id = first_id
        self.part = part
        self.manifest = []

    def new_id(self):
        i = self.next_id
        self.next_id += 1
        return i

    def note(self, sid, name, kind, segment=None, sub=None, notes=None):
        entry = {"page": self.part, "id": sid, "name": name, "kind": kind}
        if segment is not None:
            entry["segment"] = segment
        if sub is not None:
            entry["sub"] = sub
        if notes:
            entry["notes"] = notes
        self.manifest.append(entry)

    def shape(self, name, cells="", sections="", text=None, children=None, kind="Shape", sid=None, extra=""):
        sid = self.new_id() if sid is None else sid
        head = "<Shape ID='%d'" % sid
        if name:
            head += " NameU='%s' Name='%s'" % (attr(name), attr(name))
        head += " Type='%s'%s>" % (kind, extra)
        body = cells + sections
        if text is not None:
            body += "<Text>%s</Text>" % text
        if children is not None:
            body += "<Shapes>%s</Shapes>" % "".join(children)
        return head + body + "</Shape>"

    def rect(self, name, x, y, w, h, text=None):
        return self.shape(name, xform(x, y, w, h) + cell("LineColor", "#000000") + cell("FillForegnd", "#ffffff"),
                          geometry(RECT), None if text is None else escape(text))

    def line(self, name, x0, y0, x1, y1, begin=0, end=5):
        w = max(abs(x1 - x0), 0.01)
        cells = (cell("PinX", (x0 + x1) / 2) + cell("PinY", (y0 + y1) / 2) + cell("Width", w) + cell("Height", 0) +
                 cell("LocPinX", w / 2, "Width*0.5") + cell("LocPinY", 0, "Height*0.5") + cell("BeginX", x0) +
                 cell("BeginY", y0) + cell("EndX", x1) + cell("EndY", y1) + cell("LineColor", "#000000") +
                 cell("BeginArrow", begin) + cell("EndArrow", end))
        return self.shape(name, cells, geometry([(0, 0), (1, 0)], no_fill=True))

    def label(self, name, x, y, w, h, text):
        return self.shape(name, xform(x, y, w, h) + cell("LinePattern", 0) + cell("FillPattern", 0),
                          geometry(RECT, no_fill=True), escape(text))

    def group(self, name, x, y, w, h, children, rows=None, sid=None):
        sections = user_section(rows) if rows else ""
        return self.shape(name, xform(x, y, w, h), sections, None, children, "Group", sid)

    # One shape per kind; each returns XML and records itself. x, y: centre.

    def tunnel_segment(self, segment, x, y, prompt_first=False, with_symbols=True):
        sid = self.new_id()
        name = "Tunnel segment %s" % segment
        children = [self.rect("Tunnel_Box", 1.0, 0.4, 2.0, 0.5), self.line("Arrow_ZP02", 0.5, 0.4, 1.5, 0.4),
                    self.label("airflow_text_ZP02", 1.0, 0.1, 2.0, 0.2, "Airflow?")]
        if with_symbols:
            fire = self.shape("Fire", xform(0.3, 0.5, 0.2, 0.25) + cell("FillForegnd", "#e8541c") +
                              cell("FillForegndTrans", 0) + cell("FillBkgndTrans", 0), geometry(RECT))
            train = self.shape("Train", xform(1.6, 0.5, 0.6, 0.2) + cell("FillForegnd", "#1f5fa8") +
                               cell("FillForegndTrans", 0) + cell("FillBkgndTrans", 0), geometry(RECT))
            children += [fire, train]
        cells = [("Prompt", "segment"), ("Value", segment)] if prompt_first else [("Value", segment), ("Prompt", "")]
        notes = "the row lists Prompt before Value" if prompt_first else None
        self.note(sid, name, "tunnel_segment", segment, notes=notes)
        return self.group(name, x, y, 2.0, 0.8, children, [("Tunnel_Segment_ZP01", cells)], sid)

    def airflow(self, segment, x, y, suffix_arrow=False, text_markers=False):
        sid = self.new_id()
        name = "Airflow %s" % segment
        arrow_id = self.next_id
        arrow_name = "Arrow_ZP02.%d" % arrow_id if suffix_arrow else "Arrow_ZP02"
        if suffix_arrow:
            name += ".%d" % sid
        children = [self.line(arrow_name, 0.2, 0.4, 1.2, 0.4)]
        if text_markers:
            text = self.shape("airflow_text_ZP02", xform(0.7, 0.15, 1.4, 0.2), geometry(RECT, no_fill=True),
                              "<cp IX='0'/><pp IX='0'/>old airflow")
        else:
            text = self.label("airflow_text_ZP02", 0.7, 0.15, 1.4, 0.2, "Airflow?")
        children.append(text)
        notes = []
        if suffix_arrow:
            notes.append("copied block: its arrow is named %s" % arrow_name)
        if text_markers:
            notes.append("its text holds cp and pp markers followed by old text")
        self.note(sid, name, "airflow", segment, notes="; ".join(notes) or None)
        return self.group(name, x, y, 1.4, 0.6, children, [value_row("Airflow_ZP02", segment)], sid)

    def velocity(self, segment, x, y, bare_text=None):
        sid = self.new_id()
        name = "Velocity %s" % segment
        children = [self.line("Arrow_ZP02", 0.2, 0.4, 1.2, 0.4)]
        notes = None
        if bare_text is not None:
            children.append(bare_text(self, "velocity_text_ZP02", 0.7, 0.15))
            notes = "its text shape has no Text element"
        else:
            children.append(self.label("velocity_text_ZP02", 0.7, 0.15, 1.4, 0.2, "Velocity?"))
        self.note(sid, name, "velocity", segment, notes=notes)
        return self.group(name, x, y, 1.4, 0.6, children, [value_row("Velocity_ZP02", segment)], sid)

    def temperature(self, segment, sub, x, y):
        sid = self.new_id()
        name = "Temperature %s-%s" % (segment, sub)
        children = [self.line("Arrow_ZP02", 0.1, 0.9, 0.9, 0.9)]
        for k, (text_name, placeholder) in enumerate([("airflow_text_ZP02", "Airflow?"),
                                                       ("air_temp_text_ZP02", "Air Temp?"),
                                                       ("wall_temp_text_ZP02", "Wall Temp?"),
                                                       ("actual_airflow_text_ZP02", "Actual Flow?")]):
            children.append(self.label(text_name, 1.5, 0.9 - 0.22 * k, 1.0, 0.2, placeholder))
        self.note(sid, name, "temperature", segment, sub)
        rows = [value_row("Temperature_seg_ZP02", segment), value_row("temperature_sub_ZP02", sub)]
        return self.group(name, x, y, 2.0, 1.0, children, rows, sid)

    def damper(self, segment, x, y):
        sid = self.new_id()
        name = "Damper %s" % segment
        closed = self.group("Damper_Closed_Lines", 0.5, 0.5, 0.8, 0.6,
                            [self.line("Damper_Line", 0.0, 0.0, 0.8, 0.6, 0, 0),
                             self.line("Damper_Line", 0.0, 0.6, 0.8, 0.0, 0, 0)])
        children = [self.rect("Damper_Frame", 0.5, 0.5, 1.0, 0.8), closed,
                    self.label("ZP01_Damper_Position", 0.5, -0.1, 1.0, 0.2, "STATUS")]
        self.note(sid, name, "damper", segment)
        return self.group(name, x, y, 1.0, 1.0, children, [value_row("Damper_Segment", segment)], sid)

    def fan(self, segment, x, y):
        sid = self.new_id()
        name = "Fan %s" % segment
        blades = self.group("Fan_Blades", 0.5, 0.5, 0.6, 0.6,
                            [self.rect("Fan_Blade", 0.15, 0.3, 0.3, 0.12), self.rect("Fan_Blade", 0.45, 0.3, 0.3, 0.12)])
        children = [self.rect("Fan_Casing", 0.5, 0.5, 1.0, 0.8), blades,
                    self.line("Fan_center_line", 0.0, 0.5, 1.0, 0.5, 0, 0)]
        self.note(sid, name, "fan", segment)
        return self.group(name, x, y, 1.0, 1.0, children, [value_row("Fan_Segment", segment)], sid)

    def jet_fan(self, segment, x, y):
        sid = self.new_id()
        name = "Jet fan %s" % segment
        children = [self.rect("jet_fan_outter_shell", 0.6, 0.3, 1.2, 0.3),
                    self.line("Arrow_positive", 0.2, 0.65, 1.0, 0.65),
                    self.line("Arrow_negative", 1.0, 0.65, 0.2, 0.65)]
        self.note(sid, name, "jet_fan", segment)
        return self.group(name, x, y, 1.2, 0.8, children, [value_row("Jet_Fan_Segment", segment)], sid)

    def pressure(self, segment, x, y, with_character=False):
        """A single shape (no group): the shape itself gets text, cells and colour."""
        sid = self.new_id()
        name = "Pressure %s" % segment
        sections = user_section([value_row("Pressure_Segment", segment)])
        notes = None
        if with_character:
            sections += ("<Section N='Character'><Row IX='0'>%s%s</Row><Row IX='1'>%s</Row></Section>" %
                         (cell("Color", "#4d1e1a", "THEMEVAL()"), cell("Size", 0.1111), cell("Color", "#000000")))
            notes = "has a Character section with rows 0 and 1"
        self.note(sid, name, "pressure", segment, notes=notes)
        return self.shape(name, xform(x, y, 0.8, 0.5) + cell("FillPattern", 1) + cell("FillForegnd", "#c0c0c0"),
                          sections + geometry(RECT), escape("PA"), sid=sid)

    def headers(self, x, y, nested=True):
        """ZP01_SimNam with markers and old text, ZP01_FileTime (in a group when
        nested) and ZP01_SimTime."""
        out = []
        sid = self.new_id()
        self.note(sid, "ZP01_SimNam", "header", notes="its Text holds cp and pp markers followed by old text")
        out.append(self.shape("ZP01_SimNam", xform(x, y, 3.0, 0.25), geometry(RECT, no_fill=True),
                              "<cp IX='0'/><pp IX='0'/>old name", sid=sid))
        sid = self.new_id()
        fx, fy = (1.5, 0.15) if nested else (x, y - 0.35)
        file_time = self.shape("ZP01_FileTime", xform(fx, fy, 3.0, 0.25), geometry(RECT, no_fill=True),
                               "old file time", sid=sid)
        self.note(sid, "ZP01_FileTime", "header", notes="inside a group" if nested else None)
        if nested:
            out.append(self.group("Header group", x, y - 0.35, 3.0, 0.3, [file_time]))
        else:
            out.append(file_time)
        sid = self.new_id()
        self.note(sid, "ZP01_SimTime", "header")
        out.append(self.shape("ZP01_SimTime", xform(x, y - 0.7, 3.0, 0.25), geometry(RECT, no_fill=True),
                              "old time", sid=sid))
        return out


# --- the source drawing -------------------------------------------------------------


def page_parts(zin):
    """Page part names in the order of visio/pages/pages.xml, with the pages
    document and its relationships."""
    rels = ET.fromstring(zin.read("visio/pages/_rels/pages.xml.rels"))
    targets = {r.get("Id"): r.get("Target") for r in rels}
    pages = ET.fromstring(zin.read("visio/pages/pages.xml"))
    order = []
    for page in pages.findall("{%s}Page" % VISIO_NS):
        rel = page.find("{%s}Rel" % VISIO_NS)
        order.append("visio/pages/" + targets[rel.get("{%s}id" % REL_NS)])
    return order, pages, targets


def max_id(xml):
    ids = [int(m) for m in re.findall(r"<Shape\b[^>]*\sID=['\"](\d+)['\"]", xml)]
    return max(ids) if ids else 0


def first_master_instance(page_xml):
    """(master ID, MasterShape values of its sub-shapes) of the first master
    instance on the page, or None when the page has none."""
    root = ET.fromstring(page_xml.encode("utf-8"))
    for shape in root.iter("{%s}Shape" % VISIO_NS):
        if shape.get("Master") is None:
            continue
        subs = []
        shapes = shape.find("{%s}Shapes" % VISIO_NS)
        if shapes is not None:
            subs = [s.get("MasterShape") for s in shapes.findall("{%s}Shape" % VISIO_NS) if s.get("MasterShape")]
        return shape.get("Master"), subs
    return None


def bare_text_maker(master):
    """A function making a text shape with no Text element: a master instance
    when the drawing has one, otherwise a shape with only its position."""

    def make(builder, name, x, y):
        sid = builder.new_id()
        if master is None:
            return builder.shape(name, xform(x, y, 1.4, 0.2), sid=sid)
        master_id, subs = master
        children = ["<Shape ID='%d' Type='Shape' MasterShape='%s'/>" % (builder.new_id(), s) for s in subs]
        kind = "Group" if children else "Shape"
        return builder.shape(name, cell("PinX", x) + cell("PinY", y), children=children or None, kind=kind, sid=sid,
                             extra=" Master='%s'" % master_id)

    return make


def add_to_page(page_xml, shapes_xml):
    """The page with shapes_xml appended to its top-level Shapes element (one is
    made when the page has none); nothing else changes. The top-level Shapes
    element need not be the last child (pages with connectors have Connects
    after it)."""
    root_start = re.search(r"<PageContents\b[^>]*>", page_xml)
    if not root_start:
        sys.exit("page part has no PageContents element")
    depth = 0
    for tag in re.finditer(r"<Shapes\s*/>|<Shapes\s*>|</Shapes>", page_xml[root_start.end():]):
        at = root_start.end() + tag.start()
        text = tag.group(0)
        if depth == 0 and text.endswith("/>"):
            return page_xml[:at] + "<Shapes>" + shapes_xml + "</Shapes>" + page_xml[at + len(text):]
        if text.startswith("</"):
            depth -= 1
            if depth == 0:
                return page_xml[:at] + shapes_xml + page_xml[at:]
        else:
            depth += 1
    end = page_xml.rfind("</PageContents>")
    return page_xml[:end] + "<Shapes>" + shapes_xml + "</Shapes>" + page_xml[end:]


def new_page_name(names):
    k = 1
    while "visio/pages/page%d.xml" % k in names:
        k += 1
    return "page%d.xml" % k


def add_page_entries(zin, part, page_name):
    """pages.xml, pages.xml.rels and [Content_Types].xml with the new page listed."""
    rels = zin.read("visio/pages/_rels/pages.xml.rels").decode("utf-8")
    ids = [int(i) for i in re.findall(r'Id="rId(\d+)"', rels)]
    rid = "rId%d" % (max(ids + [0]) + 1)
    rels = rels.replace("</Relationships>", '<Relationship Id="%s" Type="%s" Target="%s"/></Relationships>' %
                        (rid, PAGE_REL_TYPE, part))

    pages = zin.read("visio/pages/pages.xml").decode("utf-8")
    page_ids = [int(i) for i in re.findall(r"<Page\b[^>]*\sID=['\"](\d+)['\"]", pages)]
    page_id = max(page_ids + [-1]) + 1
    entry = ("<Page ID='%d' NameU='%s' Name='%s'><PageSheet LineStyle='0' FillStyle='0' TextStyle='0'>%s%s"
             "</PageSheet><Rel r:id='%s'/></Page>" % (page_id, page_name, page_name, cell("PageWidth", 11.0),
                                                     cell("PageHeight", 8.5), rid))
    pages = pages.replace("</Pages>", entry + "</Pages>")

    types = zin.read("[Content_Types].xml").decode("utf-8")
    types = types.replace("</Types>", '<Override PartName="/visio/pages/%s" ContentType="%s"/></Types>' %
                          (part, PAGE_CONTENT_TYPE))
    return {"visio/pages/pages.xml": pages, "visio/pages/_rels/pages.xml.rels": rels, "[Content_Types].xml": types}


# --- what is added ------------------------------------------------------------------


def cycle(values, k):
    return values[k % len(values)]


def example_shapes(builder, segs, master):
    """Page 1: every kind, groups nested two and three levels, the special cases."""
    b = builder
    out = b.headers(1.5, 10.5)
    x, y = 6.0, 10.5
    # Tunnel segments: the first one top-level, the second with Prompt before
    # Value, the rest inside a plain group (two levels).
    nested = []
    for k, seg in enumerate(segs["tunnel_segments"]):
        if k == 0:
            out.append(b.tunnel_segment(seg, x, y))
        elif k == 1:
            out.append(b.tunnel_segment(seg, x + 2.2, y, prompt_first=True))
        else:
            nested.append(b.tunnel_segment(seg, 1.1 + 2.2 * (k - 2), 0.5))
    if nested:
        out.append(b.group("Line group", 4.0, 9.4, 2.2 * len(nested), 1.0, nested))
    # Airflow blocks: the first one with markers in its text; the others two
    # levels deep; then the copied block.
    flows = segs["airflow"]
    for k, seg in enumerate(flows):
        if k == 0:
            out.append(b.airflow(seg, 1.0, 8.2, text_markers=True))
        else:
            inner = b.airflow(seg, 0.8, 0.4)
            out.append(b.group("Airflow panel %d" % k, 1.0 + 1.6 * k, 8.2, 1.6, 0.8, [inner]))
    out.append(b.airflow(segs["copied_airflow"], 1.0 + 1.6 * len(flows), 8.2, suffix_arrow=True))
    # Velocity blocks: the first with a text shape that has no Text element.
    for k, seg in enumerate(segs["velocity"]):
        out.append(b.velocity(seg, 1.0 + 1.6 * k, 7.2, bare_text=bare_text_maker(master) if k == 0 else None))
    # Temperature blocks three levels deep: panel > row > block.
    blocks = [b.temperature(seg, sub, 1.1 + 2.2 * k, 0.6) for k, (seg, sub) in enumerate(segs["temperature"])]
    if blocks:
        row = b.group("Temperature row", 1.1 * len(blocks), 0.7, 2.2 * len(blocks), 1.2, blocks)
        out.append(b.group("Temperature panel", 1.0 + 1.1 * len(blocks), 5.9, 2.2 * len(blocks), 1.4, [row]))
    # Dampers: the first top-level, the others three levels deep.
    dampers = segs["dampers"]
    for k, seg in enumerate(dampers):
        if k == 0:
            out.append(b.damper(seg, 1.0, 4.3))
        else:
            inner = b.group("Damper holder", 0.6, 0.6, 1.2, 1.2, [b.damper(seg, 0.6, 0.6)])
            out.append(b.group("Damper room %d" % k, 1.0 + 1.4 * k, 4.3, 1.2, 1.2, [inner]))
    for k, seg in enumerate(segs["fans"]):
        out.append(b.fan(seg, 1.0 + 1.4 * k, 3.0))
    for k, seg in enumerate(segs["jet_fans"]):
        out.append(b.group("Jet fan holder %d" % k, 5.0 + 1.4 * k, 3.0, 1.2, 0.8, [b.jet_fan(seg, 0.6, 0.4)]))
    for k, seg in enumerate(segs["pressure"]):
        out.append(b.pressure(seg, 1.0 + 1.0 * k, 1.8, with_character=(k == 0)))
    return "".join(out)


def page2_shapes(builder, segs):
    b = builder
    out = b.headers(1.5, 7.5, nested=False)
    for k, seg in enumerate(segs["page2_tunnel_segments"]):
        out.append(b.tunnel_segment(seg, 2.0 + 2.2 * k, 5.0))
    out.append(b.airflow(cycle(segs["airflow"], 0), 2.0, 3.8))
    return "".join(out)


def large_shapes(builder, segs, count):
    """count shapes with user rows on a grid, the kinds in turn."""
    b = builder
    out = b.headers(1.5, 0.5)
    per_kind = {}
    columns = 25
    for k in range(count):
        key, _row = LARGE_KINDS[k % len(LARGE_KINDS)]
        n = per_kind.get(key, 0)
        per_kind[key] = n + 1
        x = 1.0 + 2.3 * (k % columns)
        y = 2.0 + 1.3 * (k // columns)
        if key == "temperature":
            seg, sub = cycle(segs["temperature"], n)
            out.append(b.temperature(seg, sub, x, y))
            continue
        seg = cycle(segs[key], n)
        make = {"tunnel_segments": b.tunnel_segment, "airflow": b.airflow, "velocity": b.velocity,
                "dampers": b.damper, "fans": b.fan, "jet_fans": b.jet_fan, "pressure": b.pressure}[key]
        out.append(make(seg, x, y))
    return "".join(out)


# --- main ---------------------------------------------------------------------------


def parse_segments(args):
    segs = json.loads(json.dumps(DEFAULT_SEGMENTS))
    if args.segments:
        text = args.segments
        if os.path.exists(text):
            with open(text, encoding="utf-8") as f:
                text = f.read()
        segs.update(json.loads(text))
    for item in args.set or []:
        key, _, value = item.partition("=")
        if key in LIST_KINDS:
            segs[key] = [int(v) for v in value.split(",") if v.strip()]
        elif key == "temperature":
            segs[key] = [[int(p) for p in v.split(":")] for v in value.split(",") if v.strip()]
        elif key == "copied_airflow":
            segs[key] = int(value)
        else:
            sys.exit("unknown kind in --set: " + key)
    for key in LIST_KINDS + ["temperature"]:
        if not segs.get(key) and key != "page2_tunnel_segments":
            sys.exit("at least one segment is needed for " + key)
    return segs


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", help="a real Visio drawing (.vsdx)")
    parser.add_argument("out", help="the test template to write")
    parser.add_argument("--segments", help="the segments of each kind as a JSON map, inline or a file")
    parser.add_argument("--set", action="append", metavar="KIND=LIST", help="segments of one kind, e.g. fans=831,931")
    parser.add_argument("--large", type=int, default=0, metavar="N", help="page 1 gets N shapes with user rows")
    parser.add_argument("--manifest", help="write the added shapes as JSON to this file")
    args = parser.parse_args()
    segs = parse_segments(args)

    with zipfile.ZipFile(args.source) as zin:
        names = zin.namelist()
        order, _pages, _targets = page_parts(zin)
        first = order[0]
        page_xml = zin.read(first).decode("utf-8")
        changed = {}
        manifest = []

        builder = Builder(max_id(page_xml) + 1, first)
        if args.large:
            added = large_shapes(builder, segs, args.large)
        else:
            added = example_shapes(builder, segs, first_master_instance(page_xml))
        changed[first] = add_to_page(page_xml, added)
        manifest += builder.manifest

        new_members = []
        if not args.large:
            part = new_page_name(names)
            changed.update(add_page_entries(zin, part, "Kelvane-2"))
            b2 = Builder(1, "visio/pages/" + part)
            page2 = (XML_DECL + "<PageContents xmlns='%s' xmlns:r='%s' xml:space='preserve'><Shapes>%s</Shapes>"
                     "</PageContents>" % (VISIO_NS, REL_NS, page2_shapes(b2, segs)))
            new_members.append(("visio/pages/" + part, page2))
            manifest += b2.manifest

        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with zipfile.ZipFile(args.out, "w", zipfile.ZIP_DEFLATED) as zout:
            for info in zin.infolist():
                data = changed[info.filename].encode("utf-8") if info.filename in changed else zin.read(info)
                zout.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED)
            for name, text in new_members:
                info = zipfile.ZipInfo(name, (2026, 12, 14, 9, 30, 0))
                zout.writestr(info, text.encode("utf-8"), compress_type=zipfile.ZIP_DEFLATED)

    if args.manifest:
        with open(args.manifest, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=1)
    counted = sum(1 for m in manifest if m["kind"] != "header")
    print("wrote %s: %d shapes with user rows, %d header shapes" % (args.out, counted, len(manifest) - counted))


if __name__ == "__main__":
    main()
