/*
 * Builds the libxlsxwriter cell formats of a results workbook and picks the header fill from the
 * `ses_version` text. Every format is created through one helper that throws when libxlsxwriter
 * returns no format, so callers never receive a null format. The two header formats are bold
 * formats with a solid fill added on top.
 */
#include "KV_workbook_formats.h"

#include <stdexcept>

namespace kv {

std::uint32_t header_fill_colour(std::string_view ses_version) {
    // Only these two exact texts select a conversion colour; any other text, including an empty
    // one, falls through to the as-read colour.
    if (ses_version == "SI from IP") return HEADER_FILL_SI_FROM_IP;
    if (ses_version == "IP from SI") return HEADER_FILL_IP_FROM_SI;
    return HEADER_FILL_AS_READ;
}

namespace {

lxw_format* new_format(lxw_workbook* workbook) {
    lxw_format* f = workbook_add_format(workbook);
    if (!f) throw std::runtime_error("libxlsxwriter could not create a cell format");
    return f;
}

lxw_format* bold(lxw_workbook* workbook) {
    lxw_format* f = new_format(workbook);
    format_set_bold(f);
    return f;
}

lxw_format* header(lxw_workbook* workbook, std::uint32_t fill) {
    lxw_format* f = bold(workbook);
    format_set_pattern(f, LXW_PATTERN_SOLID);
    format_set_bg_color(f, fill);
    return f;
}

}  // namespace

ResultsFormats add_results_formats(lxw_workbook* workbook, std::uint32_t header_fill) {
    ResultsFormats f;
    f.title = bold(workbook);
    f.index_header = header(workbook, header_fill);
    f.value_header = header(workbook, header_fill);
    f.index_values = bold(workbook);
    f.units = new_format(workbook);
    format_set_align(f.units, LXW_ALIGN_CENTER);
    f.table_index = bold(workbook);
    format_set_border(f.table_index, LXW_BORDER_THIN);
    format_set_align(f.table_index, LXW_ALIGN_CENTER);
    // Horizontal and vertical alignment are separate properties in libxlsxwriter, so this call
    // adds top alignment and keeps the centring set just before.
    format_set_align(f.table_index, LXW_ALIGN_VERTICAL_TOP);
    return f;
}

}  // namespace kv
