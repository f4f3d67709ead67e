/*
 * Turns the rows gathered while reading prints into typed tables whose rows are sorted by their
 * index, then joins, looks up and labels those tables. PrintRows keeps each field as a column of
 * 64-bit cells in BlockStore memory. A column holds integers until a real or missing value
 * arrives, and from then on it holds reals. to_table pads short columns with missing values,
 * orders the rows by the index columns, narrows the named integer columns and empties the store.
 * outer_join_sorted and lookup_sorted walk both tables in step when their numeric indexes ascend,
 * and otherwise hand over to outer_join or lookup_rows. create_ss_dfs builds SSA, SST, SSP and
 * TRA, building the pressure and train tables on a second thread when allowed, and
 * calculate_actual_airflow scales airflows by absolute temperature.
 */
#include "KV_parser_tables.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <thread>
#include <type_traits>

#include "KV_parser.h"
#include "KV_parser_train_supplementary.h"

namespace kv {

namespace {

// Quiet NaN is the missing value in every number column, both in the stores and in the finished
// tables.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Blocks start on a huge page boundary so that all of a block can be backed by them.
constexpr std::size_t kBlockAlign = std::size_t{2} << 20;

// Powers of ten that doubles hold exactly.

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The order of two numbers in an index: ascending, missing last, two
// missing values equal.
inline int cmp_real(double a, double b) {
    // Missing sorts after every number, so cmp_real(NaN, 3.0) is 1, cmp_real(3.0, NaN) is -1 and
    // cmp_real(NaN, NaN) is 0.
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Read access to the numeric index levels of a table, as reals, without
// copying them.
class IndexKeys {
public:
    // A text level sets numeric_ to false but still adds an empty Level, so depth() counts it;
    // value() must not be called when numeric() is false.
    explicit IndexKeys(const Table& t, std::size_t depth = static_cast<std::size_t>(-1)) {
        for (std::size_t k = 0; k < t.index().size() && k < depth; ++k) {
            Level l;
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, TextData>) {
                        numeric_ = false;
                    } else {
                        // Only the level's raw data pointer is kept, so these keys are valid only
                        // while the table's index columns are neither changed nor moved.
                        l.data = v.data();
                        l.kind = kind_of<typename T::value_type>();
                    }
                },
                t.index()[k].storage());
            levels_.push_back(l);
        }
    }
    bool numeric() const { return numeric_; }
    std::size_t depth() const { return levels_.size(); }
    // Every width is read as a double, so int64 values beyond 2^53 lose exactness in comparisons.
    double value(std::size_t level, std::size_t row) const {
        const Level& l = levels_[level];
        switch (l.kind) {
            case 0:
                return static_cast<const std::int8_t*>(l.data)[row];
            case 1:
                return static_cast<const std::int16_t*>(l.data)[row];
            case 2:
                return static_cast<const std::int32_t*>(l.data)[row];
            case 3:
                return static_cast<double>(static_cast<const std::int64_t*>(l.data)[row]);
            default:
                return static_cast<const double*>(l.data)[row];
        }
    }
    // Three-way order of row `a` here and row `b` of `other`, on the first
    // `depth` levels.
    int compare(std::size_t a, const IndexKeys& other, std::size_t b, std::size_t depth) const {
        for (std::size_t k = 0; k < depth; ++k) {
            int c = cmp_real(value(k, a), other.value(k, b));
            if (c) return c;
        }
        return 0;
    }
    // Checks only neighbouring rows for a non-decreasing order; zero or one row counts as
    // ascending.
    bool ascending(std::size_t rows) const {
        for (std::size_t r = 1; r < rows; ++r)
            if (compare(r - 1, *this, r, depth()) > 0) return false;
        return true;
    }

private:
    // The codes must match the cases in value(); any type not listed here, including double, gets
    // 4 and is read as double.
    template <class V>
    static int kind_of() {
        if constexpr (std::is_same_v<V, std::int8_t>) return 0;
        if constexpr (std::is_same_v<V, std::int16_t>) return 1;
        if constexpr (std::is_same_v<V, std::int32_t>) return 2;
        if constexpr (std::is_same_v<V, std::int64_t>) return 3;
        return 4;
    }
    struct Level {
        const void* data = nullptr;
        int kind = 4;
    };
    std::vector<Level> levels_;
    bool numeric_ = true;
};

}  // namespace

// ---- Memory ----------------------------------------------------------------------

namespace detail {

// The first two blocks come from plain new[] in add_block and later ones from aligned operator
// new, so each one must be freed with the matching form.
void BlockStore::clear() {
    for (std::size_t k = 0; k < blocks_.size(); ++k) {
        if (k < 2)
            delete[] blocks_[k];
        else
            ::operator delete[](blocks_[k], std::align_val_t{kBlockAlign});
    }
    blocks_.clear();
    size_ = capacity_ = 0;
    next_ = end_ = nullptr;
}

// Copies in contiguous runs. run_at gives the run length from an index, and each copy takes the
// smallest of the source run, the free room in the destination run and the values left. Example: 3
// free slots here and a 10-value source run copy 3 values, then a new block is added.
void BlockStore::append(BlockStore&& other) {
    std::size_t from = 0;
    const std::size_t n = other.size_;
    while (from < n) {
        if (size_ == capacity_) add_block();
        std::size_t src_length = 0, dst_length = 0;
        const std::uint64_t* src = other.run_at(from, src_length);
        std::uint64_t* dst = run_at(size_, dst_length);
        const std::size_t count = std::min({src_length, dst_length, n - from});
        std::memcpy(dst, src, count * sizeof(std::uint64_t));
        size_ += count;
        from += count;
    }
    // size_ was advanced directly here, so both cached pointers are cleared.
    next_ = end_ = nullptr;
    // The source store is freed block by block and left empty.
    other.clear();
}

// Grows in three steps: a first block of kFirstValues, a second of kSecondValues, then 2
// MiB-aligned blocks of kBlockValues with a huge-page hint. clear relies on this split to free
// them.
void BlockStore::add_block() {
    if (blocks_.size() < 2) {
        std::size_t values = blocks_.empty() ? kFirstValues : kSecondValues;
        blocks_.push_back(new std::uint64_t[values]);
        capacity_ += values;
        return;
    }
    auto* block = static_cast<std::uint64_t*>(
        ::operator new[](kBlockValues * sizeof(std::uint64_t), std::align_val_t{kBlockAlign}));
    advise_huge_pages(block, kBlockValues * sizeof(std::uint64_t));
    blocks_.push_back(block);
    capacity_ += kBlockValues;
}

}  // namespace detail

// ---- Numbers -------------------------------------------------------------------

namespace detail {

NumberText read_print_number(std::string_view text) { return read_number(text); }

}  // namespace detail

// ---- PrintRows -------------------------------------------------------------------

namespace {

// memcpy moves the bits between double and uint64 without aliasing problems; real_of is the exact
// inverse.
inline std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
inline double real_of(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

}  // namespace

// One-way change: every integer cell is rewritten in place as the bits of its double, and whole
// stays false from then on.
void PrintRows::NumberColumn::to_reals() {
    if (!whole) return;
    for (std::size_t i = 0; i < cells.size(); ++i)
        cells[i] = bits_of(static_cast<double>(static_cast<std::int64_t>(cells[i])));
    whole = false;
}

// lo and hi are updated only while the column is whole; sort_order packing and append rely on them
// only then.
void PrintRows::NumberColumn::push_int(std::int64_t v) {
    if (whole) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        cells.push_back(static_cast<std::uint64_t>(v));
    } else {
        cells.push_back(bits_of(static_cast<double>(v)));
    }
}

// Any real makes the whole column real first. Example: cells 1 and 2 followed by 2.5 end up as
// 1.0, 2.0 and 2.5.
void PrintRows::NumberColumn::push_real(double v) {
    to_reals();
    cells.push_back(bits_of(v));
}

// Meaningful only while the column is whole, because cells then hold int64 bit patterns.
std::int64_t PrintRows::NumberColumn::int_at(std::size_t row) const { return static_cast<std::int64_t>(cells[row]); }

double PrintRows::NumberColumn::real(std::size_t row) const {
    return whole ? static_cast<double>(static_cast<std::int64_t>(cells[row])) : real_of(cells[row]);
}

// Finds a column by name with a linear scan, or adds one. Time starts as real so its values are
// always doubles. A new column stays unranked (kNotSeen) until touch sets it for the first time.
std::size_t PrintRows::field(std::string_view name) {
    for (std::size_t i = 0; i < cols_.size(); ++i)
        if (cols_[i].name == name) return i;
    NumberColumn c;
    c.name = std::string(name);
    c.force_real = name == "Time";
    c.whole = !c.force_real;
    cols_.push_back(std::move(c));
    return cols_.size() - 1;
}

// A column created by field() but never set does not count as present.
bool PrintRows::has_field(std::string_view name) const {
    for (const auto& c : cols_)
        if (c.name == name && c.first_seen != kNotSeen) return true;
    return false;
}

// rows_ counts the record being written, so after this call and one push the column holds rows_
// cells. Example: rows_ = 3 and 1 cell: one NaN is added, and the push makes 3. When the column
// already has rows_ cells, the current row was set before and that cell is dropped.
PrintRows::NumberColumn& PrintRows::touch(std::size_t field) {
    NumberColumn& c = cols_[field];
    if (c.first_seen == kNotSeen) c.first_seen = next_rank_++;
    std::size_t n = c.size();
    if (n + 1 < rows_) {
        // Earlier rows that did not set this field are missing.
        c.to_reals();
        while (c.cells.size() + 1 < rows_) c.cells.push_back(bits_of(kNaN));
    } else if (n == rows_ && n > 0) {
        // Set twice in one row: the later value counts.
        c.cells.pop_back();
    }
    return c;
}

// Columns of `later` are taken in the order they were first seen, so new columns get ranks after
// the existing ones in that order. Columns that `later` never set are not padded here; touch or
// to_table pads them.
void PrintRows::append(PrintRows&& later) {
    const std::size_t base = rows_;
    std::vector<NumberColumn*> seen;
    for (auto& c : later.cols_)
        if (c.first_seen != kNotSeen) seen.push_back(&c);
    std::sort(seen.begin(), seen.end(),
              [](const NumberColumn* a, const NumberColumn* b) { return a->first_seen < b->first_seen; });
    for (NumberColumn* lc : seen) {
        NumberColumn& c = cols_[field(lc->name)];
        if (c.first_seen == kNotSeen) c.first_seen = next_rank_++;
        // A column that was ranked but has no cells still takes its rank.
        if (lc->cells.size() == 0) continue;
        if (c.size() < base) {
            // Earlier rows that did not set this field are missing.
            c.to_reals();
            while (c.size() < base) c.cells.push_back(bits_of(kNaN));
        }
        // Both sides are brought to the same form before the cells are joined: reals as soon as
        // either side holds reals.
        if (c.whole && !lc->whole) c.to_reals();
        if (!c.whole) lc->to_reals();
        c.lo = std::min(c.lo, lc->lo);
        c.hi = std::max(c.hi, lc->hi);
        c.cells.append(std::move(lc->cells));
    }
    rows_ += later.rows_;
    later = PrintRows();
}

// A null data() marks a regex group that took no part in the match and is stored as missing. An
// empty but non-null text is read as a number.
void PrintRows::set(std::size_t field, std::string_view text) {
    if (text.data() == nullptr) {
        set_missing(field);
        return;
    }
    set_number(field, detail::read_print_number(text));
}

// A whole number goes into a column that already holds reals through push_real, so integers and
// reals never mix in one column. Text that is not a number is stored as missing.
void PrintRows::set_number(std::size_t field, const NumberText& n) {
    NumberColumn& c = touch(field);
    switch (n.kind) {
        case NumberText::Whole:
            if (c.whole)
                c.push_int(n.whole);
            else
                c.push_real(n.real);
            return;
        case NumberText::Real:
            c.push_real(n.real);
            return;
        case NumberText::NotNumber:
            c.push_real(kNaN);
            return;
    }
}

void PrintRows::set_real(std::size_t field, double value) { touch(field).push_real(value); }

void PrintRows::set_int(std::size_t field, std::int64_t value) { touch(field).push_int(value); }

void PrintRows::set_missing(std::size_t field) { touch(field).push_real(kNaN); }

// Returns the row order for the given index levels. An empty result means file order, so callers
// skip any reordering.
std::vector<std::size_t> PrintRows::sort_order(const std::vector<const NumberColumn*>& levels) const {
    // Numbers compare as reals, missing last, like every index of a table.
    auto cmp_from = [&](std::size_t depth, std::size_t a, std::size_t b) {
        for (std::size_t k = depth; k < levels.size(); ++k) {
            int c = cmp_real(levels[k]->real(a), levels[k]->real(b));
            if (c) return c;
        }
        return 0;
    };
    if (levels.empty()) return {};
    // Checks whether the first level never goes down, which is normal for Time because prints come
    // in time order.
    bool first_sorted = true;
    for (std::size_t i = 1; i < rows_ && first_sorted; ++i)
        first_sorted = cmp_real(levels[0]->real(i - 1), levels[0]->real(i)) <= 0;
    std::vector<std::size_t> order;
    // The identity order is built only once some reordering is needed, so already sorted stores
    // cost no extra memory.
    auto start_order = [&] {
        if (!order.empty()) return;
        detail::reserve_big(order, rows_);
        for (std::size_t i = 0; i < rows_; ++i) order.push_back(i);
    };
    if (!first_sorted) {
        start_order();
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return cmp_from(0, a, b) < 0; });
        return order;
    }
    if (levels.size() == 1) return {};

    // Prints come in time order: when the first level never goes down, a
    // stable sort of each run of equal first values by the other levels is
    // the stable sort of the whole. Segment and sub-segment numbers pack
    // into one key when they are whole numbers of 32 bits.
    bool packable = levels.size() <= 3;
    for (std::size_t k = 1; k < levels.size() && packable; ++k)
        packable = levels[k]->whole && levels[k]->lo >= std::numeric_limits<std::int32_t>::min() &&
                   levels[k]->hi <= std::numeric_limits<std::int32_t>::max();
    auto packed = [&](std::size_t r) {
        std::uint64_t key = 0;
        for (std::size_t k = 1; k < levels.size(); ++k)
            key = (key << 32) | (static_cast<std::uint32_t>(levels[k]->int_at(r)) ^ 0x80000000u);
        return key;
    };
    std::vector<std::pair<std::uint64_t, std::size_t>> run_keys;
    std::size_t start = 0;
    while (start < rows_) {
        std::size_t end = start + 1;
        while (end < rows_ && cmp_real(levels[0]->real(start), levels[0]->real(end)) == 0) ++end;
        if (packable) {
            run_keys.clear();
            bool in_order = true;
            for (std::size_t r = start; r < end; ++r) {
                run_keys.emplace_back(packed(r), r);
                // Records whether the run's keys are already non-decreasing, so an ordered run is
                // left as it is.
                in_order = in_order && (r == start || run_keys[r - start - 1].first <= run_keys[r - start].first);
            }
            if (!in_order) {
                // Ties keep file order: the row number is the second key.
                start_order();
                std::sort(run_keys.begin(), run_keys.end());
                // Only the slots of this run are rewritten; other slots keep the identity or the
                // result of earlier runs.
                for (std::size_t r = start; r < end; ++r) order[r] = run_keys[r - start].second;
            }
        } else {
            bool in_order = true;
            for (std::size_t r = start + 1; r < end && in_order; ++r) in_order = cmp_from(1, r - 1, r) <= 0;
            if (!in_order) {
                start_order();
                // Sorting only within a run is enough because the first level already ascends
                // across runs.
                std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(start),
                                 order.begin() + static_cast<std::ptrdiff_t>(end),
                                 [&](std::size_t a, std::size_t b) { return cmp_from(1, a, b) < 0; });
            }
        }
        start = end;
    }
    return order;
}

namespace {

// Plain casts: callers must first check that every value fits in Small.
template <class Small>
Column narrow_to(const std::string& name, const std::vector<std::int64_t>& v) {
    std::vector<Small> out;
    detail::reserve_big(out, v.size());
    for (std::int64_t x : v) out.push_back(static_cast<Small>(x));
    return Column(name, std::move(out));
}

// An integer column in the narrowest width that holds its values.
Column narrowest(const std::string& name, std::vector<std::int64_t> v) {
    std::int64_t lo = 0, hi = 0;
    if (!v.empty()) {
        auto [mn, mx] = std::minmax_element(v.begin(), v.end());
        lo = *mn;
        hi = *mx;
    }
    auto fits = [&](auto probe) {
        using T = decltype(probe);
        return lo >= std::numeric_limits<T>::min() && hi <= std::numeric_limits<T>::max();
    };
    if (fits(std::int8_t{})) return narrow_to<std::int8_t>(name, v);
    if (fits(std::int16_t{})) return narrow_to<std::int16_t>(name, v);
    if (fits(std::int32_t{})) return narrow_to<std::int32_t>(name, v);
    return Column(name, std::move(v));
}

}  // namespace

namespace {

// The values of a store in the given order (all in turn when it is empty).
template <class T, class Read>
std::vector<T> gather_cells(const detail::BlockStore& cells, const std::vector<std::size_t>& order, Read read) {
    // An empty order means rows in stored order; otherwise `order` must hold one entry per stored
    // row.
    std::vector<T> v;
    const std::size_t n = cells.size();
    detail::reserve_big(v, n);
    if (order.empty())
        for (std::size_t r = 0; r < n; ++r) v.push_back(static_cast<T>(read(cells[r])));
    else
        for (std::size_t r : order) v.push_back(static_cast<T>(read(cells[r])));
    return v;
}

}  // namespace

// Reals become a double column, and integers stay int64 unless `narrow` is set. Narrowing scans
// the cells for the range rather than using lo and hi. Example: values 3 and 200 exceed int8's 127
// and give int16. The cells are freed afterwards.
Column PrintRows::finish(NumberColumn& c, const std::vector<std::size_t>& order, bool narrow) {
    auto as_int = [](std::uint64_t b) { return static_cast<std::int64_t>(b); };
    Column out;
    if (!c.whole) {
        out = Column(c.name, gather_cells<double>(c.cells, order, real_of));
    } else if (!narrow) {
        out = Column(c.name, gather_cells<std::int64_t>(c.cells, order, as_int));
    } else {
        // The narrowest width that holds every value, chosen before copying.
        std::int64_t lo = 0, hi = 0;
        for (std::size_t r = 0; r < c.size(); ++r) {
            std::int64_t v = c.int_at(r);
            if (r == 0 || v < lo) lo = v;
            if (r == 0 || v > hi) hi = v;
        }
        auto fits = [&](auto probe) {
            using T = decltype(probe);
            return lo >= std::numeric_limits<T>::min() && hi <= std::numeric_limits<T>::max();
        };
        if (fits(std::int8_t{}))
            out = Column(c.name, gather_cells<std::int8_t>(c.cells, order, as_int));
        else if (fits(std::int16_t{}))
            out = Column(c.name, gather_cells<std::int16_t>(c.cells, order, as_int));
        else if (fits(std::int32_t{}))
            out = Column(c.name, gather_cells<std::int32_t>(c.cells, order, as_int));
        else
            out = Column(c.name, gather_cells<std::int64_t>(c.cells, order, as_int));
    }
    c.cells.clear();
    return out;
}

// An empty store gives a table with no columns and no index, and the store is not reset. Otherwise
// columns appear in first-seen order, every index name must name a set column or TableError is
// thrown, every column follows one shared row order, and the store is emptied before the index is
// set.
Table PrintRows::to_table(const std::vector<std::string>& int_cols, const std::vector<std::string>& index_cols) {
    Table t;
    if (rows_ == 0) return t;
    std::vector<NumberColumn*> order;
    for (auto& c : cols_)
        if (c.first_seen != kNotSeen) order.push_back(&c);
    std::sort(order.begin(), order.end(),
              [](const NumberColumn* a, const NumberColumn* b) { return a->first_seen < b->first_seen; });
    // Rows after a column's last set value are missing.
    for (NumberColumn* c : order)
        if (c->size() < rows_) {
            c->to_reals();
            while (c->size() < rows_) c->cells.push_back(bits_of(kNaN));
        }

    std::vector<const NumberColumn*> levels;
    for (const auto& name : index_cols) {
        auto it = std::find_if(order.begin(), order.end(), [&](const NumberColumn* c) { return c->name == name; });
        if (it == order.end()) throw TableError("table  has no column '" + name + "' to index by");
        levels.push_back(*it);
    }
    std::vector<std::size_t> rows_order = sort_order(levels);
    for (NumberColumn* c : order) t.add_column(finish(*c, rows_order, contains(int_cols, c->name)));
    *this = PrintRows();
    t.set_index(index_cols);
    return t;
}

// ---- Table helpers ------------------------------------------------------------------

namespace detail {

namespace {

// Needs every index level numeric and the rows ascending on all levels, which is the precondition
// for the merge walks below.
bool numeric_sorted_index(const Table& t) {
    IndexKeys keys(t);
    return keys.numeric() && keys.ascending(t.rows());
}

}  // namespace

namespace {

// An integer column in the given (wider) width.
Column widened(const Column& c, DType want) {
    std::vector<std::int64_t> all;
    reserve_big(all, c.size());
    for (std::size_t r = 0; r < c.size(); ++r) all.push_back(c.integer(r));
    switch (want) {
        case DType::Int16:
            return Column(c.name(), std::vector<std::int16_t>(all.begin(), all.end()));
        case DType::Int32:
            return Column(c.name(), std::vector<std::int32_t>(all.begin(), all.end()));
        default:
            return Column(c.name(), std::move(all));
    }
}

}  // namespace

// Takes the merge path only when both indexes have the same names and at least one level, when
// both are numeric and ascending (or the caller vouches with known_sorted), and when no column
// names clash. Anything else goes to outer_join.
Table outer_join_sorted(Table left, const Table& right, bool known_sorted) {
    if (left.index_names() != right.index_names() || left.index().empty() ||
        (!known_sorted && (!numeric_sorted_index(left) || !numeric_sorted_index(right))))
        return outer_join(left, right);
    for (const auto& c : right.columns())
        if (left.has_column(c.name())) return outer_join(left, right);  // outer_join names the clash

    // li and ri pair a left row with a right row for each output row, with kNoRow on the side that
    // has none.
    const std::size_t nlev = left.index().size(), nl = left.rows(), nr = right.rows();
    const IndexKeys lk(left), rk(right);
    auto cmp = [&](const IndexKeys& xa, std::size_t a, const IndexKeys& xb, std::size_t b) {
        return xa.compare(a, xb, b, nlev);
    };

    std::vector<std::size_t> li, ri;
    // The headroom of an eighth of the right rows plus 16 covers right rows without a left row
    // before vectors must grow.
    reserve_big(li, std::max(nl, nr) + nr / 8 + 16);
    reserve_big(ri, li.capacity());
    std::size_t i = 0, j = 0;
    while (i < nl || j < nr) {
        // Once one side is used up, the rest of the other side is taken unpaired.
        int c = i >= nl ? 1 : (j >= nr ? -1 : cmp(lk, i, rk, j));
        if (c < 0) {
            push_big(li, i++);
            push_big(ri, kNoRow);
        } else if (c > 0) {
            push_big(li, kNoRow);
            push_big(ri, j++);
        } else {
            // Equal entries on both sides form every pairing, left order first.
            std::size_t ie = i + 1, je = j + 1;
            while (ie < nl && cmp(lk, i, lk, ie) == 0) ++ie;
            while (je < nr && cmp(rk, j, rk, je) == 0) ++je;
            // Example: two left rows and one right row with the same key give the pairs (l0, r)
            // and (l1, r).
            for (std::size_t a = i; a < ie; ++a)
                for (std::size_t b = j; b < je; ++b) {
                    push_big(li, a);
                    push_big(ri, b);
                }
            i = ie;
            j = je;
        }
    }

    // li equals 0..nl-1 only when each left row appears once, in order, and no right row was
    // unmatched, since an unmatched right row adds an entry. A right key matching two left rows
    // still qualifies, but two right rows on one left row do not.
    bool left_as_is = li.size() == nl;
    for (std::size_t r = 0; r < li.size() && left_as_is; ++r) left_as_is = li[r] == r;
    if (left_as_is) {
        // Every right row found its own left row (the usual case: wall lines
        // of sub-segments that were printed): the left table stays as it is
        // and only the right columns are placed.
        for (std::size_t k = 0; k < nlev; ++k) {
            Column& x = left.index()[k];
            const Column& y = right.index()[k];
            // Integer levels take the wider of the two widths, and a mix with reals becomes real,
            // so the index type matches the general path.
            if (x.is_integer() && y.is_integer()) {
                if (y.dtype() > x.dtype()) x = widened(x, y.dtype());
            } else {
                x.to_real();
            }
        }
        // Each right column is taken through ri, which lines its rows up with the left rows.
        for (const auto& c : right.columns()) left.columns().push_back(c.take(ri));
        return left;
    }

    // General path: a new table whose index values come from the left row when there is one and
    // from the right row otherwise.
    Table out(left.name());
    for (std::size_t k = 0; k < nlev; ++k) {
        const Column& x = left.index()[k];
        const Column& y = right.index()[k];
        if (x.is_integer() && y.is_integer()) {
            std::vector<std::int64_t> v;
            reserve_big(v, li.size());
            for (std::size_t r = 0; r < li.size(); ++r)
                v.push_back(li[r] != kNoRow ? x.integer(li[r]) : y.integer(ri[r]));
            Column c = narrowest(x.name(), std::move(v));
            // Never narrower than either side.
            DType want = std::max(x.dtype(), y.dtype());
            // Example: int8 on the left and int16 on the right, with values in -5..5: narrowest
            // gives int8, which is widened back to int16.
            if (c.dtype() < want) c = widened(c, want);
            out.index().push_back(std::move(c));
        } else {
            std::vector<double> v;
            reserve_big(v, li.size());
            for (std::size_t r = 0; r < li.size(); ++r) v.push_back(li[r] != kNoRow ? x.real(li[r]) : y.real(ri[r]));
            out.index().emplace_back(x.name(), std::move(v));
        }
    }
    for (const auto& c : left.columns()) out.columns().push_back(c.take(li));
    for (const auto& c : right.columns()) out.columns().push_back(c.take(ri));
    return out;
}

// For each row of `table`, gives the `lookup` row whose index equals that row's first nk levels,
// or kNoRow. When the lookup has more levels or either index is unsorted or not numeric,
// lookup_rows does the work on the shared levels.
std::vector<std::size_t> lookup_sorted(const Table& lookup, const Table& table) {
    const std::size_t nk = lookup.index().size();
    if (nk > table.index().size() || !numeric_sorted_index(lookup) || !numeric_sorted_index(table)) {
        std::vector<const Column*> keys;
        for (std::size_t k = 0; k < std::min(nk, table.index().size()); ++k) keys.push_back(&table.index()[k]);
        return lookup_rows(lookup, keys);
    }
    const IndexKeys lk(lookup), tk(table, nk);
    const std::size_t m = lookup.rows(), n = table.rows();
    auto cmp = [&](std::size_t a, std::size_t q) { return lk.compare(a, tk, q, nk); };
    std::vector<std::size_t> out;
    reserve_big(out, n);
    // Both sides ascend: one walk finds, for every row, the end of the run
    // of lookup rows not greater than it.
    std::size_t j = 0;
    for (std::size_t q = 0; q < n; ++q) {
        while (j < m && cmp(j, q) <= 0) ++j;
        // Duplicates resolve to the last lookup row. Example: lookup keys 1, 2, 2, 4 and query 2:
        // j stops at 3 and row 2 is returned. Query 3 also stops at j = 3, but row 2 holds 2, so
        // the result is kNoRow.
        out.push_back(j > 0 && cmp(j - 1, q) == 0 ? j - 1 : kNoRow);
    }
    return out;
}

// Tests eight bytes at a time: the mask picks the top bit of each byte, which is set only for
// bytes of 0x80 and above. The tail is checked byte by byte.
bool has_high_bytes(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t n = bytes.size(), i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) return true;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return true;
    return false;
}

std::string decode_cp1252(std::string_view bytes) {
    // The high bytes become two or three UTF-8 bytes: size the text first.
    std::size_t size = 0;
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        size += c < 0x80 ? 1 : (c < 0xA0 ? 3 : 2);
    }
    std::string out;
    reserve_big(out, size);
    // Cp1252 maps each byte on its own, so converting in 64 KiB chunks gives the same text as one
    // pass.
    const std::size_t chunk = 1 << 16;
    for (std::size_t start = 0; start < bytes.size(); start += chunk) out += cp1252_to_utf8(bytes.substr(start, chunk));
    return out;
}

}  // namespace detail

// ---- Identifiers -------------------------------------------------------------------

namespace detail {

namespace {

// 24 characters hold any int64 in decimal, sign included. Reals use their shortest text.
void append_number(std::string& out, const Column& c, std::size_t row) {
    if (c.is_integer()) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, c.integer(row));
        out.append(buf, res.ptr);
    } else {
        out += shortest_real_text(c.real(row));
    }
}

}  // namespace

// Builds IDs of the form "<time>_<segment>" or "<time>_<segment>_<sub>". Every ID is marked
// present. The table must have Time and Segment levels, and Sub when with_sub is set.
Column make_ids(const Table& table, bool with_sub) {
    const Column& time = table.level("Time");
    const Column& segment = table.level("Segment");
    const Column* sub = with_sub ? &table.level("Sub") : nullptr;
    const std::size_t n = table.rows();
    TextData ids;
    reserve_big(ids.values, n);
    ids.missing.assign(n, 0);
    // Rows of one print share their time: its text is made once per run.
    std::string id;
    std::size_t time_length = 0;
    double last_time = 0;
    bool have_time = false;
    for (std::size_t r = 0; r < n; ++r) {
        double t = time.real(r);
        // NaN never equals NaN, so it is tested on its own; otherwise each row of a NaN time would
        // rebuild the prefix.
        if (!have_time || !(t == last_time || (std::isnan(t) && std::isnan(last_time)))) {
            id = shortest_real_text(t);
            id += '_';
            time_length = id.size();
            last_time = t;
            have_time = true;
        }
        // Cuts the ID back to "<time>_" before the segment and sub numbers are added.
        id.resize(time_length);
        append_number(id, segment, r);
        if (sub) {
            id += '_';
            append_number(id, *sub, r);
        }
        ids.values.push_back(id);
    }
    return Column("ID", std::move(ids));
}

}  // namespace detail

// ---- Tables ----------------------------------------------------------------------

void delete_duplicate_pit(Table& combined, Table& ssp, Table& tra) {
    // Keeps the last row of each repeated index, so a later print at the same time wins. The
    // pressure table is empty when no pressure prints were read.
    combined.keep_last_per_index();
    if (!ssp.empty()) ssp.keep_last_per_index();
    tra.keep_last_per_index();
}

namespace {

// A segment number is looked up only when it is a whole number below 9e15, which keeps the cast to
// int64 exact. Other values and segments without a title give a missing title.
Column titles_column(const Column& segment, const std::map<std::int64_t, std::string>& titles) {
    const std::size_t n = segment.size();
    TextData out;
    detail::reserve_big(out.values, n);
    out.missing.assign(n, 1);
    for (std::size_t r = 0; r < n; ++r) {
        double s = segment.real(r);
        auto it = titles.end();
        if (!std::isnan(s) && s == std::floor(s) && std::abs(s) < 9.0e15)
            it = titles.find(static_cast<std::int64_t>(s));
        if (it == titles.end()) {
            out.values.emplace_back();
            continue;
        }
        out.values.push_back(it->second);
        out.missing[r] = 0;
    }
    return Column("Title", std::move(out));
}

// One row per time and segment is taken from the sub-segment 1 rows, so a segment with no
// sub-segment 1 row gets no SSA row.
Table make_ssa(const Table& combined, const std::map<std::int64_t, std::string>& titles) {
    const Column& sub = combined.level("Sub");
    std::vector<std::size_t> first_rows;
    for (std::size_t r = 0; r < combined.rows(); ++r)
        if (sub.real(r) == 1.0) detail::push_big(first_rows, r);
    Table ssa("SSA");
    ssa.add_level(combined.level("Time").take(first_rows));
    ssa.add_level(combined.level("Segment").take(first_rows));
    ssa.add_column(detail::make_ids(ssa, false));
    ssa.add_column(titles_column(ssa.level("Segment"), titles));
    ssa.add_column(combined.column("Airflow").take(first_rows));
    ssa.add_column(combined.column("Air_Velocity").take(first_rows));
    return ssa;
}

// SST columns in their output order; select_columns applies it.
const std::vector<std::string>& sst_columns() {
    static const std::vector<std::string> names = {
        "ID",        "Air_Temp",           "Humidity",          "Sensible",           "Latent",
        "Wall_Temp", "Convection_to_Wall", "Radiation_to_Wall", "Working_Fluid_Temp", "Heat_Absorbed_by_Pipe"};
    return names;
}

}  // namespace

void require_segment_rows(const PrintCollectors& rows) {
    if (rows.segment.empty())
        throw ReaderError(with_file_name("No second-by-second segment prints were found in the output file"));
}

// Steps run in this order: segment table, pressure table, wall and fluid joins, IP scaling, train
// table, duplicate removal, then SSA and SST. Errors are rethrown in that order, so the first
// failing step is reported whichever thread ran it.
SecondBySecond create_ss_dfs(PrintCollectors& rows, bool duplicate, const std::map<std::int64_t, std::string>& titles,
                             std::string_view ses_version, const Meta& meta, unsigned threads) {
    require_segment_rows(rows);

    // The pressure changes and the trains do not depend on the segment
    // tables: with two threads they are built on the second. A failure
    // counts in the order in which the steps come one after the other.
    Table ssp, tra;
    std::exception_ptr ssp_error, tra_error;
    auto build_ssp = [&] {
        try {
            if (!rows.pressure.empty()) {
                ssp = rows.pressure.to_table({"Section"}, {"Time", "Section"});
                ssp.set_name("SSP");
            }
        } catch (...) {
            ssp_error = std::current_exception();
        }
    };
    auto build_tra = [&] {
        try {
            if (!rows.train.empty()) {
                tra = rows.train.to_table({"Train_Number", "Route_Number", "Train_Type_Number"},
                                          {"Time", "Train_Number"});
                if (!rows.train_sup.empty()) tra = add_train_sup(std::move(tra), rows.train_sup, meta);
                tra.set_name("TRA");
            }
            // The supplementary train rows are released even when there are no train rows.
            rows.train_sup = PrintRows();
        } catch (...) {
            tra_error = std::current_exception();
        }
    };
    Table combined;
    std::exception_ptr combined_error, joins_error;
    {
        std::jthread side;
        if (threads > 1) {
            // The file name is copied into the side thread and set there, so errors raised through
            // with_file_name on that thread carry the same file name.
            const std::string name(current_parse_file_name());
            side = std::jthread([&, name] {
                set_current_parse_file_name(name);
                build_ssp();
                build_tra();
            });
        }
        try {
            // The jthread joins when this block ends, so ssp and tra are complete before they are
            // read below.
            combined = rows.segment.to_table();
        } catch (...) {
            combined_error = std::current_exception();
        }
        if (threads <= 1) build_ssp();
        try {
            // Tables from the row stores are sorted by their numeric index.
            if (!combined_error && !ssp_error) {
                // The wall and fluid stores yield tables sorted by their numeric index, so the
                // merge join can skip its sortedness check.
                if (!rows.wall.empty())
                    combined = detail::outer_join_sorted(std::move(combined), rows.wall.to_table(), true);
                if (!rows.fluid.empty())
                    combined = detail::outer_join_sorted(std::move(combined), rows.fluid.to_table(), true);
                for (const char* required : {"Airflow", "Air_Velocity"})
                    if (!combined.has_column(required))
                        throw ReaderError(with_file_name(
                            std::string("The segment prints of the output file carry no ") + required + " values"));
            }
        } catch (...) {
            joins_error = std::current_exception();
        }
    }
    for (const std::exception_ptr& e : {combined_error, ssp_error, joins_error})
        if (e) std::rethrow_exception(e);

    if (ses_version == "IP") {
        // SES prints cfm in IP files; the tables hold kcfm.
        Column& airflow = combined.column("Airflow");
        airflow.to_real();
        for (double& v : airflow.values<double>()) v /= 1000.0;
    }

    // Without a second thread the trains are built after the segment work, and their errors rank
    // after the segment errors.
    if (threads <= 1) build_tra();
    if (tra_error) std::rethrow_exception(tra_error);

    if (duplicate) delete_duplicate_pit(combined, ssp, tra);

    SecondBySecond out;
    out.SSA = make_ssa(combined, titles);

    // Airflow and velocity now live in SSA. If no other columns remain, SST is an empty table.
    combined.remove_column("Airflow");
    combined.remove_column("Air_Velocity");
    if (combined.columns().empty()) {
        // Runs without temperatures print only airflows: no SST.
        out.SST = Table("SST");
    } else {
        // The ID with sub-segment goes first, and select_columns then sets the SST column order.
        combined.insert_column(0, detail::make_ids(combined, true));
        combined.select_columns(sst_columns());
        combined.set_name("SST");
        out.SST = std::move(combined);
    }
    out.SSP = std::move(ssp);
    out.TRA = std::move(tra);
    return out;
}

Column calculate_actual_airflow(const Table& sst, const Table& ssa, double ambient_temperature,
                                std::string_view ses_version) {
    if (!sst.has_column("Air_Temp"))
        throw ReaderError(with_file_name("The segment prints of the output file carry no air temperatures"));
    const double k = ses_version == "IP" ? 459.69 : 273.15;
    const Column& temp = sst.column("Air_Temp");
    const Column& airflow = ssa.column("Airflow");
    const double ambient = ambient_temperature + k;
    auto actual = [&](std::size_t row, std::size_t at) {
        return at == kNoRow ? kNaN : (temp.real(row) + k) * airflow.real(at) / ambient;
    };
    std::vector<double> out;
    detail::reserve_big(out, sst.rows());
    const std::size_t nk = ssa.index().size();
    // This is the same walk as lookup_sorted done inline, so no row vector is built; otherwise
    // lookup_sorted supplies the SSA row for each SST row.
    if (nk <= sst.index().size() && detail::numeric_sorted_index(ssa) && detail::numeric_sorted_index(sst)) {
        // Both ascend: one walk finds each row's segment airflow (the last
        // SSA row of that time and segment), as lookup_sorted does.
        const IndexKeys lk(ssa), tk(sst, nk);
        const std::size_t m = ssa.rows();
        std::size_t j = 0;
        for (std::size_t q = 0; q < sst.rows(); ++q) {
            while (j < m && lk.compare(j, tk, q, nk) <= 0) ++j;
            out.push_back(actual(q, j > 0 && lk.compare(j - 1, tk, q, nk) == 0 ? j - 1 : kNoRow));
        }
    } else {
        std::vector<std::size_t> at = detail::lookup_sorted(ssa, sst);
        for (std::size_t q = 0; q < sst.rows(); ++q) out.push_back(actual(q, at[q]));
    }
    return Column::reals("Actual_Airflow_KV", std::move(out));
}

}  // namespace kv
