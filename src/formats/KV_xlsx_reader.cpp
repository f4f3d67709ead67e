/*
 * Reads an xlsx or xlsm workbook from bytes or a file into XlsxWorkbook sheets of typed cell
 * values. A size and signature check comes first, then a libzip-backed Package that opens each
 * part and counts unpacked bytes against XlsxLimits. Control goes from the package relationships
 * to the workbook part, then to its relationships, the shared strings and each worksheet part in
 * the order of <sheets>. Element and attribute names are compared by local name, so namespace
 * prefixes do not matter. Every problem ends in an XlsxError naming the workbook and the cause.
 */
#include "KV_xlsx_reader.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <memory>
#include <pugixml.hpp>
#include <system_error>
#include <unordered_map>

#include "KV_paths.h"
#include "KV_text.h"

namespace kv {

// ---- Cell references ----------------------------------------------------------------

std::string column_letters(int col) {
    // Bijective base 26 with no zero digit. For col 26, n is 27: the last letter is 'A' + 0, then
    // n becomes 1, giving "AA".
    std::string out;
    for (int n = col + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
    return out;
}

// Row and column are 0-based, so (0, 0) gives "A1".
std::string cell_name(int row, int col) { return column_letters(col) + std::to_string(row + 1); }

std::optional<int> column_from_letters(std::string_view letters) {
    // More than three letters cannot name a column within kXlsxMaxColumns, and the length limit
    // keeps n from overflowing on long input.
    if (letters.empty() || letters.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : letters) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') return std::nullopt;
        // "AA" gives 1 * 26 + 1 = 27, returned as column 26.
        n = n * 26 + (c - 'A' + 1);
    }
    if (n > kXlsxMaxColumns) return std::nullopt;
    return n - 1;
}

// ---- Package reading -------------------------------------------------------------------

namespace {

// Every failure in this file ends here, so all messages start the same way.
[[noreturn]] void fail(const std::string& name, const std::string& cause) {
    throw XlsxError("Cannot read the workbook " + name + ": " + cause);
}

// Prefixes are ignored because workbooks may bind the spreadsheet namespace to any prefix or to
// none.
std::string_view local_name(const pugi::xml_node& n) {
    std::string_view s = n.name();
    auto colon = s.find(':');
    return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// Returns the first element child with that local name, or a null node. Callers chain calls on the
// result, since a null node's children are null too.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c) == name) return c;
    return {};
}

// Attribute by local name ("r:id" matches "id" only when asked for with its prefix stripped).
pugi::xml_attribute attribute(const pugi::xml_node& n, std::string_view name) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        std::string_view s = a.name();
        auto colon = s.find(':');
        if ((colon == std::string_view::npos ? s : s.substr(colon + 1)) == name) return a;
    }
    return {};
}

// Part names inside the package: no leading slash, "." and ".." resolved.
std::string normalise_part(std::string_view base_dir, std::string_view target) {
    // A target starting with '/' is relative to the package root. Otherwise it is relative to the
    // source part's folder, so base_dir must end in '/' or be empty.
    std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                                  : std::string(base_dir) + std::string(target);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Uses <= so that the piece after the last slash is also taken. ".." pops one level and is
    // dropped at the root. For example, "xl/worksheets/" plus "../media/a.png" gives
    // "xl/media/a.png".
    while (start <= joined.size()) {
        std::size_t slash = joined.find('/', start);
        if (slash == std::string::npos) slash = joined.size();
        std::string piece = joined.substr(start, slash - start);
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = slash + 1;
    }
    std::string out;
    // Joins the pieces without a leading slash, the form zip_name_locate is given.
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

std::string directory_of(std::string_view part) {
    auto slash = part.rfind('/');
    // Keeps the trailing slash so the result can be used directly as normalise_part's base_dir.
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and the empty part gives "_rels/.rels",
// the package-level relationships.
std::string rels_of(std::string_view part) {
    auto slash = part.rfind('/');
    std::string dir = slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
    std::string file = std::string(slash == std::string_view::npos ? part : part.substr(slash + 1));
    return dir + "_rels/" + file + ".rels";
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

class Package {
public:
    // The buffer is created with freep 0, so libzip does not own or free the bytes, and they must
    // stay alive as long as this Package.
    Package(std::string_view bytes, const std::string& name, const XlsxLimits& limits) : name_(name), limits_(limits) {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        if (!src) {
            std::string cause = zip_error_strerror(&error);
            zip_error_fini(&error);
            fail(name_, "the ZIP package cannot be opened (" + cause + ")");
        }
        // When opening fails, the source still belongs to the caller and is freed here. Once
        // opening succeeds, the archive owns it.
        archive_ = zip_open_from_source(src, ZIP_RDONLY, &error);
        if (!archive_) {
            zip_source_free(src);
            std::string cause = zip_error_strerror(&error);
            zip_error_fini(&error);
            fail(name_, "the file is damaged: its ZIP package cannot be opened (" + cause + ")");
        }
        zip_error_fini(&error);
    }
    ~Package() {
        // zip_discard closes the read-only archive without writing anything back.
        if (archive_) zip_discard(archive_);
    }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    // ZIP_FL_NOCASE matches part names without regard to case, as in read.
    bool has(const std::string& part) const { return zip_name_locate(archive_, part.c_str(), ZIP_FL_NOCASE) >= 0; }

    // The decompressed part, or nothing when the package has no such part.
    std::optional<std::string> read(const std::string& part) {
        zip_int64_t index = zip_name_locate(archive_, part.c_str(), ZIP_FL_NOCASE);
        if (index < 0) return std::nullopt;
        zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
        if (!file) fail(name_, "the part " + part + " cannot be opened (" + zip_strerror(archive_) + ")");
        // zip_fclose runs on every exit, including the throws from fail inside the loop.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
        std::string out;
        char buffer[65536];
        for (;;) {
            zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
            if (n < 0) fail(name_, "the part " + part + " is damaged (" + zip_file_strerror(file) + ")");
            if (n == 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            // total_ adds up the bytes of every part read through this Package, so max_total_bytes
            // caps the whole workbook while max_part_bytes caps each part. Reading in 64 KiB
            // chunks stops early on a highly compressed part instead of unpacking it completely
            // first.
            total_ += static_cast<std::size_t>(n);
            if (out.size() > limits_.max_part_bytes)
                fail(name_, "the part " + part + " unpacks to more than " +
                                std::to_string(limits_.max_part_bytes >> 20) + " MB, more than a workbook may hold");
            if (total_ > limits_.max_total_bytes)
                fail(name_, "the package unpacks to more than " + std::to_string(limits_.max_total_bytes >> 20) +
                                " MB, more than a workbook may hold");
        }
        return out;
    }

    const std::string& name() const { return name_; }

private:
    std::string name_;
    XlsxLimits limits_;
    zip_t* archive_ = nullptr;
    std::size_t total_ = 0;
};

// parse_ws_pcdata_single keeps text made only of blanks when it is an element's only child, so a
// <t> holding " " keeps its blank.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

void load_xml(pugi::xml_document& doc, const std::string& text, const std::string& part, const std::string& name) {
    pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), kParseOptions);
    if (!r)
        fail(name, "the part " + part + " is not well-formed XML (at byte " + std::to_string(r.offset) + ": " +
                       r.description() + ")");
}

struct Relationship {
    std::string type;
    std::string target;  // resolved part name
    bool external = false;
};

// Maps each relationship Id to its type and target. A part without a .rels file, or one with no
// Relationships root, gives an empty map. When Ids repeat, emplace keeps the first.
std::unordered_map<std::string, Relationship> read_relationships(Package& pkg, const std::string& part) {
    std::unordered_map<std::string, Relationship> out;
    std::string rels = rels_of(part);
    std::optional<std::string> text = pkg.read(rels);
    if (!text) return out;
    pugi::xml_document doc;
    load_xml(doc, *text, rels, pkg.name());
    pugi::xml_node root = child(doc, "Relationships");
    std::string base = directory_of(part);
    for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || local_name(r) != "Relationship") continue;
        Relationship rel;
        rel.type = attribute(r, "Type").value();
        rel.external = std::string_view(attribute(r, "TargetMode").value()) == "External";
        rel.target =
            rel.external ? attribute(r, "Target").value() : normalise_part(base, attribute(r, "Target").value());
        out.emplace(attribute(r, "Id").value(), std::move(rel));
    }
    return out;
}

// Turns the "_xHHHH_" escapes of OOXML texts back into characters.
std::string unescape_ooxml(std::string_view s) {
    // Fast path: without "_x" there is no escape to look at.
    if (s.find("_x") == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // An escape is exactly seven characters, "_x", four hex digits and "_"; "_x0041_" becomes
        // "A". Anything else is copied as it is.
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
            unsigned cp = 0;
            auto [p, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, cp, 16);
            // Surrogate code points cannot be written as UTF-8 on their own, so those escapes stay
            // as literal text.
            if (ec == std::errc() && p == s.data() + i + 6 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                append_utf8(out, cp);
                i += 7;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// The text of a shared string item or an inline string: its own <t> and the
// <t> of each rich-text run; phonetic runs are not part of the text.
std::string item_text(const pugi::xml_node& item) {
    std::string out;
    for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view n = local_name(c);
        if (n == "t") {
            // The runs are joined first and unescaped once, so the escapes are decoded in the
            // joined text.
            out += c.text().get();
        } else if (n == "r") {
            if (pugi::xml_node t = child(c, "t")) out += t.text().get();
        }
    }
    return unescape_ooxml(out);
}

void check_text(const std::string& text, const std::string& where, const std::string& name) {
    if (!is_valid_utf8(text)) fail(name, where + " holds a text that is not valid UTF-8");
}

// A workbook without a shared strings part gives an empty list. A cell that then refers to a
// shared string fails in cell_value.
std::vector<std::string> read_shared_strings(Package& pkg, const std::string& part) {
    std::vector<std::string> out;
    std::optional<std::string> text = pkg.read(part);
    if (!text) return out;
    pugi::xml_document doc;
    load_xml(doc, *text, part, pkg.name());
    pugi::xml_node sst = child(doc, "sst");
    for (pugi::xml_node si = sst.first_child(); si; si = si.next_sibling()) {
        if (si.type() != pugi::node_element || local_name(si) != "si") continue;
        out.push_back(item_text(si));
        // The index in the message is the item's 0-based position, the same number cells use to
        // refer to it.
        check_text(out.back(), "the shared string " + std::to_string(out.size() - 1), pkg.name());
    }
    return out;
}

// Parses "AE5" (or "ae5") into (row, col) counted from 0.
std::optional<std::pair<int, int>> parse_reference(std::string_view ref) {
    std::size_t i = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) ++i;
    std::optional<int> col = column_from_letters(ref.substr(0, i));
    if (!col) return std::nullopt;
    int row = 0;
    auto [p, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
    // The rest must be all digits, from 1 to kXlsxMaxRows. A sign or trailing characters make the
    // reference invalid.
    if (ec != std::errc() || p != ref.data() + ref.size() || row < 1 || row > kXlsxMaxRows) return std::nullopt;
    return std::make_pair(row - 1, *col);
}

std::optional<int> parse_row_number(std::string_view s) {
    int row = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), row);
    if (ec != std::errc() || p != s.data() + s.size() || row < 1 || row > kXlsxMaxRows) return std::nullopt;
    return row - 1;
}

// A stored number: whole numbers that a double holds exactly become integers.
std::optional<CellValue> parse_number(std::string_view s) {
    s = trim(s);
    // An empty or all-blank <v> is an empty cell, not an error.
    if (s.empty()) return CellValue();
    NumberText n = read_number(s);
    if (n.kind == NumberText::NotNumber || !std::isfinite(n.real)) return std::nullopt;
    if (n.kind == NumberText::Whole) return CellValue(n.whole);
    double v = n.real;
    // Whole doubles below 2^53 in magnitude are exact, so "1E3" becomes the integer 1000. Larger
    // ones and fractions such as 2.5 stay doubles.
    if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) return CellValue(static_cast<std::int64_t>(v));
    return CellValue(v);
}

CellValue cell_value(const pugi::xml_node& c, const std::vector<std::string>& shared, const std::string& where,
                     const std::string& name) {
    // The t attribute chooses how <v> is read. Missing or "n" means a number.
    std::string_view type = attribute(c, "t").value();
    pugi::xml_node v = child(c, "v");
    std::string_view vtext = v ? v.text().get() : "";
    CellValue out;
    if (type.empty() || type == "n") {
        std::optional<CellValue> n = parse_number(vtext);
        if (!n)
            fail(name, where + " holds the number \"" + std::string(vtext.substr(0, 40)) + "\", which is not a number");
        out = std::move(*n);
    } else if (type == "s") {
        // An "s" cell without <v> is empty. With <v>, the trimmed text must be a complete index
        // below the number of shared strings.
        if (!v) return CellValue();
        std::size_t index = 0;
        std::string_view t = trim(vtext);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), index);
        if (ec != std::errc() || p != t.data() + t.size() || index >= shared.size())
            fail(name, where + " refers to a shared string that the workbook does not have");
        out = CellValue(shared[index]);
    } else if (type == "inlineStr") {
        // An inline string normally holds its text in <is>. A bare <v> is accepted as well.
        if (pugi::xml_node is = child(c, "is"))
            out = CellValue(item_text(is));
        else
            out = CellValue(unescape_ooxml(vtext));
    } else if (type == "b") {
        std::string_view t = trim(vtext);
        if (t.empty()) return CellValue();
        // Only "1"/"0" and "true"/"false" are taken as logical values. Blank text is an empty
        // cell.
        if (t == "1" || t == "true")
            out = CellValue(true);
        else if (t == "0" || t == "false")
            out = CellValue(false);
        else
            fail(name, where + " holds the logical value \"" + std::string(t.substr(0, 40)) + "\", which is not one");
    } else {
        // "str" (a formula's text result), "e" (an error such as #N/A), "d" (a date text).
        out = CellValue(unescape_ooxml(vtext));
    }
    // Every text result is checked for valid UTF-8, and an empty text is stored as an empty cell.
    if (auto* text = std::get_if<std::string>(&out)) {
        check_text(*text, where, name);
        if (text->empty()) return CellValue();
    }
    return out;
}

Worksheet read_sheet(Package& pkg, const std::string& part, const std::string& sheet_name,
                     const std::vector<std::string>& shared) {
    Worksheet ws(sheet_name);
    std::optional<std::string> text = pkg.read(part);
    // A sheet listed in the workbook whose part is missing is an error, not an empty sheet.
    if (!text) fail(pkg.name(), "the worksheet " + sheet_name + " is missing from the package (" + part + ")");
    pugi::xml_document doc;
    load_xml(doc, *text, part, pkg.name());
    // Frees the raw bytes once parsed, so the text and the DOM are not both held for a large
    // sheet.
    text.reset();
    pugi::xml_node data = child(child(doc, "worksheet"), "sheetData");
    // Starts at -1 so that a first <row> without r is row 0. A row without r follows the previous
    // row, whether that row was numbered or counted.
    int row = -1;
    for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || local_name(r) != "row") continue;
        if (pugi::xml_attribute ra = attribute(r, "r")) {
            std::optional<int> n = parse_row_number(ra.value());
            if (!n)
                fail(pkg.name(), "the worksheet " + sheet_name + " has a row numbered \"" +
                                     std::string(std::string_view(ra.value()).substr(0, 40)) + "\"");
            row = *n;
        } else {
            ++row;
            if (row >= kXlsxMaxRows)
                fail(pkg.name(), "the worksheet " + sheet_name + " has more rows than Excel allows");
        }
        // The column counter restarts each row. A cell's r reference sets both its row and the
        // counter, and a cell without r takes the next column.
        int col = -1;
        for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element || local_name(c) != "c") continue;
            int cell_row = row;
            if (pugi::xml_attribute ca = attribute(c, "r")) {
                std::optional<std::pair<int, int>> pos = parse_reference(ca.value());
                if (!pos)
                    fail(pkg.name(), "the worksheet " + sheet_name + " has a cell named \"" +
                                         std::string(std::string_view(ca.value()).substr(0, 40)) + "\"");
                cell_row = pos->first;
                col = pos->second;
            } else {
                ++col;
                if (col >= kXlsxMaxColumns)
                    fail(pkg.name(), "the worksheet " + sheet_name + " has more columns than Excel allows");
            }
            std::string where = "cell " + cell_name(cell_row, col) + " of worksheet " + sheet_name;
            CellValue v = cell_value(c, shared, where, pkg.name());
            // Empty cells are not stored, so a sheet holds only cells with values.
            if (!is_empty_cell(v)) ws.set(cell_row, col, std::move(v));
        }
    }
    return ws;
}

XlsxWorkbook read_package(Package& pkg) {
    // The workbook part, from the package relationships (xl/workbook.xml as a fallback).
    std::string workbook_part;
    // With several officeDocument relationships, the last one iterated wins.
    for (const auto& [id, rel] : read_relationships(pkg, "")) {
        if (!rel.external && ends_with(rel.type, "/officeDocument")) workbook_part = rel.target;
    }
    if (workbook_part.empty()) workbook_part = "xl/workbook.xml";
    // A .bin workbook part or xl/workbook.bin marks a binary workbook, and these are rejected
    // before any XML is parsed.
    if (ends_with(to_lower_ascii(workbook_part), ".bin") || pkg.has("xl/workbook.bin"))
        fail(pkg.name(), "it is a binary workbook (.xlsb), which cannot be read; save it as .xlsx or .xlsm");
    std::optional<std::string> text = pkg.read(workbook_part);
    if (!text)
        fail(pkg.name(), "the package holds no workbook part (" + workbook_part + "); it is not an Excel workbook");
    pugi::xml_document doc;
    load_xml(doc, *text, workbook_part, pkg.name());
    auto rels = read_relationships(pkg, workbook_part);

    std::string shared_part;
    for (const auto& [id, rel] : rels)
        if (!rel.external && ends_with(rel.type, "/sharedStrings")) shared_part = rel.target;
    // The shared strings part may be missing. read_shared_strings then gives an empty list.
    if (shared_part.empty()) shared_part = directory_of(workbook_part) + "sharedStrings.xml";
    std::vector<std::string> shared = read_shared_strings(pkg, shared_part);

    XlsxWorkbook wb;
    pugi::xml_node sheets = child(child(doc, "workbook"), "sheets");
    for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
        if (s.type() != pugi::node_element || local_name(s) != "sheet") continue;
        // The name is matched exactly, while the relationship id is matched by local name, so
        // "r:id" is found whatever its prefix.
        std::string name = s.attribute("name").value();
        check_text(name, "a sheet name", pkg.name());
        std::string id = attribute(s, "id").value();
        auto it = rels.find(id);
        if (it == rels.end() || it->second.external)
            fail(pkg.name(), "the sheet " + name + " has no part in the package");
        // Chart sheets and dialog sheets hold no cells.
        if (!ends_with(it->second.type, "/worksheet")) continue;
        // Sheets are added in the order of <sheets>, the tab order of the workbook.
        wb.sheets.push_back(read_sheet(pkg, it->second.target, name, shared));
    }
    return wb;
}

}  // namespace

XlsxWorkbook read_xlsx_bytes(std::string_view bytes, const std::string& display_name, const XlsxLimits& limits) {
    // Signatures checked before libzip is involved: a ZIP local file header, the end record of an
    // empty ZIP, and the one the message below calls an .xls or password-protected workbook.
    static constexpr std::string_view kZip = "PK\x03\x04";
    static constexpr std::string_view kEmptyZip = "PK\x05\x06";
    static constexpr std::string_view kOle = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    // The size limit is checked first, so an oversized buffer is rejected before anything else.
    if (bytes.size() > limits.max_file_bytes)
        fail(display_name,
             "the file is larger than the " + std::to_string(limits.max_file_bytes >> 20) + " MB a workbook may have");
    if (bytes.substr(0, kOle.size()) == kOle)
        fail(display_name,
             "it is an Excel 97-2003 workbook (.xls) or a password-protected workbook, which cannot be read; "
             "save it as .xlsx or .xlsm without a password");
    if (bytes.substr(0, 4) != kZip && bytes.substr(0, 4) != kEmptyZip)
        fail(display_name, "it is not an Excel workbook (.xlsx or .xlsm): the file is not a ZIP package");
    // bytes stays alive through read_package, as Package requires.
    Package pkg(bytes, display_name, limits);
    return read_package(pkg);
}

XlsxWorkbook read_xlsx(const std::filesystem::path& path, const XlsxLimits& limits) {
    std::string name = utf8_of(path);
    std::error_code ec;
    // An error from exists also gives false, so it is reported as a missing file.
    if (!std::filesystem::exists(path, ec)) fail(name, "the file does not exist");
    if (std::filesystem::is_directory(path, ec)) fail(name, "it is a folder, not a file");
    auto size = std::filesystem::file_size(path, ec);
    if (ec) fail(name, ec.message());
    if (size > limits.max_file_bytes)
        fail(name,
             "the file is larger than the " + std::to_string(limits.max_file_bytes >> 20) + " MB a workbook may have");
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(name, "the file cannot be opened");
    // The whole file is read into memory. The earlier size check keeps this within max_file_bytes.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A short read, for example from a file that shrank after file_size, is reported rather than
    // parsed with zero padding.
    if (static_cast<std::uintmax_t>(in.gcount()) != size) fail(name, "the file cannot be read to its end");
    return read_xlsx_bytes(bytes, name, limits);
}

}  // namespace kv
