// The cells of a table column in a worksheet, written the same way by every
// workbook: numbers as numbers, texts as texts, a missing value as an empty
// cell, an infinity as the text "inf" or "-inf" (a worksheet's number cells
// cannot hold one).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "KV_cell_view.h"
#include "KV_table.h"
#include "KV_xlsx_writer.h"

namespace kv::detail {

// A real cell: empty when missing, "inf" or "-inf" when infinite.
inline void write_real(XlsxWriter& w, std::uint32_t col, double v, CellFormat fmt = CellFormat::Inherit) {
    if (std::isnan(v))
        w.blank(col, fmt);
    else if (std::isinf(v))
        w.text(col, v > 0 ? "inf" : "-inf", fmt);
    else
        w.number(col, v, fmt);
}

// Writes row `r` of the column into cell `col` of the writer's current row.
inline void write_cell(XlsxWriter& w, std::uint32_t col, const CellView& c, std::size_t r, CellFormat fmt) {
    switch (c.type) {
        case DType::Int8:
            w.integer(col, static_cast<const std::int8_t*>(c.data)[r], fmt);
            break;
        case DType::Int16:
            w.integer(col, static_cast<const std::int16_t*>(c.data)[r], fmt);
            break;
        case DType::Int32:
            w.integer(col, static_cast<const std::int32_t*>(c.data)[r], fmt);
            break;
        case DType::Int64:
            w.integer(col, static_cast<const std::int64_t*>(c.data)[r], fmt);
            break;
        case DType::Real:
            write_real(w, col, static_cast<const double*>(c.data)[r], fmt);
            break;
        case DType::Text:
            if (r < c.texts->missing.size() && c.texts->missing[r])
                w.blank(col, fmt);
            else
                w.text(col, c.texts->values[r], fmt);
            break;
    }
}

}  // namespace kv::detail
