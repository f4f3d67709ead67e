// A column's cells read through a plain pointer and a switch on its type.
// Loops over millions of cells (grouping, row matching, sheet writing) use
// it instead of visiting the column's variant for every cell.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "KV_table.h"

namespace kv {

struct CellView {
    DType type = DType::Real;
    const void* data = nullptr;       // the numbers, of `type`
    const TextData* texts = nullptr;  // or the texts

    explicit CellView(const Column& c) : type(c.dtype()) {
        std::visit(
            [this](const auto& v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, TextData>)
                    texts = &v;
                else
                    data = v.data();
            },
            c.storage());
    }
    bool is_text() const { return type == DType::Text; }
    bool is_integer() const { return type <= DType::Int64; }
    // Whole-number cells; 0 for a column of another kind.
    std::int64_t integer(std::size_t r) const {
        switch (type) {
            case DType::Int8:
                return static_cast<const std::int8_t*>(data)[r];
            case DType::Int16:
                return static_cast<const std::int16_t*>(data)[r];
            case DType::Int32:
                return static_cast<const std::int32_t*>(data)[r];
            case DType::Int64:
                return static_cast<const std::int64_t*>(data)[r];
            default:
                return 0;
        }
    }
    double real(std::size_t r) const {
        return type == DType::Real ? static_cast<const double*>(data)[r] : static_cast<double>(integer(r));
    }
};

inline std::vector<CellView> cell_views(const std::vector<Column>& columns) {
    std::vector<CellView> out;
    out.reserve(columns.size());
    for (const Column& c : columns) out.emplace_back(c);
    return out;
}

// Three-way order of row `a` of the levels `xs` and row `b` of the levels
// `ys` (the same levels of two tables, each level text in both or numbers in
// both), as Table::sort_by_index orders rows: whole numbers exactly, other
// numbers as reals, texts by bytes, missing values last.
inline int compare_index_rows(const std::vector<CellView>& xs, std::size_t a, const std::vector<CellView>& ys,
                              std::size_t b) {
    for (std::size_t k = 0; k < xs.size(); ++k) {
        const CellView& x = xs[k];
        const CellView& y = ys[k];
        int c;
        if (x.is_text()) {
            const bool ma = x.texts->missing[a] != 0, mb = y.texts->missing[b] != 0;
            if (ma || mb) {
                c = ma == mb ? 0 : (ma ? 1 : -1);
            } else {
                const int s = x.texts->values[a].compare(y.texts->values[b]);
                c = s < 0 ? -1 : (s > 0 ? 1 : 0);
            }
        } else if (x.is_integer() && y.is_integer()) {
            const std::int64_t p = x.integer(a), q = y.integer(b);
            c = p < q ? -1 : (q < p ? 1 : 0);
        } else {
            const double p = x.real(a), q = y.real(b);
            const bool np = std::isnan(p), nq = std::isnan(q);
            if (np || nq)
                c = np == nq ? 0 : (np ? 1 : -1);
            else
                c = p < q ? -1 : (q < p ? 1 : 0);
        }
        if (c) return c;
    }
    return 0;
}

}  // namespace kv
