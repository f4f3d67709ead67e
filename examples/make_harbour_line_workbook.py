# Writes examples/harbour-line-input.xlsx, Kelvane's example input workbook:
# the Harbour Line of the example output file (a west tunnel, a station, an
# east tunnel, a vent shaft from the station's east end to the street and a
# six-car train running east) as one worksheet per SES input form, in IP
# units, with an Iteration worksheet of three variants (train headway and
# ambient temperature).
#
# The network here is numbered so that SES can build it: four sections (three
# line sections and the shaft) joined at five nodes. The values are a small
# worked example, not a design.
#
# Only the standard library is used. The package is written the same way
# every time (fixed member order and dates), so that the committed workbook
# can be checked against this script.
#
# Usage: python3 make_harbour_line_workbook.py OUT_PATH
import re
import sys
import zipfile
from xml.sax.saxutils import escape

# ---- cells ----------------------------------------------------------------------------------


def cell_position(ref):
    """(row, column) counted from 1 of an Excel reference such as "AE5"."""
    m = re.fullmatch(r"([A-Z]+)([0-9]+)", ref)
    col = 0
    for ch in m.group(1):
        col = col * 26 + (ord(ch) - ord("A") + 1)
    return int(m.group(2)), col


def column_letters(col):
    letters = ""
    while col:
        col, rem = divmod(col - 1, 26)
        letters = chr(ord("A") + rem) + letters
    return letters


class Sheet:
    def __init__(self, name, note):
        self.name = name
        self.cells = {}  # (row, col) -> (value, bold)
        self.widths = {}
        self.set("A1", note, bold=True)

    def set(self, ref, value, bold=False):
        if value is not None and value != "":
            self.cells[cell_position(ref)] = (value, bold)
        return self

    def label(self, ref, text):
        return self.set(ref, text, bold=True)

    def row(self, ref, values, bold=False):
        r, c = cell_position(ref)
        for i, v in enumerate(values):
            self.set(column_letters(c + i) + str(r), v, bold)
        return self

    def column(self, ref, values, bold=False):
        r, c = cell_position(ref)
        for i, v in enumerate(values):
            self.set(column_letters(c) + str(r + i), v, bold)
        return self

    def width(self, letters, width):
        self.widths[cell_position(letters + "1")[1]] = width
        return self


SHEETS = []


def sheet(name, note):
    s = Sheet(name, note)
    SHEETS.append(s)
    return s


# ---- Form 1: titles, options, counts, weather -------------------------------------------------

f01 = sheet("F01", "Form 1: titles, options, counts and weather. The values are in column D.")
f01.width("A", 4).width("B", 72).width("C", 8).width("D", 70)
f01.label("B2", "Title lines (up to 20, 80 characters each)")
f01.column("D3", [
    "HARBOUR LINE - EXAMPLE RUN FOR KELVANE",
    "TWO-TRACK TUNNEL WITH ONE UNDERGROUND STATION AND A VENT SHAFT",
    "EVENING PEAK, ONE TRAIN TYPE, 600 SECONDS",
    "WRITTEN BY THE KELVANE DEVELOPERS AS A SMALL WORKED EXAMPLE",
])
FORM_1 = [
    # (row, form, label, value)
    (23, "1B", "Design hour", 18.0),
    (24, "", "Design month", 8),
    (25, "", "Design year", 2026),
    (26, "1C", "Train performance option", 1),
    (27, "", "Temperature / humidity simulation option", 2),
    (28, "", "Humidity display option", 1),
    (29, "", "Environmental control load evaluation option", 0),
    (30, "", "Heat sink summary print option", 0),
    (31, "", "Supplementary output option", 0),
    (32, "", "Allowable simulation errors", 0),
    (33, "", "Allowable input errors", 0),
    (34, "1D", "Number of line segments", 3),
    (35, "", "Total number of sections", 4),
    (36, "", "Number of ventilation shaft sections", 1),
    (37, "", "Number of nodes", 5),
    (38, "", "Number of branched junctions", 1),
    (39, "", "Number of unsteady heat sources", 0),
    (40, "", "Number of fan types", 0),
    (41, "1E", "Number of train routes", 1),
    (42, "", "Number of train types", 1),
    (43, "", "Number of environmental control zones", 0),
    (44, "", "Fan stopping / windmilling option", 1),
    (45, "", "Number of trains in operation at initialization", 1),
    (46, "", "Number of impulse fan types", 0),
    (47, "", "Initialization file writing option", 0),
    (48, "", "Initialization file reading option (file name in G48)", 0),
    (49, "1F", "Ambient air dry-bulb temperature (deg F)", 85.0),
    (50, "", "Ambient air wet-bulb temperature (deg F)", 72.0),
    (51, "", "Ambient barometric pressure (in. Hg)", 29.92),
    (52, "", "Morning ambient air dry-bulb temperature (deg F)", 75.0),
    (53, "", "Morning ambient air wet-bulb temperature (deg F)", 65.0),
    (54, "", "Evening or off-hour ambient air dry-bulb temperature (deg F)", 85.0),
    (55, "", "Evening or off-hour ambient air wet-bulb temperature (deg F)", 72.0),
    (56, "", "Amplitude of annual temperature fluctuation (deg F)", 20.0),
    (57, "1G", "Average patron weight (lb)", 160.0),
    (58, "", "Propulsion and braking heat taken by the trackway exhaust, train stopped (%)", 0.0),
    (59, "", "Propulsion and braking heat taken by the trackway exhaust, train moving (%)", 0.0),
    (60, "", "Auxiliary and passenger heat taken by the trackway exhaust, train stopped (%)", 0.0),
    (61, "", "Auxiliary and passenger heat taken by the trackway exhaust, train moving (%)", 0.0),
    (62, "", "Maximum train speed at which the trackway exhaust system operates (mph)", 55.0),
    (63, "", "Fire simulation option", 0),
    (65, "1H", "Form 1H (rows 65 to 69) is written to SI input files only", None),
]
for row, form, text, value in FORM_1:
    if form:
        f01.label("C%d" % row, "Form " + form)
    f01.set("B%d" % row, text).set("D%d" % row, value)

# ---- Forms 2 to 7: the network ------------------------------------------------------------------

f02a = sheet("F02A", "Form 2A: line sections, one row each from row 5.")
f02a.row("B4", ["Section", "Start node", "End node", "Line segments", "Initial airflow (cfm)"], bold=True)
f02a.row("B5", [1, 1, 2, 1]).row("B6", [2, 2, 3, 1]).row("B7", [3, 3, 4, 1])

f02b = sheet("F02B", "Form 2B: ventilation shaft sections, one row each from row 5.")
f02b.row("B4", ["Section", "Start node", "End node"], bold=True)
f02b.row("B5", [4, 3, 5])

f03 = sheet("F03", "Form 3: line segments, one row each from row 5 (more rows for more heat sources or ranges).")
f03.width("D", 34)
f03.row("B4", ["Segment", "Type", "Title", "Length (ft)", "Area (sq ft)", "Stack height (ft)", "Grade (%)"],
        bold=True)
f03.row("J4", ["Perimeter 1 (ft)", "Perimeter 2 (ft)"], bold=True)
f03.row("R4", ["Roughness 1 (ft)", "Roughness 2 (ft)"], bold=True)
f03.row("Z4", ["Loss forward +", "Loss forward -", "Loss backward +", "Loss backward -", "Wetted wall (%)",
               "Subsegments", "Heat sources"], bold=True)
f03.row("AG4", ["From sub", "To sub", "Source type", "Sensible (Btu/h)", "Latent (Btu/h)", "Heat source"],
        bold=True)
f03.row("AM4", ["From sub", "To sub", "Wall (deg F)", "Dry-bulb (deg F)", "Wet-bulb (deg F)"], bold=True)
SEGMENTS = [
    # row, segment, type, title, length, area, perimeters, roughness, losses, wetted, subs, heat
    (5, 1, 1, "WEST PORTAL TO HARBOUR STATION", 1500.0, 300.0, [46.0, 22.0], [0.027, 0.030],
     [0.0, 0.0, 0.5, 0.0], 5.0, 3, None),
    (6, 2, 2, "HARBOUR STATION PLATFORM", 600.0, 700.0, [82.0, 40.0], [0.029, 0.031],
     [0.0, 0.0, 0.0, 0.0], 10.0, 2, [1, 2, 1, 23400.0, 10530.0, "PATRONS AND LIGHTING"]),
    (7, 3, 1, "HARBOUR STATION TO EAST PORTAL", 1800.0, 300.0, [46.0, 22.0], [0.027, 0.030],
     [0.0, 0.5, 0.0, 0.0], 5.0, 3, None),
]
for row, seg, typ, title, length, area, perimeters, roughness, losses, wetted, subs, heat in SEGMENTS:
    f03.row("B%d" % row, [seg, typ, title, length, area, 0.0, 0.0])
    f03.row("J%d" % row, perimeters).row("R%d" % row, roughness)
    f03.row("Z%d" % row, losses + [wetted, subs, 1 if heat else 0])
    if heat:
        f03.row("AG%d" % row, heat)
    f03.row("AM%d" % row, [1, subs, 78.0, 85.0, 72.0])

f04 = sheet("F04", "Form 4: unsteady heat sources, one row each from row 5 (none here).")

f05 = sheet("F05", "Form 5: ventilation shafts, one row each from row 5 (a row per shaft segment in U:AA).")
f05.width("D", 30)
f05.row("B4", ["Segment", "Type", "Title", "Shaft segments", "Subsegments", "Grate free area (sq ft)",
               "Max. grate outflow (fpm)", "Wall (deg F)", "Dry-bulb (deg F)", "Wet-bulb (deg F)",
               "Stack height (ft)"], bold=True)
f05.row("U4", ["Length (ft)", "Area (sq ft)", "Perimeter (ft)", "Loss forward +", "Loss forward -",
               "Loss backward +", "Loss backward -"], bold=True)
f05.row("B5", [101, 1, "STATION VENT SHAFT TO STREET", 1, 1, 150.0, 1000.0, 78.0, 85.0, 72.0, 120.0])
f05.row("U5", [120.0, 150.0, 50.0, 1.5, 1.5, 0.0, 0.0])

f06 = sheet("F06", "Form 6: nodes, one row each from row 5.")
f06.row("B4", ["Node", "Aerodynamic type", "Thermodynamic type"], bold=True)
f06.label("E4", "Boundary values (thermodynamic type 3; 0 takes the ambient values)")
f06.label("S4", "T junction (aerodynamic type 3): branch sections and aspect ratio")
for row, node, aero, thermo in [(5, 1, 0, 3), (6, 2, 0, 1), (7, 3, 3, 1), (8, 4, 0, 3), (9, 5, 0, 3)]:
    f06.row("B%d" % row, [node, aero, thermo])
    if thermo == 3:
        f06.row("E%d" % row, [0.0] * 6)
f06.row("S7", [2, 3, 4, 1.0])

f07 = sheet("F07", "Form 7: fan types, one row each from row 5 (none here).")
f07c = sheet("F07C", "Form 7C: jet fan types, one row each from row 5 (none here).")
f07d = sheet("F07D", "Form 7D: one row each from row 5 (none here).")

# ---- Forms 8 to 10: trains ---------------------------------------------------------------------

f08a = sheet("F08A", "Form 8A: train routes, one row each from row 5.")
f08a.width("B", 30)
f08a.row("B4", ["Title", "Scheduling origin (ft)", "Train groups", "Track sections", "Delay before first train (s)",
                "", "Minimum coasting speed (mph)", "Coasting option"], bold=True)
f08a.row("B5", ["EASTBOUND HARBOUR LINE", 0.0, 2, 3, 0, 1, 20.0, 0])

f08b = sheet("F08B", "Form 8B: the train groups after the first, from row 4; three columns per route.")
f08b.row("B3", ["Trains", "Train type", "Headway (s)"], bold=True)
f08b.row("B4", [5, 1, 120.0])

f08c = sheet("F08C", "Form 8C: track sections, one row each from row 5; eight columns per route.")
f08c.row("B4", ["Forward end (ft)", "Radius of curvature (ft)", "Grade (%)", "", "Maximum speed (mph)",
                "Energy sector", "Coasting parameter"], bold=True)
f08c.row("B5", [1500.0, 0.0, 0.0, None, 50.0, 1, 1])
f08c.row("B6", [2100.0, 0.0, 0.0, None, 30.0, 1, 1])
f08c.row("B7", [4500.0, 0.0, 0.0, None, 50.0, 1, 1])

f08d = sheet("F08D", "Form 8D: scheduled stops; three columns per route.")
f08d.label("B2", "Number of scheduled stops").set("D2", 1)
f08d.label("B3", "Persons aboard at the scheduling origin").set("D3", 200)
f08d.row("B6", ["Front of train stops at (ft)", "Dwell time (s)", "Persons entering"], bold=True)
f08d.row("B7", [2050.0, 30.0, 100])

f08e = sheet("F08E", "Form 8E: speed-time points (train performance options 2 and 3; not used here).")

f08f = sheet("F08F", "Form 8F: the sections each route passes through; three columns per route.")
f08f.label("B2", "Number of sections on the route").set("D2", 3)
f08f.label("B3", "Distance from route origin to portal (ft)").set("D3", 0.0)
f08f.label("B5", "Sections in order (negative: against the section)")
f08f.column("D5", [1, 2, 3])

f09 = sheet("F09", "Form 9: train types, one column each from column F; the rows are the form's values.")
f09.width("B", 70).width("F", 36)
TRAIN = [
    (3, "9A", "Train type name", "SIX-CAR METRO TRAIN"),
    (4, "", "Cars per train", 6),
    (5, "", "Powered cars per train", 4),
    (6, "", "Train length (ft)", 450.0),
    (7, "", "Frontal area (sq ft)", 95.0),
    (8, "9B", "Car perimeter (ft)", 36.0),
    (9, "", "Skin friction coefficient", 0.021),
    (10, "", "Drag coefficient weighted total truck area (sq ft)", 0.0),
    (11, "", "Front of train drag coefficient", 0.45),
    (13, "9C", "Auxiliary sensible heat per empty car (Btu/h)", 60000.0),
    (14, "", "Auxiliary latent heat per empty car (Btu/h)", 0.0),
    (15, "", "Sensible heat per patron (Btu/h)", 500.0),
    (16, "", "Latent heat per patron (Btu/h)", 220.0),
    (17, "", "Auxiliary power per empty car (kW)", 30.0),
    (18, "", "Auxiliary power per patron (kW)", 0.1),
    (19, "9D", "Grid element weight, acceleration / deceleration (lb)", 0.0),
    (20, "", "", 300.0),
    (21, "", "Element diameter, acceleration / deceleration (in.)", 0.0),
    (22, "", "", 5.0),
    (23, "", "Convection area, acceleration / deceleration (sq ft)", 0.0),
    (24, "", "", 30.0),
    (25, "", "Radiation area, acceleration / deceleration (sq ft)", 0.0),
    (26, "", "", 24.0),
    (27, "", "Emissivity, acceleration / deceleration", 0.0),
    (28, "", "", 0.9),
    (29, "", "Specific heat, acceleration / deceleration (Btu/lb-deg F)", 0.0),
    (30, "", "", 0.109),
    (31, "", "Initial grid temperature, acceleration / deceleration (deg F)", 85.0),
    (32, "", "", 85.0),
    (35, "9E", "Average empty car weight (tons)", 32.0),
    (36, "", "Motors per powered car", 4),
    (37, "", "Rolling resistance coefficients: first (lb/ton), second (lb), third (lb/ton-mph)", 1.3),
    (38, "", "", 116.0),
    (39, "", "", 0.045),
    (40, "", "Acceleration resistance of rotating parts ((lb/ton)/(mph/s))", 8.8),
    (41, "9F", "Motor name", "TRACTION MOTOR"),
    (42, "", "Wheel diameter, manufacturer / vehicle (in.)", 33.0),
    (43, "", "", 32.0),
    (44, "", "Gear ratio, manufacturer / vehicle", 6.0),
    (45, "", "", 6.0),
    (46, "", "Supply voltage, manufacturer / vehicle (V)", 750.0),
    (47, "", "", 750.0),
    (48, "", "Motor terminal voltage at base speed (V)", 375.0),
    (49, "9G", "Train speeds of the motor data (mph)", 10.0),
    (50, "", "", 20.0),
    (51, "", "", 40.0),
    (52, "", "", 60.0),
    (53, "", "Tractive effort at those speeds (lb)", 6000.0),
    (54, "", "", 6000.0),
    (55, "", "", 3000.0),
    (56, "", "", 2000.0),
    (57, "", "Motor current at those speeds (A)", 600.0),
    (58, "", "", 600.0),
    (59, "", "", 600.0),
    (60, "", "", 600.0),
    (61, "", "Train controller option (2: chopper)", 2),
    (62, "9H", "Line current per powered car (A)", 50.0),
    (63, "", "", 800.0),
    (64, "", "", 800.0),
    (65, "", "", 800.0),
    (66, "", "", 800.0),
    (67, "", "Chopper efficiency from zero to speed U1 (%)", 95.0),
    (68, "", "Speed U1 (mph)", 60.0),
    (69, "", "Chopper efficiency above U1 (%)", 85.0),
    (70, "", "Regenerative braking effectiveness (%)", 0.0),
    (71, "", "On-board flywheel option (1: none)", 1),
    (87, "9I", "Form 9I (the fifth value is the internal motor resistance, ohms)", 0.0),
    (88, "", "", 0.0),
    (89, "", "", 0.0),
    (90, "", "", 0.0),
    (91, "", "", 0.02),
    (92, "9J", "Maximum acceleration (mph/s)", 2.5),
    (93, "", "Normal deceleration from speed V1 to zero (mph/s)", 3.0),
    (94, "", "Speed V1 (mph)", 60.0),
    (95, "", "Normal deceleration at speed V2 (mph/s)", 2.0),
    (96, "", "Speed V2 (mph)", 80.0),
]
for row, form, text, value in TRAIN:
    if form:
        f09.label("C%d" % row, "Form " + form)
    if text:
        f09.set("B%d" % row, text)
    f09.set("F%d" % row, value)

f10 = sheet("F10", "Form 10: trains in operation at the start, one row each from row 5.")
f10.row("B4", ["Location (ft)", "Speed (mph)", "Route", "Train type", "Acceleration grid (deg F)",
               "Deceleration grid (deg F)"], bold=True)
f10.row("B5", [300.0, 0.0, 1, 1, 125.0, 97.0, 0, 0])

# ---- Forms 11 to 14 ------------------------------------------------------------------------------

f11a = sheet("F11A", "Form 11A: environmental control zones, one row each from row 5 (none here).")
f11b = sheet("F11B", "Form 11B: the sections of each zone, one column per zone from row 3 (none here).")

f12 = sheet("F12", "Form 12: control groups, one row each from row 5.")
f12.label("B2", "Temperature tabulation increment (deg F)").set("D2", 5.0)
f12.label("B3", "Number of control groups").set("D3", 1)
f12.row("B4", ["Intervals", "Interval length (s)", "Abbreviated prints per detail print", "Summary option",
               "Aerodynamic cycles", "Thermodynamic cycles"], bold=True)
f12.row("B5", [10, 60.0, 0, 3, 1, 2])

f13 = sheet("F13", "Form 13: program controls in row 4.")
f13.row("B3", ["Time increment (1/100 s)", "Simulation time (s)", "Cycles per train evaluation",
               "Thermodynamic cycles per wall evaluation"], bold=True)
f13.row("B4", [10, 600.0, 10, 0])

f14ab = sheet("F14AB", "Form 14: cooling pipes, one row each from row 4 (none here).")
f14c = sheet("F14C", "Form 14C: cooling pipe connections, one column per pipe from row 4 (none here).")

# ---- Iterations -----------------------------------------------------------------------------------

it = sheet("Iteration", "Iterations: one input file per row from row 6, named by column B.")
it.width("B", 24).width("C", 20).width("D", 20)
it.label("A2", "Row 3, from column C, names the cell each column changes, as a text such as ='F08B'!$D$4 "
         "(in Excel type an apostrophe first so that it stays a text).")
it.row("A3", ["No.", "File name"], bold=True)
it.row("C3", ["='F08B'!$D$4", "='F01'!$D$49"], bold=True)
it.row("C4", ["Headway (s)", "Ambient dry-bulb (deg F)"])
it.row("A6", [1, "harbour-headway-120", 120.0, 85.0])
it.row("A7", [2, "harbour-headway-180", 180.0, 85.0])
it.row("A8", [3, "harbour-hot-day", 120.0, 95.0])

# ---- the package ------------------------------------------------------------------------------------

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"
XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'


def number_text(v):
    if isinstance(v, bool):
        raise ValueError("no logical values in this workbook")
    if isinstance(v, int):
        return str(v)
    text = repr(float(v))
    return text[:-2] if text.endswith(".0") else text


def cell_xml(row, col, value, bold):
    ref = column_letters(col) + str(row)
    style = ' s="1"' if bold else ""
    if isinstance(value, str):
        return '<c r="%s"%s t="inlineStr"><is><t xml:space="preserve">%s</t></is></c>' % (ref, style, escape(value))
    return '<c r="%s"%s><v>%s</v></c>' % (ref, style, number_text(value))


def sheet_xml(s):
    out = [XML_HEAD, '<worksheet xmlns="%s">' % MAIN]
    if s.widths:
        out.append("<cols>")
        for col in sorted(s.widths):
            out.append('<col min="%d" max="%d" width="%g" customWidth="1"/>' % (col, col, s.widths[col]))
        out.append("</cols>")
    out.append("<sheetData>")
    rows = sorted({r for r, _ in s.cells})
    for r in rows:
        out.append('<row r="%d">' % r)
        for c in sorted(c for rr, c in s.cells if rr == r):
            value, bold = s.cells[(r, c)]
            out.append(cell_xml(r, c, value, bold))
        out.append("</row>")
    out.append("</sheetData></worksheet>")
    return "".join(out)


def package():
    members = []
    overrides = "".join(
        '<Override PartName="/xl/worksheets/sheet%d.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' % (i + 1)
        for i in range(len(SHEETS)))
    members.append(("[Content_Types].xml", XML_HEAD +
                    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                    '<Default Extension="xml" ContentType="application/xml"/>'
                    '<Override PartName="/xl/workbook.xml" '
                    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
                    '<Override PartName="/xl/styles.xml" '
                    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
                    + overrides + "</Types>"))
    members.append(("_rels/.rels", XML_HEAD + '<Relationships xmlns="%s">'
                    '<Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/>'
                    "</Relationships>" % (PKG_REL, REL)))
    sheets = "".join('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (escape(s.name), i + 1, i + 1)
                     for i, s in enumerate(SHEETS))
    members.append(("xl/workbook.xml", XML_HEAD + '<workbook xmlns="%s" xmlns:r="%s"><bookViews><workbookView/>'
                    "</bookViews><sheets>%s</sheets></workbook>" % (MAIN, REL, sheets)))
    rels = "".join('<Relationship Id="rId%d" Type="%s/worksheet" Target="worksheets/sheet%d.xml"/>'
                   % (i + 1, REL, i + 1) for i in range(len(SHEETS)))
    rels += '<Relationship Id="rId%d" Type="%s/styles" Target="styles.xml"/>' % (len(SHEETS) + 1, REL)
    members.append(("xl/_rels/workbook.xml.rels", XML_HEAD + '<Relationships xmlns="%s">%s</Relationships>'
                    % (PKG_REL, rels)))
    members.append(("xl/styles.xml", XML_HEAD + '<styleSheet xmlns="%s">'
                    '<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font>'
                    '<font><b/><sz val="11"/><name val="Calibri"/></font></fonts>'
                    '<fills count="2"><fill><patternFill patternType="none"/></fill>'
                    '<fill><patternFill patternType="gray125"/></fill></fills>'
                    '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
                    '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
                    '<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
                    '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/></cellXfs>'
                    '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
                    "</styleSheet>" % MAIN))
    for i, s in enumerate(SHEETS):
        members.append(("xl/worksheets/sheet%d.xml" % (i + 1), sheet_xml(s)))
    return members


def write(path):
    with zipfile.ZipFile(path, "w") as z:
        for name, text in package():
            info = zipfile.ZipInfo(name, date_time=(2026, 12, 14, 9, 30, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = 0o644 << 16
            z.writestr(info, text.encode("utf-8"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python3 make_harbour_line_workbook.py OUT_PATH")
    write(sys.argv[1])
