/*
 * Implements typed columns and the tables built from them: a column holds int8, int16, int32,
 * int64, real or text values in one variant storage, and a table holds index levels and value
 * columns of equal length. Most table operations first work out a vector of row numbers (a sort
 * order, the rows kept, or the rows paired by a join) and then gather every column through
 * Column::take. A kNoRow entry in that vector yields a missing cell. Missing numbers are NaN and
 * missing texts carry a flag, so an integer column that needs a missing cell becomes real. Integer
 * results are stored in the narrowest width that holds them, and never narrower than their widest
 * input.
 */
#include "KV_table.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "KV_cell_view.h"
#include "KV_memory.h"

namespace kv {

// Returns a fixed name for each enumerator, and "?" for a value outside the switch, such as an
// integer cast to DType.
const char* dtype_name(DType t) {
    switch (t) {
        case DType::Int8:
            return "int8";
        case DType::Int16:
            return "int16";
        case DType::Int32:
            return "int32";
        case DType::Int64:
            return "int64";
        case DType::Real:
            return "real";
        case DType::Text:
            return "text";
    }
    return "?";
}

namespace {

// True only for the four integer vectors, so `if constexpr` can send integer storage down a
// different branch from real and text storage.
template <class T>
constexpr bool is_int_vec =
    std::is_same_v<T, std::vector<std::int8_t>> || std::is_same_v<T, std::vector<std::int16_t>> ||
    std::is_same_v<T, std::vector<std::int32_t>> || std::is_same_v<T, std::vector<std::int64_t>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Three-way comparison in which NaN, the missing number, equals NaN and sorts after every number:
// cmp_real(NaN, 5) is 1, cmp_real(2, NaN) is -1, cmp_real(NaN, NaN) is 0.
int cmp_real(double a, double b) {
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Integer values of any width as int64, for widening and appending.
std::vector<std::int64_t> ints_as_int64(const Column::Storage& s) {
    // Any integer width copies element by element, so int8 -5 becomes int64 -5. Real or text
    // storage throws instead of converting.
    return std::visit(
        [](const auto& v) -> std::vector<std::int64_t> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (is_int_vec<T>) {
                return std::vector<std::int64_t>(v.begin(), v.end());
            } else {
                throw TableError("not an integer column");
            }
        },
        s);
}

// Integer and real storage convert element by element to double. Text storage throws.
std::vector<double> numbers_as_real(const Column::Storage& s) {
    return std::visit(
        [](const auto& v) -> std::vector<double> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TextData>) {
                throw TableError("a text column cannot become a number column");
            } else {
                return std::vector<double>(v.begin(), v.end());
            }
        },
        s);
}

// An integer column in the narrowest width that holds its values, but never
// narrower than `min_width` (stacking and joining keep the wider input type).
Column ints_at_least(const std::string& name, std::vector<std::int64_t> values, DType min_width) {
    // Example: values {1, 300} narrow to int16. With min_width Int32 they are then stored again as
    // int32. The >= test treats later DType enumerators as wider.
    Column c(name, std::move(values));
    c.narrow_integers();
    if (c.dtype() >= min_width) return c;
    std::vector<std::int64_t> all = ints_as_int64(c.storage());
    // Only Int16 and Int32 need storing again here; any other requested width falls to the default
    // and keeps int64.
    switch (min_width) {
        case DType::Int16:
            return Column(name, std::vector<std::int16_t>(all.begin(), all.end()));
        case DType::Int32:
            return Column(name, std::vector<std::int32_t>(all.begin(), all.end()));
        default:
            return Column(name, std::move(all));
    }
}

}  // namespace

// ---- Column ------------------------------------------------------------------

Column Column::reals(std::string name, std::vector<double> values) {
    return Column(std::move(name), std::move(values));
}
Column Column::ints(std::string name, std::vector<std::int64_t> values) {
    return Column(std::move(name), std::move(values));
}
// An empty flag vector means no value is missing, so 3 values with {} get flags {0,0,0}. Flags of
// any other length than the values throw.
Column Column::texts(std::string name, std::vector<std::string> values, std::vector<std::uint8_t> missing) {
    if (missing.empty()) missing.assign(values.size(), 0);
    if (missing.size() != values.size()) throw TableError("text column '" + name + "': flags do not match values");
    return Column(std::move(name), TextData{std::move(values), std::move(missing)});
}

// Text columns count their values; every other storage is a plain vector whose length is the row
// count.
std::size_t Column::size() const {
    return std::visit(
        [](const auto& v) -> std::size_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, TextData>)
                return v.values.size();
            else
                return v.size();
        },
        data_);
}

// Reals are missing when NaN and texts when flagged. Integer storage has no missing marker, so it
// always answers false. The row is not range-checked.
bool Column::is_missing(std::size_t row) const {
    if (const auto* r = std::get_if<std::vector<double>>(&data_)) return std::isnan((*r)[row]);
    if (const auto* t = std::get_if<TextData>(&data_)) return t->missing[row] != 0;
    return false;
}

// Scans the whole column with the same rules as is_missing, so integer columns are never reported
// as having a missing value.
bool Column::has_missing() const {
    if (const auto* r = std::get_if<std::vector<double>>(&data_))
        return std::any_of(r->begin(), r->end(), [](double d) { return std::isnan(d); });
    if (const auto* t = std::get_if<TextData>(&data_))
        return std::any_of(t->missing.begin(), t->missing.end(), [](std::uint8_t m) { return m != 0; });
    return false;
}

// Any number converts to double. Text yields NaN instead of throwing, so text read through this
// path behaves like a missing number.
double Column::real(std::size_t row) const {
    return std::visit(
        [row](const auto& v) -> double {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, TextData>)
                return kNaN;
            else
                return static_cast<double>(v[row]);
        },
        data_);
}

// Only integer storage answers. Real columns throw even when they hold whole numbers.
std::int64_t Column::integer(std::size_t row) const {
    return std::visit(
        [&](const auto& v) -> std::int64_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (is_int_vec<T>)
                return v[row];
            else
                throw TableError("column '" + name_ + "' does not hold integers");
        },
        data_);
}

// The view points into the column's own string and stays valid only while the column is not
// changed.
std::string_view Column::text(std::size_t row) const {
    const auto* t = std::get_if<TextData>(&data_);
    if (!t) throw TableError("column '" + name_ + "' does not hold texts");
    return t->values[row];
}

// Gathers the given rows in the given order; rows may repeat. A kNoRow entry becomes a missing
// cell: an empty flagged text, or NaN. Integer columns cannot hold NaN, so if any kNoRow is
// present they come back real: int8 {4, 7} taken at {1, kNoRow} gives real {7, NaN}. Without
// kNoRow they keep their width.
Column Column::take(std::span<const std::size_t> rows) const {
    // Large results are built into memory advised for huge pages and filled
    // once, without zeroing it first.
    const bool holes = std::find(rows.begin(), rows.end(), kNoRow) != rows.end();
    Storage out = std::visit(
        [&](const auto& v) -> Storage {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TextData>) {
                TextData t;
                detail::reserve_big(t.values, rows.size());
                t.missing.reserve(rows.size());
                for (std::size_t r : rows) {
                    if (r == kNoRow) {
                        t.values.emplace_back();
                        t.missing.push_back(1);
                    } else {
                        t.values.push_back(v.values[r]);
                        // The source row's own flag is copied, so a missing text stays missing.
                        t.missing.push_back(v.missing[r]);
                    }
                }
                return t;
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                std::vector<double> o;
                detail::reserve_big(o, rows.size());
                for (std::size_t r : rows) o.push_back(r == kNoRow ? kNaN : v[r]);
                return o;
            } else {
                if (holes) {
                    std::vector<double> o;
                    detail::reserve_big(o, rows.size());
                    for (std::size_t r : rows) o.push_back(r == kNoRow ? kNaN : static_cast<double>(v[r]));
                    return o;
                }
                // The result keeps the source's integer width.
                T o;
                detail::reserve_big(o, rows.size());
                for (std::size_t r : rows) o.push_back(v[r]);
                return o;
            }
        },
        data_);
    // The result keeps this column's name.
    return Column(name_, std::move(out));
}

// Stacks other's rows below this column's. Text stacks only with text. Two integer columns of
// equal width are joined directly. Unequal widths are widened to int64, joined, and stored at
// least as wide as the wider input: int8 plus int32 gives at least int32. Any other pair becomes
// real: int16 {1} plus real {2.5} gives real {1, 2.5}.
void Column::append(const Column& other) {
    if (is_text() != other.is_text()) throw TableError("column '" + name_ + "': texts and numbers cannot be stacked");
    if (is_text()) {
        auto& t = text_data();
        const auto& o = other.text_data();
        t.values.insert(t.values.end(), o.values.begin(), o.values.end());
        t.missing.insert(t.missing.end(), o.missing.begin(), o.missing.end());
        return;
    }
    if (is_integer() && other.is_integer()) {
        if (dtype() == other.dtype()) {
            std::visit(
                [&](auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    // The `if constexpr` lets the visitor compile for real and text storage too.
                    // std::get<T> cannot fail here because equal dtypes mean the same variant
                    // alternative.
                    if constexpr (is_int_vec<T>) {
                        const auto& o = std::get<T>(other.data_);
                        v.insert(v.end(), o.begin(), o.end());
                    }
                },
                data_);
            return;
        }
        auto mine = ints_as_int64(data_);
        auto theirs = ints_as_int64(other.data_);
        mine.insert(mine.end(), theirs.begin(), theirs.end());
        *this = ints_at_least(name_, std::move(mine), std::max(dtype(), other.dtype()));
        return;
    }
    // This column is converted in place first. Other is converted into a temporary, so other
    // itself is left unchanged.
    to_real();
    auto& v = values<double>();
    auto o = numbers_as_real(other.data_);
    v.insert(v.end(), o.begin(), o.end());
}

// Adds count missing rows. Text rows are empty and flagged. Number columns become real first,
// because NaN is their only missing marker; an integer column therefore turns real even when count
// is 0.
void Column::append_missing(std::size_t count) {
    if (is_text()) {
        auto& t = text_data();
        t.values.resize(t.values.size() + count);
        t.missing.resize(t.missing.size() + count, 1);
        return;
    }
    to_real();
    auto& v = values<double>();
    v.resize(v.size() + count, kNaN);
}

// Chooses the smallest of int8, int16, int32 and int64 whose range holds both the minimum and the
// maximum. For example, {-200, 100} does not fit int8 (-128..127) and becomes int16. An empty
// column has lo = hi = 0 and becomes int8. Non-integer columns are left alone.
void Column::narrow_integers() {
    if (!is_integer()) return;
    auto all = ints_as_int64(data_);
    std::int64_t lo = 0, hi = 0;
    if (!all.empty()) {
        auto [mn, mx] = std::minmax_element(all.begin(), all.end());
        lo = *mn;
        hi = *mx;
    }
    // The probe value is used only for its type, to fetch that type's limits.
    auto fits = [&](auto probe) {
        using T = decltype(probe);
        return lo >= std::numeric_limits<T>::min() && hi <= std::numeric_limits<T>::max();
    };
    if (fits(std::int8_t{}))
        data_ = std::vector<std::int8_t>(all.begin(), all.end());
    else if (fits(std::int16_t{}))
        data_ = std::vector<std::int16_t>(all.begin(), all.end());
    else if (fits(std::int32_t{}))
        data_ = std::vector<std::int32_t>(all.begin(), all.end());
    else
        data_ = std::move(all);
}

// Does nothing for real, text or int64 columns.
void Column::widen_to_int64() {
    if (!is_integer() || dtype() == DType::Int64) return;
    data_ = ints_as_int64(data_);
}

// Does nothing for real columns. A text column throws through numbers_as_real.
void Column::to_real() {
    if (is_real()) return;
    data_ = numbers_as_real(data_);
}

// Three-way comparison of two rows of this same column. Missing texts equal each other and sort
// after every present text, and present texts compare by std::string::compare. Reals compare
// through cmp_real, with NaN last, and integers by value.
int Column::compare(std::size_t a, std::size_t b) const {
    return std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TextData>) {
                bool ma = v.missing[a], mb = v.missing[b];
                if (ma || mb) return ma == mb ? 0 : (ma ? 1 : -1);
                int c = v.values[a].compare(v.values[b]);
                return c < 0 ? -1 : (c > 0 ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                return cmp_real(v[a], v[b]);
            } else {
                return v[a] < v[b] ? -1 : (v[b] < v[a] ? 1 : 0);
            }
        },
        data_);
}

// Compares a row here with a row of another column. Text never equals a number. A missing value
// equals only another missing value. Two integer columns compare exactly as int64, and any other
// pair compares as reals, so int 3 equals real 3.0.
bool Column::same_value(std::size_t a, const Column& other, std::size_t b) const {
    if (is_text() || other.is_text()) {
        if (is_text() != other.is_text()) return false;
        bool ma = is_missing(a), mb = other.is_missing(b);
        if (ma || mb) return ma == mb;
        return text(a) == other.text(b);
    }
    if (is_integer() && other.is_integer()) return integer(a) == other.integer(b);
    double x = real(a), y = other.real(b);
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y;
}

// Also requires the same dtype, so int8 {1} and int16 {1} are unequal even though their values
// match.
bool Column::operator==(const Column& other) const {
    if (name_ != other.name_ || dtype() != other.dtype() || size() != other.size()) return false;
    for (std::size_t i = 0; i < size(); ++i)
        if (!same_value(i, other, i)) return false;
    return true;
}

// ---- Table -------------------------------------------------------------------

std::size_t Table::rows() const {
    // Reads the length of the first index level, else of the first column, else 0. This relies on
    // every column having the same length, which insert_column and add_level check.
    if (!index_.empty()) return index_.front().size();
    if (!cols_.empty()) return cols_.front().size();
    return 0;
}

std::vector<std::string> Table::index_names() const {
    std::vector<std::string> out;
    for (const auto& c : index_) out.push_back(c.name());
    return out;
}

std::vector<std::string> Table::column_names() const {
    std::vector<std::string> out;
    for (const auto& c : cols_) out.push_back(c.name());
    return out;
}

namespace {
// Linear search returning the first column with that name. As a template it serves const and
// non-const vectors alike and returns the matching iterator type.
template <class Vec>
auto find_named(Vec& v, std::string_view name) {
    return std::find_if(v.begin(), v.end(), [&](const Column& c) { return c.name() == name; });
}
}  // namespace

bool Table::has_column(std::string_view name) const { return find_named(cols_, name) != cols_.end(); }
bool Table::has_level(std::string_view name) const { return find_named(index_, name) != index_.end(); }

Column& Table::column(std::string_view name) {
    auto it = find_named(cols_, name);
    if (it == cols_.end()) throw TableError("table " + name_ + " has no column '" + std::string(name) + "'");
    return *it;
}
// The const form reuses the non-const search, which only looks and does not modify.
const Column& Table::column(std::string_view name) const { return const_cast<Table*>(this)->column(name); }

Column& Table::level(std::string_view name) {
    auto it = find_named(index_, name);
    if (it == index_.end()) throw TableError("table " + name_ + " has no index level '" + std::string(name) + "'");
    return *it;
}
// The const form reuses the non-const search in the same way as column.
const Column& Table::level(std::string_view name) const { return const_cast<Table*>(this)->level(name); }

// Index levels are searched first, so a level wins over a column of the same name. When neither
// exists, the column lookup throws.
const Column& Table::field(std::string_view name) const {
    auto it = find_named(index_, name);
    if (it != index_.end()) return *it;
    return column(name);
}

std::size_t Table::column_position(std::string_view name) const {
    auto it = find_named(cols_, name);
    if (it == cols_.end()) throw TableError("table " + name_ + " has no column '" + std::string(name) + "'");
    return static_cast<std::size_t>(it - cols_.begin());
}

std::size_t Table::level_position(std::string_view name) const {
    auto it = find_named(index_, name);
    if (it == index_.end()) throw TableError("table " + name_ + " has no index level '" + std::string(name) + "'");
    return static_cast<std::size_t>(it - index_.begin());
}

void Table::add_column(Column c) { insert_column(cols_.size(), std::move(c)); }

// The length check is skipped while blank() holds, so a fresh table takes its row count from its
// first column. A duplicate name throws. A pos past the end appends.
void Table::insert_column(std::size_t pos, Column c) {
    if (!blank() && c.size() != rows())
        throw TableError("column '" + c.name() + "' has " + std::to_string(c.size()) + " rows, table " + name_ +
                         " has " + std::to_string(rows()));
    if (has_column(c.name())) throw TableError("table " + name_ + " already has a column '" + c.name() + "'");
    cols_.insert(cols_.begin() + static_cast<std::ptrdiff_t>(std::min(pos, cols_.size())), std::move(c));
}

// Unlike insert_column, this does not reject a duplicate name.
void Table::add_level(Column c) {
    if (!blank() && c.size() != rows()) throw TableError("index level '" + c.name() + "' has the wrong length");
    index_.push_back(std::move(c));
}

// The column is moved out and returned, so a caller can put it back elsewhere.
Column Table::remove_column(std::string_view name) {
    auto it = find_named(cols_, name);
    if (it == cols_.end()) throw TableError("table " + name_ + " has no column '" + std::string(name) + "'");
    Column c = std::move(*it);
    cols_.erase(it);
    return c;
}

// Names that are absent are ignored, not reported.
void Table::drop_columns(const std::vector<std::string>& names) {
    for (const auto& n : names)
        if (has_column(n)) remove_column(n);
}

// Keeps only the listed columns that exist, in the order listed. Unlisted columns are dropped and
// unknown names are ignored.
void Table::select_columns(const std::vector<std::string>& names) {
    std::vector<Column> out;
    for (const auto& n : names) {
        auto it = find_named(cols_, n);
        if (it != cols_.end()) out.push_back(std::move(*it));
    }
    cols_ = std::move(out);
}

// Moves the named columns, in the order named, out of the columns and into the index, replacing
// the former index levels. An unknown name throws.
void Table::set_index(const std::vector<std::string>& names) {
    std::vector<Column> levels;
    for (const auto& n : names) {
        auto it = find_named(cols_, n);
        if (it == cols_.end()) throw TableError("table " + name_ + " has no column '" + n + "' to index by");
        levels.push_back(std::move(*it));
        cols_.erase(it);
    }
    index_ = std::move(levels);
}

// Index levels move to the front of the columns in level order, and the table is left with no
// index.
void Table::reset_index() {
    cols_.insert(cols_.begin(), std::make_move_iterator(index_.begin()), std::make_move_iterator(index_.end()));
    index_.clear();
}

Column Table::remove_level(std::string_view name) {
    auto it = find_named(index_, name);
    if (it == index_.end()) throw TableError("table " + name_ + " has no index level '" + std::string(name) + "'");
    Column c = std::move(*it);
    index_.erase(it);
    return c;
}

// A pos past the end places the level after the last column.
void Table::level_to_column(std::string_view name, std::size_t pos) {
    Column c = remove_level(name);
    cols_.insert(cols_.begin() + static_cast<std::ptrdiff_t>(std::min(pos, cols_.size())), std::move(c));
}

// Every level and every column is gathered with the same row list, so rows stay aligned. kNoRow
// rows become missing as described at Column::take.
Table Table::take(std::span<const std::size_t> rows) const {
    Table out(name_);
    out.index_.reserve(index_.size());
    out.cols_.reserve(cols_.size());
    for (const auto& c : index_) out.index_.push_back(c.take(rows));
    for (const auto& c : cols_) out.cols_.push_back(c.take(rows));
    return out;
}

namespace {

// Compares rows by several key columns; a fast path for all-real or
// all-integer keys avoids per-comparison dispatch.
struct KeyView {
    // One real vector per numeric key, built once so that comparisons index plain doubles.
    std::vector<std::vector<double>> reals;  // numeric keys as reals
    std::vector<const Column*> text_keys;    // positions where a text key sits
    // kind[k] says which vector slot[k] indexes for key k. Together they keep the caller's key
    // order across the two kinds.
    std::vector<int> kind;                   // 0 numeric (index into reals), 1 text (index into text_keys)
    std::vector<std::size_t> slot;

    // Numeric keys are copied to reals up front. Text keys are kept only as pointers, so those
    // columns must outlive this view.
    explicit KeyView(const std::vector<const Column*>& keys) {
        for (const Column* c : keys) {
            if (c->is_text()) {
                kind.push_back(1);
                slot.push_back(text_keys.size());
                text_keys.push_back(c);
            } else {
                kind.push_back(0);
                slot.push_back(reals.size());
                std::vector<double> r(c->size());
                for (std::size_t i = 0; i < r.size(); ++i) r[i] = c->real(i);
                reals.push_back(std::move(r));
            }
        }
    }
    // Lexicographic over the keys in the caller's order: the first key that differs decides, and
    // equal on every key gives 0.
    int compare(std::size_t a, std::size_t b) const {
        for (std::size_t k = 0; k < kind.size(); ++k) {
            int c = kind[k] == 0 ? cmp_real(reals[slot[k]][a], reals[slot[k]][b]) : text_keys[slot[k]]->compare(a, b);
            if (c) return c;
        }
        return 0;
    }
};

// Integer keys beyond 2^53 would lose precision as reals; the result tables
// never hold such values in an index, so reals are exact here.

}  // namespace

// Returns a permutation of the row numbers. The sort is stable, so rows with equal keys keep their
// original order: keys {3, 1, 3} give {1, 0, 2}.
std::vector<std::size_t> Table::sorted_order(const std::vector<const Column*>& keys) const {
    std::vector<std::size_t> order(rows());
    std::iota(order.begin(), order.end(), std::size_t{0});
    KeyView kv(keys);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return kv.compare(a, b) < 0; });
    return order;
}

// Equal neighbours count as sorted. With no index levels, every comparison is 0 and the table
// counts as sorted.
bool Table::index_is_sorted() const {
    std::vector<const Column*> keys;
    for (const auto& c : index_) keys.push_back(&c);
    KeyView kv(keys);
    for (std::size_t i = 1; i < rows(); ++i)
        if (kv.compare(i - 1, i) > 0) return false;
    return true;
}

void Table::sort_by_index() {
    // The check avoids copying every column when the order is already right.
    if (index_is_sorted()) return;
    std::vector<const Column*> keys;
    for (const auto& c : index_) keys.push_back(&c);
    auto order = sorted_order(keys);
    *this = take(order);
}

// Names are resolved through field, so keys may be index levels or columns, and an unknown name
// throws. The order is fully computed before take replaces the columns the key pointers refer to.
void Table::sort_by(const std::vector<std::string>& names) {
    std::vector<const Column*> keys;
    for (const auto& n : names) keys.push_back(&field(n));
    auto order = sorted_order(keys);
    *this = take(order);
}

// Keeps the last row of each run of equal index entries and drops the earlier ones; kept rows stay
// in their original order. Because the sort is stable, the last original row of a run is also last
// in the order. Example index {2, 1, 2}: the order is {1, 0, 2}, rows 0 and 2 match, row 0 is
// dropped, and rows {1, 2} remain.
void Table::keep_last_per_index() {
    std::size_t n = rows();
    if (n < 2) return;
    std::vector<const Column*> keys;
    for (const auto& c : index_) keys.push_back(&c);
    KeyView kv(keys);
    std::vector<std::uint8_t> keep(n, 1);
    bool sorted = true;
    for (std::size_t i = 1; i < n && sorted; ++i) sorted = kv.compare(i - 1, i) <= 0;
    // Already sorted: equal entries sit next to each other, so one pass over neighbours finds them
    // without sorting.
    if (sorted) {
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (kv.compare(i, i + 1) == 0) keep[i] = 0;
    } else {
        auto order = sorted_order(keys);
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (kv.compare(order[i], order[i + 1]) == 0) keep[order[i]] = 0;
    }
    std::vector<std::size_t> rows_kept;
    for (std::size_t i = 0; i < n; ++i)
        if (keep[i]) rows_kept.push_back(i);
    // The table is rebuilt only when some row was dropped.
    if (rows_kept.size() != n) *this = take(rows_kept);
}

// Compares the level as reals with ==. NaN never matches, so missing values, and text levels read
// as NaN, select nothing.
Table Table::select_level(std::string_view name, double value) const {
    const Column& c = level(name);
    return filter([&](std::size_t r) { return c.real(r) == value; });
}

// keep is called once per row, in row order, and the kept rows keep their order.
Table Table::filter(const std::function<bool(std::size_t)>& keep) const {
    std::vector<std::size_t> rows_kept;
    for (std::size_t i = 0; i < rows(); ++i)
        if (keep(i)) rows_kept.push_back(i);
    return take(rows_kept);
}

// Sorts by index and collapses each run of equal entries into one row. Real columns sum while
// skipping NaN, so {1.5, NaN, 2} gives 3.5 and a group that is all missing gives 0. Integer
// columns sum in int64. Text columns join their present values with no separator and are missing
// only when every value in the group is.
void Table::group_sum_by_index() {
    sort_by_index();
    std::size_t n = rows();
    std::vector<const Column*> keys;
    for (const auto& c : index_) keys.push_back(&c);
    KeyView kv(keys);
    std::vector<std::size_t> starts;
    // A row starts a group when it differs from the previous one: index {1, 1, 2} gives starts {0,
    // 2}.
    for (std::size_t i = 0; i < n; ++i)
        if (i == 0 || kv.compare(i - 1, i) != 0) starts.push_back(i);
    if (starts.size() == n) {
        // No group has two rows: only missing values need to become zero.
        for (auto& c : cols_)
            if (c.is_real())
                for (double& d : c.values<double>())
                    if (std::isnan(d)) d = 0;
        return;
    }
    Table out(name_);
    for (const auto& c : index_) out.index_.push_back(c.take(starts));
    for (const auto& c : cols_) {
        Column::Storage s = std::visit(
            [&](const auto& v) -> Column::Storage {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, TextData>) {
                    TextData t;
                    for (std::size_t g = 0; g < starts.size(); ++g) {
                        // A group ends where the next one starts, and the last group ends at row
                        // n.
                        std::size_t end = g + 1 < starts.size() ? starts[g + 1] : n;
                        std::string joined;
                        bool any = false;
                        for (std::size_t r = starts[g]; r < end; ++r)
                            if (!v.missing[r]) {
                                joined += v.values[r];
                                any = true;
                            }
                        t.values.push_back(std::move(joined));
                        t.missing.push_back(any ? 0 : 1);
                    }
                    return t;
                } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                    std::vector<double> o(starts.size(), 0.0);
                    for (std::size_t g = 0; g < starts.size(); ++g) {
                        std::size_t end = g + 1 < starts.size() ? starts[g + 1] : n;
                        for (std::size_t r = starts[g]; r < end; ++r)
                            if (!std::isnan(v[r])) o[g] += v[r];
                    }
                    return o;
                } else {
                    std::vector<std::int64_t> o(starts.size(), 0);
                    for (std::size_t g = 0; g < starts.size(); ++g) {
                        std::size_t end = g + 1 < starts.size() ? starts[g + 1] : n;
                        for (std::size_t r = starts[g]; r < end; ++r) o[g] += v[r];
                    }
                    return o;
                }
            },
            c.storage());
        Column nc(c.name(), std::move(s));
        // An int64 source stays int64. Narrower sources are narrowed to fit the sums, which can be
        // wider than the source: int8 100 + 100 = 200 becomes int16.
        if (c.is_integer() && c.dtype() != DType::Int64) nc.narrow_integers();
        out.cols_.push_back(std::move(nc));
    }
    *this = std::move(out);
}

// ---- Joins and stacking ----------------------------------------------------

Table outer_join(const Table& left_in, const Table& right_in) {
    // Full outer merge on the index. Both tables need the same level names and no shared column
    // name. A row found on one side only gets missing cells for the other side's columns. Runs of
    // equal entries form every pairing, so 2 left rows and 3 right rows with one entry give 6
    // output rows. The result is in index order and takes the left table's name.
    if (left_in.index_names() != right_in.index_names())
        throw TableError("cannot join " + left_in.name() + " and " + right_in.name() + ": their indexes differ");
    for (const auto& c : right_in.columns())
        if (left_in.has_column(c.name())) throw TableError("cannot join: both tables have a column '" + c.name() + "'");

    // These point at the inputs unless a side needs sorting, so an input that is already sorted is
    // never copied.
    const Table* lp = &left_in;
    const Table* rp = &right_in;
    Table ls, rs;
    if (!left_in.index_is_sorted()) {
        ls = left_in;
        ls.sort_by_index();
        lp = &ls;
    }
    if (!right_in.index_is_sorted()) {
        rs = right_in;
        rs.sort_by_index();
        rp = &rs;
    }
    const Table& L = *lp;
    const Table& R = *rp;
    std::size_t nl = L.rows(), nr = R.rows(), nlev = L.index().size();

    // Compares left row a with right row b level by level. Text levels put missing values last.
    // Number levels compare as reals, so int 2 matches real 2.0. A text level against a number
    // level throws at the first comparison.
    auto cmp = [&](std::size_t a, std::size_t b) {
        for (std::size_t k = 0; k < nlev; ++k) {
            const Column& x = L.index()[k];
            const Column& y = R.index()[k];
            int c;
            if (x.is_text() || y.is_text()) {
                if (x.is_text() != y.is_text()) throw TableError("cannot join a text level with a number level");
                bool ma = x.is_missing(a), mb = y.is_missing(b);
                c = (ma || mb) ? (ma == mb ? 0 : (ma ? 1 : -1)) : x.text(a).compare(y.text(b));
                c = c < 0 ? -1 : (c > 0 ? 1 : 0);
            } else {
                c = cmp_real(x.real(a), y.real(b));
            }
            if (c) return c;
        }
        return 0;
    };
    auto same_left = [&](std::size_t a, std::size_t b) {
        for (std::size_t k = 0; k < nlev; ++k)
            if (L.index()[k].compare(a, b) != 0) return false;
        return true;
    };
    auto same_right = [&](std::size_t a, std::size_t b) {
        for (std::size_t k = 0; k < nlev; ++k)
            if (R.index()[k].compare(a, b) != 0) return false;
        return true;
    };

    std::vector<std::size_t> li, ri;
    li.reserve(std::max(nl, nr));
    ri.reserve(std::max(nl, nr));
    std::size_t i = 0, j = 0;
    while (i < nl || j < nr) {
        // Once one side is used up, every remaining row of the other side is unmatched.
        int c = i >= nl ? 1 : (j >= nr ? -1 : cmp(i, j));
        if (c < 0) {
            li.push_back(i++);
            ri.push_back(kNoRow);
        } else if (c > 0) {
            li.push_back(kNoRow);
            ri.push_back(j++);
        } else {
            // ie and je end the runs of rows equal to row i on the left and row j on the right.
            std::size_t ie = i + 1, je = j + 1;
            while (ie < nl && same_left(i, ie)) ++ie;
            while (je < nr && same_right(j, je)) ++je;
            for (std::size_t a = i; a < ie; ++a)
                for (std::size_t b = j; b < je; ++b) {
                    li.push_back(a);
                    ri.push_back(b);
                }
            i = ie;
            j = je;
        }
    }

    Table out(left_in.name());
    // Index values come from whichever side has the row.
    for (std::size_t k = 0; k < nlev; ++k) {
        const Column& x = L.index()[k];
        const Column& y = R.index()[k];
        Column a = x.take(li);
        Column b = y.take(ri);
        // Take leaves a missing text wherever the left side has no row. Those cells are filled
        // from the right side's take.
        if (x.is_text()) {
            auto& ta = a.text_data();
            const auto& tb = b.text_data();
            for (std::size_t r = 0; r < li.size(); ++r)
                if (li[r] == kNoRow) {
                    ta.values[r] = tb.values[r];
                    ta.missing[r] = tb.missing[r];
                }
            out.index().push_back(std::move(a));
        } else if (x.is_integer() && y.is_integer()) {
            std::vector<std::int64_t> v(li.size());
            // Each value comes from whichever side has the row, stored at least as wide as the
            // wider of the two level types.
            for (std::size_t r = 0; r < li.size(); ++r) v[r] = li[r] != kNoRow ? x.integer(li[r]) : y.integer(ri[r]);
            out.index().push_back(ints_at_least(x.name(), std::move(v), std::max(x.dtype(), y.dtype())));
        } else {
            std::vector<double> v(li.size());
            // A real level on either side makes the whole merged level real.
            for (std::size_t r = 0; r < li.size(); ++r) v[r] = li[r] != kNoRow ? x.real(li[r]) : y.real(ri[r]);
            out.index().emplace_back(x.name(), std::move(v));
        }
    }
    // Left columns come first, then right columns, each missing where its side has no row. Integer
    // columns with such holes turn real through take.
    for (const auto& c : L.columns()) out.columns().push_back(c.take(li));
    for (const auto& c : R.columns()) out.columns().push_back(c.take(ri));
    return out;
}

namespace {

// {"a", "b"} gives "a, b", and an empty list gives "no index", for the error texts.
std::string joined_names(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
    return s.empty() ? "no index" : s;
}

}  // namespace

// Pairs rows of two tables by index entry, as outer_join does, but returns only the row pairs and
// the merged index levels, leaving the value columns to the caller. The pairs hold original row
// numbers in index order. Differing level names, or a level that is text on one side and numbers
// on the other, throw before any matching starts.
RowAlignment align_rows(const Table& left, const Table& right) {
    const auto why = [&](const std::string& cause) {
        return TableError("cannot match the rows of " + left.name() + " and " + right.name() + ": " + cause);
    };
    if (left.index_names() != right.index_names())
        throw why("their indexes differ (" + joined_names(left.index_names()) + " against " +
                  joined_names(right.index_names()) + ")");
    const std::size_t levels = left.index().size();
    std::vector<CellView> lv, rv;
    for (std::size_t k = 0; k < levels; ++k) {
        lv.emplace_back(left.index()[k]);
        rv.emplace_back(right.index()[k]);
        if (lv[k].is_text() != rv[k].is_text())
            throw why("level " + left.index()[k].name() + " holds texts in one and numbers in the other");
    }

    // Each side in index order; most tables already are, and need no order.
    const auto order_of = [](const std::vector<CellView>& v, std::size_t n) {
        std::vector<std::size_t> order;
        for (std::size_t i = 1; i < n; ++i)
            if (compare_index_rows(v, i - 1, v, i) > 0) {
                order.resize(n);
                std::iota(order.begin(), order.end(), std::size_t{0});
                std::stable_sort(order.begin(), order.end(),
                                 [&](std::size_t a, std::size_t b) { return compare_index_rows(v, a, v, b) < 0; });
                break;
            }
        return order;
    };
    const std::size_t nl = left.rows(), nr = right.rows();
    const std::vector<std::size_t> lorder = order_of(lv, nl), rorder = order_of(rv, nr);
    // These map a position in index order to a row number, using the sort only when one was made.
    const auto lrow = [&](std::size_t i) { return lorder.empty() ? i : lorder[i]; };
    const auto rrow = [&](std::size_t j) { return rorder.empty() ? j : rorder[j]; };

    RowAlignment out;
    out.left.reserve(std::max(nl, nr));
    out.right.reserve(std::max(nl, nr));
    std::size_t i = 0, j = 0;
    while (i < nl || j < nr) {
        const int c = i >= nl ? 1 : (j >= nr ? -1 : compare_index_rows(lv, lrow(i), rv, rrow(j)));
        if (c < 0) {
            out.left.push_back(lrow(i++));
            out.right.push_back(kNoRow);
        } else if (c > 0) {
            out.left.push_back(kNoRow);
            out.right.push_back(rrow(j++));
        } else {
            // Repeated entries pair up in the order of their rows.
            std::size_t ie = i + 1, je = j + 1;
            while (ie < nl && compare_index_rows(lv, lrow(i), lv, lrow(ie)) == 0) ++ie;
            while (je < nr && compare_index_rows(rv, rrow(j), rv, rrow(je)) == 0) ++je;
            // Repeated entries pair by position, not every pairing: 2 left rows and 3 right rows
            // with one entry give 3 output rows, and the third has kNoRow on the left.
            for (std::size_t k = 0; k < std::max(ie - i, je - j); ++k) {
                out.left.push_back(i + k < ie ? lrow(i + k) : kNoRow);
                out.right.push_back(j + k < je ? rrow(j + k) : kNoRow);
            }
            i = ie;
            j = je;
        }
    }

    // Index values come from whichever side has the row.
    const std::size_t n = out.rows();
    for (std::size_t k = 0; k < levels; ++k) {
        const Column& x = left.index()[k];
        const CellView& a = lv[k];
        const CellView& b = rv[k];
        // Every output row has at least one side, so when the left has none the right row is used.
        const auto from_left = [&](std::size_t r) { return out.left[r] != kNoRow; };
        if (a.is_text()) {
            TextData t;
            t.values.reserve(n);
            t.missing.reserve(n);
            for (std::size_t r = 0; r < n; ++r) {
                // Copies the value and its missing flag straight from the side that has the row.
                const TextData& src = from_left(r) ? *a.texts : *b.texts;
                const std::size_t row = from_left(r) ? out.left[r] : out.right[r];
                t.values.push_back(src.values[row]);
                t.missing.push_back(src.missing[row]);
            }
            out.index.emplace_back(x.name(), std::move(t));
        } else if (a.is_integer() && b.is_integer()) {
            std::vector<std::int64_t> v(n);
            for (std::size_t r = 0; r < n; ++r) v[r] = from_left(r) ? a.integer(out.left[r]) : b.integer(out.right[r]);
            // Same width rule as in outer_join: at least the wider of the two level types.
            out.index.push_back(ints_at_least(x.name(), std::move(v), std::max(a.type, b.type)));
        } else {
            std::vector<double> v(n);
            for (std::size_t r = 0; r < n; ++r) v[r] = from_left(r) ? a.real(out.left[r]) : b.real(out.right[r]);
            out.index.emplace_back(x.name(), std::move(v));
        }
    }
    return out;
}

// For each query row, returns the last table row whose first nk index levels equal the keys, or
// kNoRow. The binary search assumes the table is sorted by those levels. No keys give an empty
// result, an empty table gives all kNoRow, and more keys than levels throw.
std::vector<std::size_t> lookup_rows(const Table& table, const std::vector<const Column*>& keys) {
    std::size_t nk = keys.size();
    if (nk > table.index().size()) throw TableError("lookup in " + table.name() + " with too many keys");
    std::size_t n = keys.empty() ? 0 : keys.front()->size();
    std::vector<std::size_t> out(n, kNoRow);
    std::size_t m = table.rows();
    if (m == 0) return out;
    // The last row of the table for each distinct key prefix is what a
    // lookup returns; binary search over the sorted index.
    std::vector<std::vector<double>> tk(nk, std::vector<double>(m));
    for (std::size_t k = 0; k < nk; ++k)
        for (std::size_t r = 0; r < m; ++r) tk[k][r] = table.index()[k].real(r);
    auto cmp_key = [&](std::size_t row, std::size_t q) {
        for (std::size_t k = 0; k < nk; ++k) {
            int c = cmp_real(tk[k][row], keys[k]->real(q));
            if (c) return c;
        }
        return 0;
    };
    for (std::size_t q = 0; q < n; ++q) {
        // upper bound: first row with key > query
        std::size_t lo = 0, hi = m;
        while (lo < hi) {
            std::size_t mid = lo + (hi - lo) / 2;
            if (cmp_key(mid, q) <= 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo > 0 && cmp_key(lo - 1, q) == 0) out[q] = lo - 1;
    }
    return out;
}

namespace {

// The index entry of a row as bytes that compare equal exactly when the
// entries do: numbers as their value (integers and reals alike, -0 as 0),
// texts with their missing flag and length.
void append_entry_key(std::string& key, const Column& c, std::size_t row) {
    // The 't' or 'm' tag and the length prefix keep entries apart across levels, so "ab" then "c"
    // never matches "a" then "bc". A missing text writes length 0 whatever string it stores. The
    // size is written in native byte order, which is fine because keys are only compared within
    // this process.
    if (c.is_text()) {
        const bool missing = c.is_missing(row);
        key.push_back(missing ? 'm' : 't');
        const std::string_view text = missing ? std::string_view() : c.text(row);
        const std::uint64_t size = text.size();
        key.append(reinterpret_cast<const char*>(&size), sizeof size);
        key.append(text);
        return;
    }
    double v = c.real(row);
    // -0 == 0 is true, so this turns -0 into +0 and both give the same bytes.
    if (v == 0) v = 0;                                                // -0 and 0 are one entry
    if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();  // so are all missing numbers
    key.push_back('n');
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

// Places the columns of several tables side by side. The tables need the same level names, and no
// column name may appear twice. There is one output row per distinct index entry, in order of
// first appearance, table by table and row by row, not sorted. A table without an entry leaves
// missing cells there, and a table that repeats an entry contributes its last row. The result
// takes the first table's name.
Table join_side_by_side(const std::vector<const Table*>& tables) {
    Table out;
    if (tables.empty()) return out;
    out.set_name(tables.front()->name());
    const std::vector<std::string> levels = tables.front()->index_names();
    std::vector<std::string> names;
    for (const Table* t : tables) {
        if (t->index_names() != levels)
            throw TableError("cannot join " + t->name() + " beside " + tables.front()->name() +
                             ": their indexes differ");
        for (const auto& c : t->columns()) {
            if (std::find(names.begin(), names.end(), c.name()) != names.end())
                throw TableError("cannot join " + t->name() + ": another table has a column '" + c.name() + "' too");
            names.push_back(c.name());
        }
    }

    // The output row of every entry, in order of first appearance, and for
    // each table the rows that bring a new entry.
    std::unordered_map<std::string, std::size_t> position;
    std::vector<std::vector<std::size_t>> new_rows(tables.size());
    std::vector<std::vector<std::size_t>> source(tables.size());  // per table: its row for each output row
    std::size_t entries = 0;
    std::string key;
    std::vector<std::vector<std::size_t>> row_of(tables.size());
    for (std::size_t k = 0; k < tables.size(); ++k) {
        const Table& t = *tables[k];
        row_of[k].reserve(t.rows());
        for (std::size_t r = 0; r < t.rows(); ++r) {
            key.clear();
            for (const auto& level : t.index()) append_entry_key(key, level, r);
            // A new key receives the next output row; a repeated key keeps the row it was first
            // given.
            auto [it, added] = position.try_emplace(key, entries);
            if (added) {
                ++entries;
                new_rows[k].push_back(r);
            }
            row_of[k].push_back(it->second);
        }
    }
    // Example: table 0 has entries {A, B} and table 1 has {B, C}, so A, B and C get rows 0, 1 and
    // 2, and source[1] is {kNoRow, 0, 1}.
    for (std::size_t k = 0; k < tables.size(); ++k) {
        source[k].assign(entries, kNoRow);
        for (std::size_t r = 0; r < row_of[k].size(); ++r) source[k][row_of[k][r]] = r;  // the last row wins
    }

    for (std::size_t l = 0; l < levels.size(); ++l) {
        // Each entry's level values come from the row that first brought it. Tables are visited in
        // the same order the entries were numbered, so positions line up. append widens the level
        // types across tables.
        Column level = tables.front()->index()[l].take(new_rows.front());
        for (std::size_t k = 1; k < tables.size(); ++k) level.append(tables[k]->index()[l].take(new_rows[k]));
        out.index().push_back(std::move(level));
    }
    for (std::size_t k = 0; k < tables.size(); ++k)
        for (const auto& c : tables[k]->columns()) out.columns().push_back(c.take(source[k]));
    return out;
}

// Puts all rows of the tables one after another, in table order. The tables need the same level
// names. The columns are the union of all names, in order of first appearance, and a table without
// a column gives missing rows there. Types combine as in Column::append: integers widen, integers
// with reals become real, and text against numbers throws.
Table stack_tables(const std::vector<const Table*>& tables) {
    Table out;
    if (tables.empty()) return out;
    out.set_name(tables.front()->name());
    std::vector<std::string> levels = tables.front()->index_names();
    std::vector<std::string> names;
    for (const Table* t : tables) {
        if (t->index_names() != levels) throw TableError("cannot stack tables with different index levels");
        for (const auto& c : t->columns())
            if (std::find(names.begin(), names.end(), c.name()) == names.end()) names.push_back(c.name());
    }
    for (std::size_t k = 0; k < levels.size(); ++k) {
        Column lev;
        bool first = true;
        for (const Table* t : tables) {
            if (first) {
                // The first table's level is copied, and later tables' levels are appended to it.
                lev = t->index()[k];
                first = false;
            } else {
                lev.append(t->index()[k]);
            }
        }
        out.index().push_back(std::move(lev));
    }
    for (const auto& name : names) {
        Column col;
        bool started = false;
        std::size_t filled = 0;
        for (const Table* t : tables) {
            if (t->has_column(name)) {
                const Column& c = t->column(name);
                if (!started) {
                    // Rows of earlier tables that lack the column are missing.
                    col = c.take(std::vector<std::size_t>{});
                    if (filled) col.append_missing(filled);
                    started = true;
                }
                col.append(c);
            } else if (started) {
                col.append_missing(t->rows());
            }
            // Counts rows of every table visited so far, with or without the column, so that
            // filled is right when the column first appears.
            filled += t->rows();
        }
        col.rename(name);
        out.columns().push_back(std::move(col));
    }
    return out;
}

}  // namespace kv
