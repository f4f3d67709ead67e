// The result table: a columnar table with a named multi-level row index.
//
// Index levels and value columns share one column type. A column holds
// signed integers of 8, 16, 32 or 64 bits, reals (NaN is missing) or texts
// with a missing flag. Integer columns have no missing values: an operation
// that would leave a hole in one turns it into reals, as the result tables
// of the reader expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv {

enum class DType : std::uint8_t { Int8, Int16, Int32, Int64, Real, Text };
const char* dtype_name(DType t);

// A row number that is not there: gathers with it produce a missing value.
inline constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

struct TextData {
    std::vector<std::string> values;
    std::vector<std::uint8_t> missing;  // 1 where the value is missing
    bool operator==(const TextData&) const = default;
};

class TableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Column {
public:
    using Storage = std::variant<std::vector<std::int8_t>, std::vector<std::int16_t>, std::vector<std::int32_t>,
                                 std::vector<std::int64_t>, std::vector<double>, TextData>;

    Column() = default;
    Column(std::string name, Storage data) : name_(std::move(name)), data_(std::move(data)) {}

    static Column reals(std::string name, std::vector<double> values = {});
    static Column ints(std::string name, std::vector<std::int64_t> values = {});
    static Column texts(std::string name, std::vector<std::string> values = {}, std::vector<std::uint8_t> missing = {});

    const std::string& name() const { return name_; }
    void rename(std::string name) { name_ = std::move(name); }

    DType dtype() const { return static_cast<DType>(data_.index()); }
    bool is_integer() const { return data_.index() <= 3; }
    bool is_real() const { return dtype() == DType::Real; }
    bool is_text() const { return dtype() == DType::Text; }
    bool is_numeric() const { return !is_text(); }

    std::size_t size() const;
    bool is_missing(std::size_t row) const;
    bool has_missing() const;

    // The value of a numeric cell as a real (NaN for texts and missing cells).
    double real(std::size_t row) const;
    // The value of an integer cell; throws for other types.
    std::int64_t integer(std::size_t row) const;
    // The text of a text cell (empty for a missing one); throws for other types.
    std::string_view text(std::size_t row) const;

    template <class T>
    std::vector<T>& values() {
        return std::get<std::vector<T>>(data_);
    }
    template <class T>
    const std::vector<T>& values() const {
        return std::get<std::vector<T>>(data_);
    }
    TextData& text_data() { return std::get<TextData>(data_); }
    const TextData& text_data() const { return std::get<TextData>(data_); }
    Storage& storage() { return data_; }
    const Storage& storage() const { return data_; }

    // Rows in the given order; kNoRow gives a missing cell (an integer
    // column that receives one becomes a real column).
    Column take(std::span<const std::size_t> rows) const;
    // Appends the rows of another column, widening the type when needed
    // (integers to the wider width, integers and reals to reals). Texts only
    // join texts.
    void append(const Column& other);
    // Appends `count` missing cells (an integer column becomes real).
    void append_missing(std::size_t count);

    // Stores an integer column in the narrowest signed width that holds all
    // of its values.
    void narrow_integers();
    void widen_to_int64();
    // Integer columns become reals; reals stay; texts throw.
    void to_real();

    // Three-way order of two cells of this column: numbers ascending with
    // missing values last, texts by bytes with missing last.
    int compare(std::size_t a, std::size_t b) const;
    bool same_value(std::size_t a, const Column& other, std::size_t b) const;

    bool operator==(const Column& other) const;

private:
    std::string name_;
    Storage data_ = std::vector<double>{};
};

class Table {
public:
    Table() = default;
    explicit Table(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }

    std::size_t rows() const;
    bool empty() const { return rows() == 0; }
    // True when the table has neither index levels nor columns.
    bool blank() const { return index_.empty() && cols_.empty(); }

    const std::vector<Column>& index() const { return index_; }
    std::vector<Column>& index() { return index_; }
    const std::vector<Column>& columns() const { return cols_; }
    std::vector<Column>& columns() { return cols_; }
    std::vector<std::string> index_names() const;
    std::vector<std::string> column_names() const;

    bool has_column(std::string_view name) const;
    bool has_level(std::string_view name) const;
    Column& column(std::string_view name);
    const Column& column(std::string_view name) const;
    Column& level(std::string_view name);
    const Column& level(std::string_view name) const;
    // A level or a column by name.
    const Column& field(std::string_view name) const;
    std::size_t column_position(std::string_view name) const;
    std::size_t level_position(std::string_view name) const;

    // Columns must have as many rows as the table (any length for the first).
    void add_column(Column c);
    void insert_column(std::size_t pos, Column c);
    void add_level(Column c);
    Column remove_column(std::string_view name);
    void drop_columns(const std::vector<std::string>& names);
    // Keeps the named columns in the given order; names not present are skipped.
    void select_columns(const std::vector<std::string>& names);

    // Turns the named columns into the row index, in the given order. An
    // existing index is dropped.
    void set_index(const std::vector<std::string>& names);
    // Turns the index levels back into the first columns, in order.
    void reset_index();
    Column remove_level(std::string_view name);
    // Moves a level to the value columns at position `pos`.
    void level_to_column(std::string_view name, std::size_t pos);

    // A new table with the rows in the given order (kNoRow: missing row).
    Table take(std::span<const std::size_t> rows) const;

    bool index_is_sorted() const;
    // Stable sort by the index levels (all of them, in order).
    void sort_by_index();
    // Stable sort by the named levels or columns.
    void sort_by(const std::vector<std::string>& keys);
    // Order of the rows by the given key columns, stable.
    std::vector<std::size_t> sorted_order(const std::vector<const Column*>& keys) const;

    // Of every group of rows with equal index, keeps only the last one, in
    // their present order.
    void keep_last_per_index();
    // Rows whose level `name` equals `value`.
    Table select_level(std::string_view name, double value) const;
    // Rows for which `keep(row)` is true.
    Table filter(const std::function<bool(std::size_t)>& keep) const;

    // Merges rows with equal index into one by adding each column; missing
    // values count as zero. The result is sorted by the index.
    void group_sum_by_index();

    bool operator==(const Table&) const = default;

private:
    std::string name_;
    std::vector<Column> index_;
    std::vector<Column> cols_;
};

// Full outer join of two tables on their whole index (same level names in the
// same order). Rows whose index appears on one side only get missing values
// for the other side's columns; equal index entries form every pairing, left
// order first. The result is sorted by the index and named like `left`.
Table outer_join(const Table& left, const Table& right);

// Two tables' rows matched by their whole index (same level names in the
// same order): the union of their index entries in ascending order (numbers
// ascending, texts by bytes, missing values last), and for every entry of
// the union the row of each table that holds it, or kNoRow where that table
// lacks it. An entry that a table holds more than once is matched in the
// order of its rows: the first with the other table's first, the second with
// its second, and so on; the longer side's extra rows stand alone. Levels
// that are integers on both sides stay integers (the wider type); a number
// level against a text level is refused.
struct RowAlignment {
    std::vector<Column> index;       // the union's index levels
    std::vector<std::size_t> left;   // per row of the union: a row of `left`, or kNoRow
    std::vector<std::size_t> right;  // the same for `right`
    std::size_t rows() const { return left.size(); }
};
RowAlignment align_rows(const Table& left, const Table& right);

// For every row of `keys` (columns of equal length that give values for the
// leading levels of `table`'s index, in order), the last row of `table` with
// that index, or kNoRow. `table` must be sorted by its index.
std::vector<std::size_t> lookup_rows(const Table& table, const std::vector<const Column*>& keys);

// Joins tables side by side on their whole index (the same level names in
// the same order in every table). The rows are the index entries of the
// first table in its order, followed by the entries that each later table
// adds, in that table's order; each table's columns follow those of the
// tables before it, and a table without a row for an entry leaves its
// columns missing there. Entries are compared by value, so an int8 and an
// int16 level match, and so do the numbers 4 and 4.0. A table with several
// rows for one entry gives the last of them (a repeated print: the later one
// wins). Column names must differ between the tables. The result is named
// like the first table.
Table join_side_by_side(const std::vector<const Table*>& tables);

// Stacks tables with the same index level names; columns are matched by
// name and collected in order of first appearance; cells a table lacks are
// missing.
Table stack_tables(const std::vector<const Table*>& tables);

}  // namespace kv
