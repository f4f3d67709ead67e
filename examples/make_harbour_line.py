# Writes examples/harbour-line.OUT, Kelvane's bundled example: a small
# fictional SES run in IP units (three line segments, a vent shaft, one train,
# wall lines, three detailed prints and one summary interval), with Windows
# line ends as SES writes them. Usage: python3 make_harbour_line.py OUT_PATH
import math

L = []          # output lines (without line feeds)
page = [0]

def build(*parts):
    """Joins (text, end column) pairs into one line, each text ending at its 1-based column."""
    s = ""
    for text, end in parts:
        col = end - len(text)
        if col < len(s):
            col = len(s) + 1
        s += " " * (col - len(s)) + text
    return s

def header():
    page[0] += 1
    L.append("\f       SES VER 4.10                   HARBOUR LINE - EXAMPLE RUN FOR KELVANE                       PAGE:%6d" % page[0])
    L.append("")
    L.append("")

def footer():
    L.append("       FILE: harbour-line.inp                                                        SIMULATION TIME: 14 DEC 2026 09:30:00")

def blank(n=1):
    L.extend([""] * n)

# ---- page 1: banner --------------------------------------------------------------
header()
blank(2)
L.append(" " * 44 + "SUBWAY ENVIRONMENT SIMULATION")
blank()
L.append(" " * 50 + "SIMULATION OF")
blank()
L.append(" " * 25 + "HARBOUR LINE - EXAMPLE RUN FOR KELVANE")
blank()
L.append(" " * 25 + "TWO-TRACK TUNNEL WITH ONE UNDERGROUND STATION AND A VENT SHAFT")
blank()
L.append(" " * 25 + "EVENING PEAK, ONE TRAIN, 60 SECONDS")
blank()
L.append(" " * 25 + "WRITTEN BY THE KELVANE DEVELOPERS AS A SMALL WORKED EXAMPLE")
blank()
L.append(" " * 36 + "DESIGN TIME 1800 HRS   AUGUST     2026")
blank(8)
footer()

# ---- page 2: general data ----------------------------------------------------------
header()
L.append(" " * 43 + "INPUT VERIFICATION OF GENERAL DATA")
blank()
L.append(" " * 111 + "FORM 1C")
def opt(label, value, text=""):
    # Label at column 29, value ending at column 83, as the general data page prints them.
    s = (" " * 28 + label).ljust(83 - len(str(value))) + str(value)
    if text:
        s += "     " + text
    L.append(s)
    blank()
opt("TRAIN PERFORMANCE OPTION", 1, "IMPLICIT")
opt("TEMPERATURE / HUMIDITY SIMULATION OPTION", 2, "YES - EVAPORATION")
opt("HUMIDITY DISPLAY OPTION", 1, "HUMIDITY RATIO")
opt("ENVIRONMENTAL CONTROL LOAD EVALUATION OPTION", 0, "BYPASS")
opt("HEAT SINK SUMMARY PRINT OPTION", 0, "BYPASS")
opt("SUPPLEMENTARY OUTPUT OPTION", 0)
opt("ALLOWABLE SIMULATION ERRORS", 0)
opt("ALLOWABLE INPUT ERRORS", 0)
blank()
L.append((" " * 28 + "NUMBER OF LINE SEGMENTS").ljust(82) + "3" + " " * 28 + "FORM 1D")
blank()
opt("TOTAL NUMBER OF SECTIONS", 3)
opt("NUMBER OF VENTILATION SHAFT SECTIONS", 1)
opt("NUMBER OF NODES", 4)
opt("NUMBER OF BRANCHED JUNCTIONS", 1)
opt("NUMBER OF UNSTEADY HEAT SOURCES", 0)
opt("NUMBER OF FAN TYPES", 0)
blank()
L.append((" " * 28 + "NUMBER OF TRAIN ROUTES").ljust(82) + "1" + " " * 28 + "FORM 1E")
blank()
opt("NUMBER OF TRAIN TYPES", 1)
opt("NUMBER OF ENVIRONMENTAL CONTROL ZONES", 0)
opt("NUMBER OF TRAINS IN OPERATION AT INITIALIZATION", 1)
opt("NUMBER OF IMPULSE FAN TYPES", 0)
blank(2)
footer()

# ---- page 3: weather --------------------------------------------------------------------
header()
L.append(" " * 43 + "INPUT VERIFICATION OF WEATHER DATA")
blank(2)
L.append("AMBIENT AIR DRY-BULB TEMPERATURE".ljust(88) + "85.0   DEG F           FORM 1F")
blank()
L.append("AMBIENT AIR WET-BULB TEMPERATURE".ljust(88) + "72.0   DEG F")
blank()
L.append("AMBIENT AIR PRESSURE".ljust(87) + "29.92   IN. HG")
blank()
L.append("  AMBIENT HUMIDITY RATIO".ljust(85) + "0.01431   LB/LB OF DRY AIR")
blank()
L.append("MORNING AMBIENT AIR DRY-BULB TEMPERATURE".ljust(88) + "75.0   DEG F")
blank()
L.append("EVENING OR OFF HOUR AMBIENT AIR DRY-BULB TEMPERATURE".ljust(88) + "85.0   DEG F")
blank(2)
L.append("AVERAGE PATRON WEIGHT".ljust(88) + "160.   LBS             FORM 1G")
blank()
L.append("MAXIMUM TRAIN SPEED AT WHICH THE TRACKWAY EXHAUST SYSTEM OPERATES".ljust(88) + "55.0   MPH")
blank()
L.append("FIRE SIMULATION OPTION".ljust(90) + "0   BYPASS")
blank(2)
footer()

# ---- the tunnel -----------------------------------------------------------------------------
segments = [
    # section, segment, title, type, length ft, subsegments, area
    (1, 1, "WEST PORTAL TO HARBOUR STATION", 1, 1500.0, 3, 300.0),
    (2, 2, "HARBOUR STATION PLATFORM", 2, 600.0, 2, 700.0),
    (2, 3, "HARBOUR STATION TO EAST PORTAL", 1, 1800.0, 3, 300.0),
]
shaft = (3, 101, "STATION VENT SHAFT TO STREET", 120.0, 1, 150.0)

for sec, seg, title, typ, length, subs, area in segments:
    header()
    L.append(("INPUT VERIFICATION FOR LINE SEGMENT%5d -%3d           %s" % (sec, seg, title)).ljust(111) + "FORM 3A")
    blank()
    L.append("LINE SEGMENT TYPE".ljust(90) + "%d   (%s)" % (typ, "TUNNEL" if typ == 1 else "STATION"))
    blank()
    L.append("LENGTH".ljust(86) + "%6.2f   FT" % length)
    blank()
    L.append("CROSS SECTION AREA".ljust(87) + "%5.1f   SQ FT" % area)
    blank()
    L.append("NUMBER OF SUBSEGMENTS".ljust(90) + "%d" % subs + " " * 19 + "FORM 3C")
    blank(2)
    footer()

header()
L.append(("INPUT VERIFICATION FOR VENTILATION SHAFT%5d -%3d     %s" % (shaft[0], shaft[1], shaft[2])).ljust(111) + "FORM 5A")
blank()
L.append("SECTION TYPE".ljust(90) + "1   (VENTILATION SHAFT)")
blank()
L.append("NUMBER OF SEGMENTS IN THIS VENT SHAFT".ljust(90) + "1" + " " * 19 + "FORM 5B")
blank()
L.append("NUMBER OF SUBSEGMENTS IN RESULTING EQUIVALENT VENT SHAFT".ljust(90) + "1")
blank()
L.append("GRATE FREE AREA".ljust(87) + "150.0   SQ FT")
blank(2)
footer()

header()
for node in (1, 2, 3, 4):
    L.append("NODE NUMBER".ljust(90) + "%d" % node + " " * 19 + "FORM 6A")
    blank()
footer()

# ---- route and train ------------------------------------------------------------------------------
header()
L.append("INPUT VERIFICATION FOR TRAIN ROUTE  1   EASTBOUND HARBOUR LINE".ljust(111) + "FORM 8A")
blank(2)
L.append(" " * 42 + "SECTION SEQUENCING FOR ROUTE" + " " * 41 + "FORM 8F")
blank(2)
L.append("NUMBER OF SECTIONS THROUGH WHICH ROUTE PASSES".ljust(90) + "2")
blank()
L.append(" " * 26 + "SECTION             SEGMENT           LOCATION OF SEGMENT ALONG ROUTE")
L.append(" " * 26 + "NUMBER              NUMBER               (FEET)            (FEET)")
blank(2)
L.append(" " * 29 + "1" + " " * 19 + "1" + " " * 18 + "   0.0    TO      1500.0")
blank()
L.append(" " * 29 + "2" + " " * 19 + "2" + " " * 17 + "1500.0    TO      2100.0")
L.append(" " * 49 + "3" + " " * 17 + "2100.0    TO      3900.0")
blank(2)
footer()

header()
L.append("INPUT VERIFICATION FOR TRAIN TYPE 1   SIX-CAR METRO TRAIN".ljust(111) + "FORM 9A")
blank(2)
L.append("TOTAL NUMBER OF CARS PER TRAIN".ljust(91) + "6")
blank()
L.append("TOTAL LENGTH OF TRAIN".ljust(87) + "450.0   FT")
blank()
L.append("FRONTAL AREA OF TRAIN".ljust(87) + "95.00   SQ FT")
blank(2)
footer()

# ---- control groups -----------------------------------------------------------------------------------
header()
L.append(" " * 34 + "INPUT VERIFICATION OF CONTROL GROUP INFORMATION" + " " * 30 + "FORM 12")
blank(2)
L.append("NUMBER OF CONTROL GROUPS".ljust(91) + "1")
blank(2)
L.append("  GROUP     NUMBER OF   INTERVAL    NUMBER OF         SUMMARY OPTION                     NUMBER OF      NUMBER OF        TIME OF")
L.append("  NUMBER    INTERVALS    LENGTH    ABBREVIATED                                          CYCLES PER      CYCLES PER      LAST PRINT")
L.append("                                   PRINTS PER                                           AERODYNAMIC    THERMODYNAMIC     IN GROUP")
L.append("                                   DETAIL PRINT                                         EVALUATION      EVALUATION        (SEC)")
blank(3)
L.append("     1          2         30.00         0         3 - SUMMARY AND INITIALIZE                 1               2             60.00")
blank(3)
L.append(" " * 15 + "END OF SES INPUT VERIFICATION.   0 ERRORS WERE FOUND.")
blank()
L.append(" " * 15 + "EXECUTION OF THIS SUBWAY ENVIRONMENT SIMULATION IS TO PROCEED.")
blank(2)
footer()

# ---- prints ---------------------------------------------------------------------------------------------
AMB = 85.0
def airflow_cfm(seg, t):
    base = {1: 182000.0, 2: 174500.0, 3: 168000.0, 101: 7500.0}[seg]
    return base + 950.0 * t / 30.0 * (1 if seg != 101 else -0.2)

def area(seg):
    return {1: 300.0, 2: 700.0, 3: 300.0, 101: 150.0}[seg]

def temp(seg, sub, t):
    return AMB + 0.4 * (seg % 7) + 0.35 * sub + 0.02 * t + (1.5 if seg == 2 else 0.0)

def hum(seg, sub, t):
    return 0.01431 + 0.00004 * sub + 0.000002 * t

def train_loc(t):
    return 300.0 + 45.0 * t  # ft along the route

def train_segment_sub(t):
    x = train_loc(t)
    if x < 1500: return 1, 1 + int(x // 500)
    if x < 2100: return 2, 1 + int((x - 1500) // 300)
    return 3, 1 + int((x - 2100) // 600)

def detail_line(sec, seg, sub, sens, lat, t, first):
    s = "%12d -%3d -%3d" % (sec, seg, sub)
    if sens is None:
        s += " " * 28
    else:
        s += "%14.1f%14.1f" % (sens, lat)
    s += "%16.2f%12.5f" % (temp(seg, sub, t), hum(seg, sub, t))
    if first:
        q = airflow_cfm(seg, t)
        s += "%12.1f%10.1f" % (q, q / area(seg))
    return s

for t in (0.0, 30.0, 60.0):
    header()
    L.append("TIME%10.2f SECONDS                           1 TRAIN(S) ARE OPERATIONAL" % t)
    blank()
    L.append("      R T                                 AIR   COEF. OF   TRACTIVE     MOTOR    LINE    FLYWHEEL     GRID TEMP.     HEAT    HEAT")
    L.append("TRAIN T Y  LOCATION  SPEED  ACCELERATION  DRAG  AIR DRAG    EFFORT     CURRENT  CURRENT   SPEED     ACCEL.   DECEL.  GEN.   REJECT.")
    L.append(" NO.  E P   (FEET)   (MPH)   (MPH/SEC)   (LBS)            (LBS/MOTOR)  (AMPS)   (AMPS)    (RPM)    (DEG F)  (DEG F)   (BTU/SEC-FT)")
    blank()
    speed = 30.7 if t > 0 else 0.0
    acc = 0.0 if t > 0 else 2.50
    drag = 1385.0 if t > 0 else 0.0
    te = 812.0 if t > 0 else 4100.0
    L.append("  1   1 1%10.2f%7.2f%10.2f%11.0f.%8.2f%13.0f.%9.0f.%8.0f.%9.0f.%9.1f%9.1f%8.3f%8.3f"
             % (train_loc(t), speed, acc, drag, 1.35, te, 310.0 if t else 0.0, 720.0 if t else 0.0, 0.0,
                AMB + 40.0 + t / 2, AMB + 12.0 + t / 4, 0.455, 0.312))
    L.append("-" * 131)
    L.append("             SYSTEM         SENSIBLE       LATENT            AIR       HUMIDITY     AIR         AIR     TRAIN POSITION-ROUTE NUMBER")
    L.append(" LENGTH   PARTITIONING      HEAT LOAD     HEAT LOAD      TEMPERATURE    RATIO       FLOW     VELOCITY   0 0 0 0 0 0 0 0 0 1 1 1 1 1")
    L.append("  (FT)                      (BTU/SEC)     (BTU/SEC)        (DEG F)     (LB/LB)     (CFM)       (FPM)    1 2 3 4 5 6 7 8 9 0 1 2 3 4")
    blank(2)
    tseg, tsub = train_segment_sub(t)
    for sec, seg, title, typ, length, subs, a in segments:
        L.append("%7.1f%5d -%3d     (%s)%s%s" % (length, sec, seg, "TUNNEL" if typ == 1 else "STATION",
                                             " " * (18 if typ == 1 else 17), title))
        blank()
        for sub in range(1, subs + 1):
            heat = 48.6 if (seg, sub) == (tseg, tsub) else (6.5 if seg == 2 else 0.0)
            lat = 2.9 if seg == 2 else 0.0
            line = detail_line(sec, seg, sub, heat, lat, t, sub == 1)
            if (seg, sub) == (tseg, tsub):
                line = line.ljust(114) + "1"
            L.append(line)
        blank()
    sec, seg, title, length, subs, a = shaft
    L.append("%7.1f%5d -%3d     (VENTILATION SHAFT)       %s" % (length, sec, seg, title))
    blank()
    L.append(detail_line(sec, seg, 1, None, None, t, True))
    blank(2)
    # Wall surface temperatures of the line segments.
    L.append("           SYSTEM           WALL SURFACE          HEAT TRANSFER TO WALL")
    L.append("        PARTITIONING        TEMPERATURE         CONVECTION      RADIATION")
    L.append("                              (DEG F)            (BTU/HR)       (BTU/HR)")
    blank()
    for sec, seg, title, typ, length, subs, a in segments:
        for sub in range(1, subs + 1):
            wt = 78.0 + 0.1 * sub + 0.01 * t
            conv = (temp(seg, sub, t) - wt) * 96.3
            L.append("%10d -%3d -%3d%16.1f%20.1f%15.1f" % (sec, seg, sub, wt, conv, 0.0))
    blank(2)
    footer()

# ---- one summary interval -------------------------------------------------------------------------------------
def summary_page(sec, seg, title, kind, subs, node_from, node_to, length, a, heat):
    header()
    L.append(" " * 31 + "SUMMARY OF SIMULATION FROM      0.00 TO     60.00 SECONDS")
    blank()
    L.append(("(%s)" % kind).ljust(41) + title.ljust(53) + "FROM NODE%4d TO NODE%4d" % (node_from, node_to))
    blank()
    L.append("LENGTH%8.1f FT" % length)
    L.append("AREA%10.1f SQ FT                                M  A  X  I M  U  M        M  I  N  I  M  U  M       A V E R A G E" % a)
    L.append("                                       SYSTEM       -------------------       -------------------      ---------------")
    L.append("                                    PARTITIONING      VALUE      TIME           VALUE      TIME             VALUE")
    L.append("                                    ------------    ---------   -------       ---------   -------          -------")
    L.append("                                                                                                    POSITIVE    NEGATIVE")
    L.append("                                                                                                    --------    --------")
    blank()
    qa, qb = airflow_cfm(seg, 60.0), airflow_cfm(seg, 0.0)
    qmax, qmin = max(qa, qb), min(qa, qb)
    tmax, tmin = ("60.0", "0.0") if qa >= qb else ("0.0", "60.0")
    qavg = (qmax + qmin) / 2
    pos = qavg > 0
    L.append(build(("AIR FLOW RATE          ( CFM )", 30), (str(sec), 38), ("-", 40), (str(seg), 43),
                   ("%.0f." % qmax, 60), (tmax, 71), ("%.0f." % qmin, 86), (tmin, 97),
                   ("%.0f." % (qavg if pos else 0), 108), ("%.0f." % (0 if pos else qavg), 120)))
    blank()
    L.append(build(("AIR VELOCITY           ( FPM )", 30), (str(sec), 38), ("-", 40), (str(seg), 43),
                   ("%.0f." % (qmax / a), 60), (tmax, 71), ("%.0f." % (qmin / a), 86), (tmin, 97),
                   ("%.0f." % (qavg / a if pos else 0), 108), ("%.0f." % (0 if pos else qavg / a), 120)))
    blank()
    L.append(build(("AIR FLOW DIRECTION     ( PERCENT )", 34), (str(sec), 38), ("-", 40), (str(seg), 43),
                   ("100.0" if pos else "0.0", 108), ("0.0" if pos else "100.0", 120)))
    blank()
    for sub in range(1, subs + 1):
        hi, lo = temp(seg, sub, 60.0), temp(seg, sub, 0.0)
        L.append(build(("DRY-BULB TEMPERATURE   ( DEG F )", 32), (str(sec), 38), ("-", 40), (str(seg), 43),
                       ("-", 45), (str(sub), 48), ("%.1f" % hi, 60), ("60.0", 71), ("%.1f" % lo, 86),
                       ("0.0", 97), ("%.1f" % ((hi + lo) / 2), 108), ("0.0", 120)))
        blank()
    for sub in range(1, subs + 1):
        hi, lo = hum(seg, sub, 60.0), hum(seg, sub, 0.0)
        L.append(build(("HUMIDITY RATIO         ( LB/LB )", 32), (str(sec), 38), ("-", 40), (str(seg), 43),
                       ("-", 45), (str(sub), 48), ("%.4f" % hi, 60), ("60.0", 71), ("%.4f" % lo, 86),
                       ("0.0", 97), ("%.4f" % ((hi + lo) / 2), 114)))
        blank()
    blank()
    if heat is not None:
        L.append(" " * 46 + "AVERAGE HEAT GAINS WITHIN THE SEGMENT")
        L.append(" " * 46 + "------- ---- ----- ------ --- -------")
        L.append(" " * 90 + "SENSIBLE         LATENT")
        L.append(" " * 90 + "(BTU/HR)        (BTU/HR)")
        blank()
        prop, aux_s, aux_l, ss_s, ss_l, un_s, un_l, sink = heat
        L.append(build(("      TRAIN PROPULSION AND BRAKING SYSTEM HEAT", 46), ("%.1f" % prop, 98)))
        blank()
        L.append(build(("      TRAIN AUXILIARY SYSTEM AND PASSENGER HEAT", 47), ("%.1f" % aux_s, 98), ("%.1f" % aux_l, 114)))
        blank()
        L.append(build(("      SEGMENT STEADY-STATE HEAT SOURCES", 39), ("%.1f" % ss_s, 98), ("%.1f" % ss_l, 114)))
        blank()
        L.append(build(("      SEGMENT UNSTEADY-STATE HEAT SOURCES, EVAPORATION AND VISCOUS HEATING", 74),
                       ("%.1f" % un_s, 98), ("%.1f" % un_l, 114)))
        blank()
        L.append(build(("      SEGMENT ENVIRONMENTAL CONTROL SYSTEM", 42), ("0.0", 98), ("0.0", 114)))
        blank()
        L.append(build(("      HEAT SINK", 15), ("%.1f" % sink, 98)))
    blank(3)
    footer()

summary_page(1, 1, "WEST PORTAL TO HARBOUR STATION", "TUNNEL", 3, 1, 2, 1500.0, 300.0,
             (52310.4, 14022.7, 1310.5, 0.0, 0.0, -3921.8, 4410.2, -5120.6))
summary_page(2, 2, "HARBOUR STATION PLATFORM", "STATION", 2, 2, 3, 600.0, 700.0,
             (88412.9, 61044.0, 5630.8, 23400.0, 10530.0, -8811.4, 9022.7, -61877.3))
summary_page(2, 3, "HARBOUR STATION TO EAST PORTAL", "TUNNEL", 3, 3, 4, 1800.0, 300.0,
             (21904.1, 5100.3, 480.9, 0.0, 0.0, -2210.0, 2406.3, -2945.7))
summary_page(3, 101, "STATION VENT SHAFT TO STREET", "VENTILATION SHAFT", 1, 3, 5, 120.0, 150.0, None)

# The normal end of a run: a last page header and "END OF SIMULATION".
header()
L.append(" " * 44 + "END OF SIMULATION")
L.append("")

import sys
with open(sys.argv[1], "w", newline="\r\n") as f:
    f.write("\n".join(L))
