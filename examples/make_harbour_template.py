#!/usr/bin/python3
"""Writes examples/harbour-line-template.vsdx, the diagram template of the
bundled example run examples/harbour-line.OUT.

The drawing shows the Harbour Line as the example run has it: three line
segments (1 west portal to Harbour station, 2 the station platform, 3 the
station to the east portal) and the vent shaft 101 that rises from the east
end of the station. Every shape that Kelvane fills carries the names and user
rows described in docs/diagram-templates.md:

- the header shapes ZP01_SimNam, ZP01_FileTime and ZP01_SimTime;
- one tunnel-segment group per segment (user row Tunnel_Segment_ZP01, cell
  "Value"), holding Arrow_ZP02, airflow_text_ZP02 and, on the line
  segments, the Fire and Train symbols;
- a velocity block under each line segment (Velocity_ZP02) and an airflow
  block beside the shaft (Airflow_ZP02);
- three temperature blocks (Temperature_seg_ZP02 and temperature_sub_ZP02).

The example run has no fans, dampers, jet fans or fixed pressures, so the
template has no shapes of those kinds.

The package is written with fixed dates and in a fixed member order, so that
running the script twice gives the same bytes.

    /usr/bin/python3 examples/make_harbour_template.py [OUT_PATH]
"""

import math
import os
import sys
import zipfile
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "harbour-line-template.vsdx")

# Every member gets this date, so that the archive does not change from run to run.
FIXED_DATE = (2026, 12, 14, 9, 30, 0)
FIXED_W3CDTF = "2026-12-14T09:30:00Z"

VISIO_NS = "http://schemas.microsoft.com/office/visio/2012/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
VISIO_ROOT = "xmlns='%s' xmlns:r='%s' xml:space='preserve'" % (VISIO_NS, REL_NS)
XML_DECL = "<?xml version='1.0' encoding='utf-8' ?>\n"

# A4 landscape, in inches (Visio's internal unit).
PAGE_WIDTH = 11.69291338582677
PAGE_HEIGHT = 8.26771653543307

# Font sizes, in inches (points / 72).
PT8 = 8 / 72.0
PT9 = 9 / 72.0
PT10 = 10 / 72.0
PT14 = 14 / 72.0

BLACK = "#000000"
GREY = "#7f7f7f"
TUNNEL_FILL = "#dde4ec"
STATION_FILL = "#f3e9c6"
SHAFT_FILL = "#e4ecdd"
FIRE_FILL = "#e8541c"
TRAIN_FILL = "#1f5fa8"
BLOCK_FILL = "#ffffff"


# --- XML pieces -------------------------------------------------------------------


def num(v):
    """A number as Visio writes it: shortest form, no trailing zeros."""
    if isinstance(v, int):
        return str(v)
    text = "%.10f" % v
    text = text.rstrip("0").rstrip(".")
    return "0" if text in ("", "-0") else text


def cell(n, v, f=None, u=None):
    attrs = "N='%s' V='%s'" % (n, escape(v if isinstance(v, str) else num(v), {"'": "&apos;"}))
    if u is not None:
        attrs += " U='%s'" % u
    if f is not None:
        attrs += " F='%s'" % escape(f, {"'": "&apos;"})
    return "<Cell %s/>" % attrs


def xform(pin_x, pin_y, width, height, angle=0.0):
    """Position and size cells; the pin is the shape's centre."""
    return "".join(
        [
            cell("PinX", pin_x),
            cell("PinY", pin_y),
            cell("Width", width),
            cell("Height", height),
            cell("LocPinX", width / 2.0, "Width*0.5"),
            cell("LocPinY", height / 2.0, "Height*0.5"),
            cell("Angle", angle),
            cell("FlipX", 0),
            cell("FlipY", 0),
            cell("ResizeMode", 0),
        ]
    )


def geometry(points, no_fill=False, no_line=False):
    """One geometry section through points given as fractions of width and height."""
    rows = [
        cell("NoFill", 1 if no_fill else 0),
        cell("NoLine", 1 if no_line else 0),
        cell("NoShow", 0),
        cell("NoSnap", 0),
        cell("NoQuickDrag", 0),
    ]
    for ix, (x, y) in enumerate(points, start=1):
        kind = "RelMoveTo" if ix == 1 else "RelLineTo"
        rows.append("<Row T='%s' IX='%d'>%s%s</Row>" % (kind, ix, cell("X", x), cell("Y", y)))
    return "<Section N='Geometry' IX='0'>%s</Section>" % "".join(rows)


RECTANGLE = [(0, 0), (1, 0), (1, 1), (0, 1), (0, 0)]
# A flame: a pointed top over a rounded-looking base.
FLAME = [(0.5, 0), (0.85, 0.15), (1, 0.45), (0.8, 0.75), (0.72, 0.55), (0.55, 1), (0.3, 0.6), (0.2, 0.75),
         (0, 0.4), (0.15, 0.15), (0.5, 0)]
# A train seen from the side: a long body with a sloped front to the east.
TRAIN = [(0, 0), (1, 0), (1, 0.55), (0.9, 1), (0, 1), (0, 0)]


def line_style(color=BLACK, weight=0.01, pattern=1):
    return cell("LineWeight", weight, u="PT") + cell("LineColor", color) + cell("LinePattern", pattern)


def fill_style(color, pattern=1):
    return cell("FillForegnd", color) + cell("FillBkgnd", color) + cell("FillPattern", pattern)


def no_fill_no_line():
    return cell("LinePattern", 0) + cell("FillPattern", 0)


def text_style_sheets(text_styles):
    """One text style per (size, colour, alignment, bold), based on style 0."""
    sheets = []
    for k, (size, color, align, bold) in enumerate(text_styles, start=1):
        name = "Text %d" % k
        sheets.append(
            "<StyleSheet ID='%d' NameU='%s' IsCustomNameU='1' Name='%s' IsCustomName='1' LineStyle='0' FillStyle='0' "
            "TextStyle='0'>%s%s</StyleSheet>"
            % (k, name, name, cell("EnableLineProps", 0) + cell("EnableFillProps", 0) + cell("EnableTextProps", 1)
               + cell("VerticalAlign", 1), text_sections(size, color, align, bold)))
    return "".join(sheets)


def text_sections(size, color=BLACK, align=1, bold=False):
    char = cell("Font", "Calibri") + cell("Color", color) + cell("Style", 1 if bold else 0) + cell("Size", size, u="PT")
    return (
        "<Section N='Character'><Row IX='0'>%s</Row></Section>" % char
        + "<Section N='Paragraph'><Row IX='0'>%s</Row></Section>" % cell("HorzAlign", align)
    )


def user_rows(rows):
    """A user-defined cells section; rows are (name, value) pairs."""
    body = "".join(
        "<Row N='%s'>%s%s</Row>" % (name, cell("Value", value), cell("Prompt", "", "No Formula")) for name, value in rows
    )
    return "<Section N='User'>%s</Section>" % body


class Page:
    """Hands out shape IDs in document order, and the text styles that the
    text shapes use."""

    def __init__(self):
        self.next_id = 1
        self.text_styles = []  # (size, colour, alignment, bold); style ID = 1 + position

    def new_id(self):
        i = self.next_id
        self.next_id += 1
        return i

    def text_style(self, size, color, align, bold):
        key = (size, color, align, bold)
        if key not in self.text_styles:
            self.text_styles.append(key)
        return 1 + self.text_styles.index(key)


def shape(page, name, cells, sections="", text=None, children=None, kind="Shape", text_style=0):
    sid = page.new_id()
    attrs = "ID='%d'" % sid
    if name:
        attrs += " NameU='%s' Name='%s'" % (name, name)
    attrs += " Type='%s' LineStyle='0' FillStyle='0' TextStyle='%d'" % (kind, text_style)
    body = cells + sections
    if text is not None:
        body += "<Text>%s</Text>" % escape(text)
    if children:
        body += "<Shapes>%s</Shapes>" % "".join(children)
    return "<Shape %s>%s</Shape>" % (attrs, body)


def text_box(page, name, x, y, w, h, text, size=PT9, align=1, color=BLACK, bold=False):
    """A text without line or fill; x, y is its centre. Its font comes from a
    text style, not from the shape: a shape with its own character formatting
    gets formatting markers at the start of its text when Visio saves it, and
    a placeholder after such a marker would stay behind the text that Kelvane
    writes."""
    return shape(page, name, xform(x, y, w, h) + no_fill_no_line(), geometry(RECTANGLE, no_fill=True, no_line=True),
                 text, text_style=page.text_style(size, color, align, bold))


def box(page, name, x, y, w, h, fill, line=BLACK, weight=0.01):
    return shape(page, name, xform(x, y, w, h) + line_style(line, weight) + fill_style(fill), geometry(RECTANGLE))


def arrow(page, name, x0, y0, x1, y1, weight=0.02):
    """A one-dimensional line from (x0, y0) to (x1, y1) with an arrowhead at its end."""
    length = math.hypot(x1 - x0, y1 - y0)
    angle = math.atan2(y1 - y0, x1 - x0)
    cells = "".join(
        [
            cell("PinX", (x0 + x1) / 2.0, "(BeginX+EndX)/2"),
            cell("PinY", (y0 + y1) / 2.0, "(BeginY+EndY)/2"),
            cell("Width", length, "SQRT((EndX-BeginX)^2+(EndY-BeginY)^2)"),
            cell("Height", 0),
            cell("LocPinX", length / 2.0, "Width*0.5"),
            cell("LocPinY", 0, "Height*0.5"),
            cell("Angle", angle, "ATAN2(EndY-BeginY,EndX-BeginX)"),
            cell("FlipX", 0),
            cell("FlipY", 0),
            cell("ResizeMode", 0),
            cell("BeginX", x0),
            cell("BeginY", y0),
            cell("EndX", x1),
            cell("EndY", y1),
            line_style(BLACK, weight),
            cell("FillPattern", 0),
            cell("BeginArrow", 0),
            cell("EndArrow", 5),
            cell("BeginArrowSize", 2),
            cell("EndArrowSize", 2),
        ]
    )
    return shape(page, name, cells, geometry([(0, 0), (1, 0)], no_fill=True))


def symbol(page, name, x, y, w, h, points, fill):
    """A filled symbol without outline whose visibility is its fill transparency."""
    cells = (xform(x, y, w, h) + cell("LinePattern", 0) + fill_style(fill) + cell("FillForegndTrans", 0) +
             cell("FillBkgndTrans", 0))
    return shape(page, name, cells, geometry(points))


def group(page, name, x, y, w, h, user, children):
    """A group at centre (x, y); children are placed in its own coordinates (0..w, 0..h)."""
    sid = page.new_id()
    attrs = "ID='%d'" % sid
    if name:
        attrs += " NameU='%s' Name='%s'" % (name, name)
    body = xform(x, y, w, h) + user_rows(user) + "<Shapes>%s</Shapes>" % "".join(children)
    return "<Shape %s Type='Group' LineStyle='0' FillStyle='0' TextStyle='0'>%s</Shape>" % (attrs, body)


# --- the drawing ------------------------------------------------------------------

# Line segments along the line: (number, title, west x, east x, fill).
SEGMENTS = [
    (1, "West portal to Harbour station", 0.7, 4.2, TUNNEL_FILL),
    (2, "Harbour station platform", 4.2, 6.9, STATION_FILL),
    (3, "Harbour station to east portal", 6.9, 10.9, TUNNEL_FILL),
]
LINE_Y = 4.3  # centre of the tunnel-segment groups
SEG_H = 1.4  # height of a tunnel-segment group
SHAFT = 101


def tunnel_segment(page, number, title, x0, x1, fill):
    """Group: tunnel box, label, flow arrow with its text, fire and train symbols."""
    w = x1 - x0
    h = SEG_H
    children = [
        box(page, "Tunnel_Box", w / 2, 0.7, w, 0.7, fill),
        text_box(page, "Segment_Label", w / 2, 1.22, w, 0.3, "%d  %s" % (number, title), PT9),
        arrow(page, "Arrow_ZP02", w * 0.25, 0.55, w * 0.75, 0.55),
        text_box(page, "airflow_text_ZP02", w / 2, 0.17, w, 0.3, "Airflow?", PT9),
        symbol(page, "Fire", 0.35, 0.82, 0.22, 0.3, FLAME, FIRE_FILL),
        symbol(page, "Train", w - 0.75, 0.82, 0.9, 0.22, TRAIN, TRAIN_FILL),
    ]
    return group(page, "Segment %d" % number, (x0 + x1) / 2, LINE_Y, w, h, [("Tunnel_Segment_ZP01", number)], children)


def shaft_segment(page, number, x):
    """The vent shaft rises from the line at x: a vertical box and an upward arrow;
    no fire or train symbols (the updater skips them when they are missing)."""
    w, h = 1.8, 1.5
    box_w = 0.45
    children = [
        box(page, "Shaft_Box", box_w / 2, h / 2, box_w, h, SHAFT_FILL),
        arrow(page, "Arrow_ZP02", box_w / 2, 0.3, box_w / 2, h - 0.3),
        text_box(page, "Segment_Label", box_w + 0.65, h - 0.25, 1.3, 0.3, "%d  Vent shaft" % number, PT9, align=0),
        text_box(page, "airflow_text_ZP02", box_w + 0.65, h / 2, 1.3, 0.3, "Airflow?", PT9, align=0),
    ]
    bottom = LINE_Y + 0.35  # top of the tunnel boxes
    return group(page, "Segment %d" % number, x - box_w / 2 + w / 2, bottom + h / 2, w, h,
                 [("Tunnel_Segment_ZP01", number)], children)


def value_block(page, row, number, text_name, placeholder, label, x, y):
    """Airflow or velocity block: a framed arrow with the value under it."""
    w, h = 1.6, 0.75
    children = [
        box(page, "Block_Frame", w / 2, h / 2, w, h, BLOCK_FILL, GREY),
        text_box(page, "Block_Label", w / 2, h - 0.14, w, 0.22, label, PT8, color=GREY),
        arrow(page, "Arrow_ZP02", 0.35, 0.4, w - 0.35, 0.4),
        text_box(page, text_name, w / 2, 0.15, w, 0.22, placeholder, PT9, bold=True),
    ]
    return group(page, "%s %d" % (row, number), x, y, w, h, [(row, number)], children)


def temperature_block(page, segment, sub, x, y):
    """Temperature block: airflow arrow and text, air and wall temperatures and the
    actual airflow of one subsegment."""
    w, h = 2.9, 1.45
    lx, vx = 0.85, 2.1  # centres of the label and value columns
    rows = [
        ("Air temperature (F)", "air_temp_text_ZP02", "Air Temp?"),
        ("Wall temperature (F)", "wall_temp_text_ZP02", "Wall Temp?"),
        ("Actual airflow (cfm)", "actual_airflow_text_ZP02", "Actual Flow?"),
    ]
    children = [
        box(page, "Block_Frame", w / 2, h / 2, w, h, BLOCK_FILL, GREY),
        text_box(page, "Block_Label", w / 2, h - 0.15, w, 0.25, "Segment %d, subsegment %d" % (segment, sub), PT9,
                 bold=True),
        arrow(page, "Arrow_ZP02", 0.25, h - 0.42, 1.2, h - 0.42),
        text_box(page, "airflow_text_ZP02", vx, h - 0.42, 1.4, 0.22, "Airflow?", PT9),
    ]
    for k, (label, name, placeholder) in enumerate(rows):
        ry = h - 0.70 - 0.24 * k
        children.append(text_box(page, "Row_Label", lx, ry, 1.5, 0.22, label, PT8, align=0, color=GREY))
        children.append(text_box(page, name, vx, ry, 1.4, 0.22, placeholder, PT9))
    return group(page, "Temperature %d-%d" % (segment, sub), x, y, w, h,
                 [("Temperature_seg_ZP02", segment), ("temperature_sub_ZP02", sub)], children)


def page_shapes():
    page = Page()
    shapes = [
        text_box(page, "Title", 4.1, 7.75, 7.4, 0.4, "Harbour Line: airflow, temperatures and trains", PT14, align=0,
                 bold=True)
    ]
    # Header: a label and the text Kelvane fills, per line.
    header = [
        ("Run", "ZP01_SimNam", "run name"),
        ("Output file time", "ZP01_FileTime", "file time"),
        ("Simulation time (s)", "ZP01_SimTime", "time"),
    ]
    for k, (label, name, placeholder) in enumerate(header):
        y = 7.3 - 0.26 * k
        shapes.append(text_box(page, "Header_Label", 1.45, y, 1.5, 0.24, label + ":", PT10, align=0, color=GREY))
        shapes.append(text_box(page, name, 3.5, y, 2.6, 0.24, placeholder, PT10, align=0, bold=True))
    shapes.append(
        text_box(page, "Legend", 9.1, 7.3, 4.2, 0.6,
                 "Flows in cfm, velocities in fpm, temperatures in deg F. Fire and train symbols show "
                 "where a fire source is active and where a train is.", PT8, align=0, color=GREY))
    # Portals, the line segments and the shaft.
    shapes.append(text_box(page, "Portal_Label", 0.7, LINE_Y - 0.53, 1.2, 0.25, "West portal", PT8, color=GREY))
    shapes.append(text_box(page, "Portal_Label", 10.9, LINE_Y - 0.53, 1.2, 0.25, "East portal", PT8, color=GREY))
    for number, title, x0, x1, fill in SEGMENTS:
        shapes.append(tunnel_segment(page, number, title, x0, x1, fill))
    shapes.append(shaft_segment(page, SHAFT, 6.9))
    shapes.append(value_block(page, "Airflow_ZP02", SHAFT, "airflow_text_ZP02", "Airflow?", "Shaft airflow (cfm)", 9.4, 5.85))
    # Velocity blocks under the line segments.
    for number, _title, x0, x1, _fill in SEGMENTS:
        shapes.append(value_block(page, "Velocity_ZP02", number, "velocity_text_ZP02", "Velocity?", "Air velocity (fpm)",
                                  (x0 + x1) / 2, 2.95))
    # Temperature blocks at the bottom: the middle subsegment of each line segment.
    for k, (segment, sub) in enumerate([(1, 2), (2, 1), (3, 2)]):
        shapes.append(temperature_block(page, segment, sub, 2.3 + 3.55 * k, 1.35))
    return "".join(shapes), page.text_styles


# --- package parts ----------------------------------------------------------------


def content_types():
    overrides = [
        ("/visio/document.xml", "application/vnd.ms-visio.drawing.main+xml"),
        ("/visio/pages/pages.xml", "application/vnd.ms-visio.pages+xml"),
        ("/visio/pages/page1.xml", "application/vnd.ms-visio.page+xml"),
        ("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"),
        ("/docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml"),
    ]
    return (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        + "".join('<Override PartName="%s" ContentType="%s"/>' % o for o in overrides)
        + "</Types>"
    )


def relationships(rels):
    return (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        + "".join('<Relationship Id="%s" Type="%s" Target="%s"/>' % r for r in rels)
        + "</Relationships>"
    )


def root_rels():
    return relationships(
        [
            ("rId1", "http://schemas.microsoft.com/visio/2010/relationships/document", "visio/document.xml"),
            ("rId2", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
             "docProps/core.xml"),
            ("rId3", "http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties",
             "docProps/app.xml"),
        ]
    )


def document(text_styles):
    """Document settings, the one font, the base style that every shape uses
    and the text styles of the text shapes."""
    style_cells = "".join(
        [
            cell("EnableLineProps", 1),
            cell("EnableFillProps", 1),
            cell("EnableTextProps", 1),
            cell("HideForApply", 0),
            cell("LineWeight", 0.01041666666666667),
            cell("LineColor", 0),
            cell("LinePattern", 1),
            cell("Rounding", 0),
            cell("BeginArrow", 0),
            cell("EndArrow", 0),
            cell("BeginArrowSize", 2),
            cell("EndArrowSize", 2),
            cell("LineCap", 0),
            cell("FillForegnd", 1),
            cell("FillBkgnd", 0),
            cell("FillPattern", 1),
            cell("FillForegndTrans", 0),
            cell("FillBkgndTrans", 0),
            cell("LeftMargin", 0.05),
            cell("RightMargin", 0.05),
            cell("TopMargin", 0.03),
            cell("BottomMargin", 0.03),
            cell("VerticalAlign", 1),
            cell("TextBkgnd", 0),
        ]
    )
    style_sections = (
        "<Section N='Character'><Row IX='0'>%s</Row></Section>"
        % (cell("Font", "Calibri") + cell("Color", 0) + cell("Style", 0) + cell("Size", PT10, u="PT"))
        + "<Section N='Paragraph'><Row IX='0'>%s</Row></Section>" % cell("HorzAlign", 1)
    )
    return (
        XML_DECL + "<VisioDocument %s>" % VISIO_ROOT
        + "<DocumentSettings TopPage='0' DefaultTextStyle='0' DefaultLineStyle='0' DefaultFillStyle='0' "
        "DefaultGuideStyle='0'><GlueSettings>9</GlueSettings><SnapSettings>65847</SnapSettings>"
        "<SnapExtensions>34</SnapExtensions><SnapAngles/><DynamicGridEnabled>1</DynamicGridEnabled>"
        "<ProtectStyles>0</ProtectStyles><ProtectShapes>0</ProtectShapes><ProtectMasters>0</ProtectMasters>"
        "<ProtectBkgnds>0</ProtectBkgnds></DocumentSettings>"
        "<Colors><ColorEntry IX='24' RGB='#7F7F7F'/></Colors>"
        "<FaceNames><FaceName NameU='Calibri' UnicodeRanges='-469750017 -1073732485 9 0' CharSets='536871423 0' "
        "Panose='2 15 5 2 2 2 4 3 2 4' Flags='325'/></FaceNames>"
        "<StyleSheets><StyleSheet ID='0' NameU='No Style' IsCustomNameU='1' Name='No Style' IsCustomName='1'>"
        + style_cells + style_sections + "</StyleSheet>" + text_style_sheets(text_styles) + "</StyleSheets>"
        "<DocumentSheet NameU='TheDoc' IsCustomNameU='1' Name='TheDoc' IsCustomName='1' LineStyle='0' FillStyle='0' "
        "TextStyle='0'>" + cell("OutputFormat", 0) + cell("LockPreview", 0) + cell("AddMarkup", 0)
        + cell("ViewMarkup", 0) + cell("DocLockReplace", 0, u="BOOL") + cell("NoCoauth", 0, u="BOOL")
        + cell("DocLockDuplicatePage", 0, u="BOOL") + cell("PreviewQuality", 0) + cell("PreviewScope", 0)
        + cell("DocLangID", "en-GB") + "</DocumentSheet></VisioDocument>"
    )


def document_rels():
    return relationships([("rId1", "http://schemas.microsoft.com/visio/2010/relationships/pages", "pages/pages.xml")])


def pages():
    sheet = "".join(
        [
            cell("PageWidth", PAGE_WIDTH),
            cell("PageHeight", PAGE_HEIGHT),
            cell("ShdwOffsetX", 0.1181102362204724),
            cell("ShdwOffsetY", -0.1181102362204724),
            cell("PageScale", 0.03937007874015748, u="MM"),
            cell("DrawingScale", 0.03937007874015748, u="MM"),
            cell("DrawingSizeType", 0),
            cell("DrawingScaleType", 0),
            cell("InhibitSnap", 0),
            cell("UIVisibility", 0),
            cell("ShdwType", 0),
            cell("DrawingResizeType", 1),
            cell("PrintPageOrientation", 2),
        ]
    )
    return (
        XML_DECL + "<Pages %s><Page ID='0' NameU='Page-1' Name='Page-1' ViewScale='1' ViewCenterX='%s' "
        "ViewCenterY='%s'><PageSheet LineStyle='0' FillStyle='0' TextStyle='0'>%s</PageSheet><Rel r:id='rId1'/>"
        "</Page></Pages>" % (VISIO_ROOT, num(PAGE_WIDTH / 2), num(PAGE_HEIGHT / 2), sheet)
    )


def pages_rels():
    return relationships([("rId1", "http://schemas.microsoft.com/visio/2010/relationships/page", "page1.xml")])


def page1(shapes):
    return XML_DECL + "<PageContents %s><Shapes>%s</Shapes></PageContents>" % (VISIO_ROOT, shapes)


def app_properties():
    return (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties" '
        'xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">'
        "<Template></Template><Application>Kelvane example generator</Application><ScaleCrop>false</ScaleCrop>"
        '<HeadingPairs><vt:vector size="2" baseType="variant"><vt:variant><vt:lpstr>Pages</vt:lpstr></vt:variant>'
        "<vt:variant><vt:i4>1</vt:i4></vt:variant></vt:vector></HeadingPairs>"
        '<TitlesOfParts><vt:vector size="1" baseType="lpstr"><vt:lpstr>Page-1</vt:lpstr></vt:vector></TitlesOfParts>'
        "<Company></Company><LinksUpToDate>false</LinksUpToDate><SharedDoc>false</SharedDoc>"
        "<HyperlinksChanged>false</HyperlinksChanged><AppVersion>16.0000</AppVersion></Properties>"
    )


def core_properties():
    return (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" '
        'xmlns:dcmitype="http://purl.org/dc/dcmitype/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
        "<dc:title>Harbour Line diagram template</dc:title><dc:creator>Kelvane developers</dc:creator>"
        "<cp:lastModifiedBy>Kelvane developers</cp:lastModifiedBy>"
        '<dcterms:created xsi:type="dcterms:W3CDTF">%s</dcterms:created>'
        '<dcterms:modified xsi:type="dcterms:W3CDTF">%s</dcterms:modified>'
        "<dc:language>en-GB</dc:language></cp:coreProperties>" % (FIXED_W3CDTF, FIXED_W3CDTF)
    )


def members():
    shapes, text_styles = page_shapes()
    return [
        ("[Content_Types].xml", content_types()),
        ("_rels/.rels", root_rels()),
        ("docProps/app.xml", app_properties()),
        ("docProps/core.xml", core_properties()),
        ("visio/document.xml", document(text_styles)),
        ("visio/_rels/document.xml.rels", document_rels()),
        ("visio/pages/pages.xml", pages()),
        ("visio/pages/_rels/pages.xml.rels", pages_rels()),
        ("visio/pages/page1.xml", page1(shapes)),
    ]


def write_package(path):
    with zipfile.ZipFile(path, "w") as z:
        for name, text in members():
            info = zipfile.ZipInfo(name, FIXED_DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, text.encode("utf-8"))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    write_package(out)
    print("wrote " + out)


if __name__ == "__main__":
    main()
