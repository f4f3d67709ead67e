#include "KV_group_stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "KV_cell_view.h"
#include "KV_memory.h"

namespace kv {

const char* stat_kind_name(StatKind kind) {
    switch (kind) {
        case StatKind::Mean:
            return "Mean";
        case StatKind::Max:
            return "Max";
        case StatKind::Min:
            return "Min";
    }
    return "?";
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
// Positions and row counts are kept in 32 bits.
constexpr std::size_t kMaxPositions = std::numeric_limits<std::uint32_t>::max();

bool is_int(DType t) { return t <= DType::Int64; }

// The type of a column stacked from numeric columns of types `a` and `b`, as
// Column::append makes it.
DType stacked(DType a, DType b) { return (a == DType::Real || b == DType::Real) ? DType::Real : std::max(a, b); }

std::string joined_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// New positions of one table: where each goes in the grown set of
// positions (ascending) and the table row that gives its index values.
struct Fresh {
    std::vector<std::size_t> at;
    std::vector<std::size_t> row;
};

// Grows a vector of one entry per position to `grown` entries: the entries
// at the new positions come from `make(i)` for the i-th new position, the
// old entries move up to keep their order among them.
template <class T, class Make>
void spread(std::vector<T>& v, std::size_t grown, const Fresh& fresh, Make make) {
    std::size_t src = v.size();
    // The first table makes every vector: large ones go to memory advised
    // for huge pages, since filling fresh memory page by page costs more
    // than the additions.
    if (v.empty()) detail::reserve_big(v, grown);
    v.resize(grown);
    std::size_t f = fresh.at.size();
    std::size_t q = grown;
    // Below the lowest new position everything is where it was.
    while (f > 0) {
        --q;
        if (fresh.at[f - 1] == q) {
            v[q] = make(f - 1);
            --f;
        } else {
            v[q] = std::move(v[--src]);
        }
    }
}

template <class T>
std::vector<T> narrowed(const std::vector<std::int64_t>& v) {
    return std::vector<T>(v.begin(), v.end());
}

// A whole-number column of type `t` from values that fit it.
Column int_column_of(const std::string& name, std::vector<std::int64_t>&& v, DType t) {
    switch (t) {
        case DType::Int8:
            return Column(name, narrowed<std::int8_t>(v));
        case DType::Int16:
            return Column(name, narrowed<std::int16_t>(v));
        case DType::Int32:
            return Column(name, narrowed<std::int32_t>(v));
        default:
            return Column(name, std::move(v));
    }
}

template <class T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

// True when every level of `table` holds, bit for bit and in the same type,
// the first values of the same level of `levels`: its rows are then the
// first positions, in order (the usual case of runs of one model).
bool rows_are_first_positions(const std::vector<Column>& levels, const Table& table) {
    const std::size_t n = table.rows();
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const Column& u = levels[k];
        const Column& t = table.index()[k];
        if (u.dtype() != t.dtype() || u.size() < n) return false;
        const bool same = std::visit(
            [&](const auto& uv) {
                using V = std::decay_t<decltype(uv)>;
                if constexpr (std::is_same_v<V, TextData>) {
                    return false;  // texts go the long way
                } else {
                    const V& tv = std::get<V>(t.storage());
                    return n == 0 || std::memcmp(uv.data(), tv.data(), n * sizeof(typename V::value_type)) == 0;
                }
            },
            u.storage());
        if (!same) return false;
    }
    return true;
}

}  // namespace

void GroupStats::add(const Table& table) { add_rows(table, nullptr); }
void GroupStats::add(Table&& table) { add_rows(table, &table); }

void GroupStats::check_shape(const Table& t) const {
    if (std::any_of(taken_.begin(), taken_.end(), [](bool b) { return b; }))
        throw TableError("cannot add table " + t.name() + ": the statistics have been taken");
    if (t.index().empty()) throw TableError("table " + t.name() + " has no index to group its rows by");
    if (tables_ > 0) {
        std::vector<std::string> mine;
        for (const Column& c : levels_) mine.push_back(c.name());
        if (t.index_names() != mine)
            throw TableError("table " + t.name() + " has the index levels " + joined_names(t.index_names()) +
                             " where the first table has " + joined_names(mine));
        for (std::size_t k = 0; k < levels_.size(); ++k)
            if (levels_[k].is_text() != t.index()[k].is_text())
                throw TableError("index level '" + levels_[k].name() + "' holds texts in one table and numbers in " +
                                 "another");
    }
    for (const Column& c : t.columns()) {
        auto it = std::find_if(cols_.begin(), cols_.end(), [&](const Acc& a) { return a.name == c.name(); });
        if (it != cols_.end() && it->text != c.is_text())
            throw TableError("column '" + c.name() + "' holds texts in one table and numbers in another");
    }
    if (positions() + t.rows() > kMaxPositions)
        throw TableError("table " + t.name() + " has too many rows to group together with the tables before it");
}

void GroupStats::make_real(Acc& a) {
    if (a.type == DType::Real) return;
    a.rmax.assign(a.imax.begin(), a.imax.end());
    a.rmin.assign(a.imin.begin(), a.imin.end());
    release(a.imax);
    release(a.imin);
    a.type = DType::Real;
}

void GroupStats::start_counting(Acc& a) {
    if (a.counted) return;
    // Every row so far had a value: the count is the rows per position.
    a.count = rows_at_;
    a.counted = true;
}

// Brings the types of the index and the columns to those of the stack so
// far plus this table, and registers the columns it is the first to have.
void GroupStats::settle_types(const Table& t) {
    const bool first = tables_ == 0;
    if (first) {
        name_ = t.name();
        for (const Column& c : t.index()) levels_.push_back(c.take(std::span<const std::size_t>{}));
    } else {
        for (std::size_t k = 0; k < levels_.size(); ++k)
            if (levels_[k].dtype() != t.index()[k].dtype())
                levels_[k].append(t.index()[k].take(std::span<const std::size_t>{}));
    }

    // A column this table lacks is missing in its rows.
    for (Acc& a : cols_)
        if (!a.text && !t.has_column(a.name)) {
            make_real(a);
            start_counting(a);
        }

    const std::size_t u = positions();
    for (const Column& c : t.columns()) {
        auto it = std::find_if(cols_.begin(), cols_.end(), [&](const Acc& a) { return a.name == c.name(); });
        if (it != cols_.end()) {
            if (it->text) continue;
            const DType to = stacked(it->type, c.dtype());
            if (to == DType::Real)
                make_real(*it);
            else
                it->type = to;
            if (c.has_missing()) start_counting(*it);
            continue;
        }
        Acc a;
        a.name = c.name();
        a.text = c.is_text();
        if (!a.text) {
            // The rows of the tables before this one lack the column.
            a.type = first ? c.dtype() : DType::Real;
            a.sum.assign(u, -0.0);
            if (is_int(a.type)) {
                a.imax.assign(u, kLowest);
                a.imin.assign(u, kHighest);
            } else {
                a.rmax.assign(u, kNaN);
                a.rmin.assign(u, kNaN);
            }
            if (!first || c.has_missing()) {
                a.counted = true;
                a.count.assign(u, 0);
            }
        }
        cols_.push_back(std::move(a));
    }

    if (first && carry_)
        for (const Column& c : t.columns())
            if (c.is_text()) texts_.push_back(c.take(std::span<const std::size_t>{}));
}

namespace {

// The positions of a table whose rows are the first positions, in order.
struct SamePositions {
    std::size_t operator[](std::size_t r) const { return r; }
};

// Adds one numeric column's values into its statistics; `pos` gives the
// position of every row. Missing values (NaN) are passed over.
template <class T, class Positions>
void accumulate(std::vector<double>& sums, std::uint32_t* count, bool whole, std::vector<double>& rmax,
                std::vector<double>& rmin, std::vector<std::int64_t>& imax, std::vector<std::int64_t>& imin,
                const std::vector<T>& v, const Positions& pos) {
    double* sum = sums.data();
    const std::size_t n = v.size();
    if constexpr (std::is_integral_v<T>) {
        if (whole) {
            std::int64_t* mx = imax.data();
            std::int64_t* mn = imin.data();
            for (std::size_t r = 0; r < n; ++r) {
                const std::size_t p = pos[r];
                const std::int64_t x = v[r];
                sum[p] += static_cast<double>(x);
                if (count) ++count[p];
                if (x > mx[p]) mx[p] = x;
                if (x < mn[p]) mn[p] = x;
            }
            return;
        }
    }
    double* mx = rmax.data();
    double* mn = rmin.data();
    for (std::size_t r = 0; r < n; ++r) {
        const double d = static_cast<double>(v[r]);
        if constexpr (std::is_floating_point_v<T>)
            if (std::isnan(d)) continue;
        const std::size_t p = pos[r];
        sum[p] += d;
        if (count) ++count[p];
        // A missing maximum takes any value; equal values keep the first.
        if (!(d <= mx[p])) mx[p] = d;
        if (!(d >= mn[p])) mn[p] = d;
    }
}

}  // namespace

template <class Positions>
void GroupStats::add_values(const Table& t, Table* movable, const Positions& pos) {
    const std::size_t n = t.rows();
    for (const Column& c : t.columns()) {
        if (c.is_text()) continue;
        Acc& a = *std::find_if(cols_.begin(), cols_.end(), [&](const Acc& x) { return x.name == c.name(); });
        std::visit(
            [&](const auto& v) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, TextData>)
                    accumulate(a.sum, a.counted ? a.count.data() : nullptr, is_int(a.type), a.rmax, a.rmin, a.imax,
                               a.imin, v, pos);
            },
            c.storage());
    }

    if (tables_ == 0 && carry_) {
        std::size_t k = 0;
        for (const Column& c : t.columns()) {
            if (!c.is_text()) continue;
            TextData& dst = texts_[k++].text_data();
            const TextData& src = c.text_data();
            TextData* from = movable ? &movable->column(c.name()).text_data() : nullptr;
            // Repeated index entries: the last row wins.
            for (std::size_t r = 0; r < n; ++r) {
                const std::size_t p = pos[r];
                dst.missing[p] = src.missing[r];
                if (from)
                    dst.values[p] = std::move(from->values[r]);
                else
                    dst.values[p] = src.values[r];
            }
        }
    }

    for (std::size_t r = 0; r < n; ++r) ++rows_at_[pos[r]];
    ++tables_;
}

void GroupStats::add_rows(const Table& t, Table* movable) {
    const std::size_t n = t.rows();
    if (n == 0) return;
    check_shape(t);
    settle_types(t);

    if (tables_ > 0 && rows_are_first_positions(levels_, t)) {
        add_values(t, movable, SamePositions{});
        return;
    }

    // Rows in index order; the tables of a run usually are in order already.
    const std::vector<CellView> tcells = cell_views(t.index());
    bool sorted = true;
    for (std::size_t r = 1; r < n && sorted; ++r) sorted = compare_index_rows(tcells, r - 1, tcells, r) <= 0;
    std::vector<std::uint32_t> order;
    if (!sorted) {
        order.resize(n);
        std::iota(order.begin(), order.end(), std::uint32_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return compare_index_rows(tcells, a, tcells, b) < 0;
        });
    }
    auto row = [&](std::size_t j) -> std::size_t { return sorted ? j : order[j]; };

    // One walk through the positions so far and the sorted rows gives every
    // row its position in the grown set and lists the new positions.
    std::vector<std::uint32_t> pos(n);
    Fresh fresh;
    {
        const std::vector<CellView> ucells = cell_views(levels_);
        const std::size_t u = positions();
        std::size_t i = 0, next = 0;
        for (std::size_t j = 0; j < n;) {
            const std::size_t r = row(j);
            int c = 1;
            while (i < u) {
                c = compare_index_rows(ucells, i, tcells, r);
                if (c >= 0) break;
                ++i;
                ++next;
                c = 1;
            }
            const auto p = static_cast<std::uint32_t>(next++);
            if (i < u && c == 0) {
                ++i;
            } else {
                fresh.at.push_back(p);
                fresh.row.push_back(r);
            }
            pos[r] = p;
            for (++j; j < n && compare_index_rows(tcells, row(j - 1), tcells, row(j)) == 0; ++j) pos[row(j)] = p;
        }
        const std::size_t grown = next + (u - i);

        if (!fresh.at.empty()) {
            for (std::size_t k = 0; k < levels_.size(); ++k) {
                const CellView& src = tcells[k];
                std::visit(
                    [&](auto& v) {
                        using V = std::decay_t<decltype(v)>;
                        if constexpr (std::is_same_v<V, TextData>) {
                            spread(v.values, grown, fresh,
                                   [&](std::size_t f) { return src.texts->values[fresh.row[f]]; });
                            spread(v.missing, grown, fresh,
                                   [&](std::size_t f) { return src.texts->missing[fresh.row[f]]; });
                        } else {
                            using T = typename V::value_type;
                            spread(v, grown, fresh, [&](std::size_t f) {
                                if constexpr (std::is_floating_point_v<T>)
                                    return src.real(fresh.row[f]);
                                else
                                    return static_cast<T>(src.integer(fresh.row[f]));
                            });
                        }
                    },
                    levels_[k].storage());
            }
            spread(rows_at_, grown, fresh, [](std::size_t) { return std::uint32_t{0}; });
            for (Acc& a : cols_) {
                if (a.text) continue;
                spread(a.sum, grown, fresh, [](std::size_t) { return -0.0; });
                if (a.counted) spread(a.count, grown, fresh, [](std::size_t) { return std::uint32_t{0}; });
                if (is_int(a.type)) {
                    spread(a.imax, grown, fresh, [](std::size_t) { return kLowest; });
                    spread(a.imin, grown, fresh, [](std::size_t) { return kHighest; });
                } else {
                    spread(a.rmax, grown, fresh, [](std::size_t) { return kNaN; });
                    spread(a.rmin, grown, fresh, [](std::size_t) { return kNaN; });
                }
            }
            for (Column& c : texts_) {
                TextData& d = c.text_data();
                spread(d.values, grown, fresh, [](std::size_t) { return std::string(); });
                spread(d.missing, grown, fresh, [](std::size_t) { return std::uint8_t{1}; });
            }
        }
    }

    add_values(t, movable, pos);
}

Table GroupStats::take(StatKind kind) {
    if (tables_ == 0) throw TableError("no table with rows was added: there are no statistics to take");
    const auto which = static_cast<std::size_t>(kind);
    if (taken_[which]) throw TableError(std::string("the ") + stat_kind_name(kind) + " of " + name_ + " was taken");
    taken_[which] = true;
    const bool last = std::all_of(taken_.begin(), taken_.end(), [](bool b) { return b; });

    Table out(name_);
    if (last) {
        out.index() = std::move(levels_);
        out.columns() = std::move(texts_);
    } else {
        out.index() = levels_;
        out.columns() = texts_;
    }
    for (Acc& a : cols_) {
        if (a.text) continue;
        switch (kind) {
            case StatKind::Mean: {
                std::vector<double> mean = std::move(a.sum);
                const std::uint32_t* count = a.counted ? a.count.data() : rows_at_.data();
                for (std::size_t p = 0; p < mean.size(); ++p)
                    mean[p] = count[p] ? mean[p] / static_cast<double>(count[p]) : kNaN;
                out.columns().push_back(Column::reals(a.name, std::move(mean)));
                release(a.count);
                break;
            }
            case StatKind::Max:
                out.columns().push_back(is_int(a.type) ? int_column_of(a.name, std::move(a.imax), a.type)
                                                       : Column::reals(a.name, std::move(a.rmax)));
                break;
            case StatKind::Min:
                out.columns().push_back(is_int(a.type) ? int_column_of(a.name, std::move(a.imin), a.type)
                                                       : Column::reals(a.name, std::move(a.rmin)));
                break;
        }
    }
    return out;
}

}  // namespace kv
