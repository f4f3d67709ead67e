// Records of field texts collected while a file is scanned, and the table
// builder that turns them into a result table.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KV_table.h"

namespace kv {

// Text views in chunks that never move, so that a long column grows without
// copying what it holds (and without fresh memory for each copy).
class ViewChunks {
public:
    ViewChunks() = default;
    ViewChunks(ViewChunks&&) noexcept = default;
    ViewChunks& operator=(ViewChunks&&) noexcept = default;
    ViewChunks(const ViewChunks& other) {
        for (std::size_t i = 0; i < other.size(); ++i) push_back(other[i]);
    }
    ViewChunks& operator=(const ViewChunks& other) {
        if (this != &other) *this = ViewChunks(other);
        return *this;
    }

    std::size_t size() const { return size_; }
    void push_back(std::string_view v) {
        if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique_for_overwrite<Cell[]>(kChunk));
        cell(size_++) = Cell{v.data(), v.size()};
    }
    void emplace_back() { push_back(std::string_view()); }
    // Grows to `n` with missing cells (never shrinks).
    void resize(std::size_t n) {
        while (size_ < n) emplace_back();
    }
    std::string_view operator[](std::size_t i) const {
        const Cell& c = const_cast<ViewChunks*>(this)->cell(i);
        return std::string_view(c.data, c.size);
    }
    void set_back(std::string_view v) { cell(size_ - 1) = Cell{v.data(), v.size()}; }

private:
    struct Cell {
        const char* data;
        std::size_t size;
    };
    static constexpr std::size_t kShift = 12;
    static constexpr std::size_t kChunk = std::size_t{1} << kShift;  // 64 KB of cells
    Cell& cell(std::size_t i) { return chunks_[i >> kShift][i & (kChunk - 1)]; }
    std::vector<std::unique_ptr<Cell[]>> chunks_;
    std::size_t size_ = 0;
};

// Column-wise store of records. Each record is one row; each field is a
// named column of text views (usually into the file buffer, which must
// outlive the records). A field that a record does not set, or sets as
// missing, is missing in that row. Columns come out in the order in which
// their fields first appear in the records.
class Records {
public:
    // The id of a field, registering it on first use. Registering alone does
    // not make the field appear in the output; setting it in a record does.
    std::size_t field_id(std::string_view name);

    // Starts a new record; later set calls fill it.
    void add_row() { ++rows_; }
    std::size_t rows() const { return rows_; }
    bool empty() const { return rows_ == 0; }

    // Sets a field of the current (last) record.
    void set(std::size_t field, std::string_view text);
    void set(std::string_view name, std::string_view text) { set(field_id(name), text); }
    // Marks a field as present in the record's layout but without a value
    // (an optional group that took no part in the match).
    void set_missing(std::size_t field);
    void set_missing(std::string_view name) { set_missing(field_id(name)); }
    // Stores a copy of the text (for values that are not in a long-lived buffer).
    void set_owned(std::string_view name, std::string text);

    // Fields in order of first appearance.
    std::vector<std::string> field_names() const;
    // The cells of a field, one per row (missing cells have a null data()).
    std::vector<std::string_view> cells(std::string_view name) const;
    bool has_field(std::string_view name) const;

    // Appends the records of another store.
    void append(const Records& other);

private:
    struct Field {
        std::string name;
        ViewChunks cells;  // padded lazily to the row count
        std::size_t first_seen = kNotSeen;
    };
    static constexpr std::size_t kNotSeen = static_cast<std::size_t>(-1);

    void touch(Field& f);

    std::vector<Field> fields_;
    std::size_t rows_ = 0;
    std::size_t next_rank_ = 0;
    // Texts stored by set_owned; shared so that appended stores keep them alive.
    std::shared_ptr<std::deque<std::string>> owned_ = std::make_shared<std::deque<std::string>>();
    std::vector<std::shared_ptr<std::deque<std::string>>> kept_;
    friend Table to_dataframe2(const Records&, const std::vector<std::string>&, const std::vector<std::string>&, bool);
};

// Builds a table from records:
//  - one row per record; columns are the fields in order of first appearance;
//  - every column is read as numbers (blanks around them allowed); a text
//    that is not a number is missing; a column of whole numbers only becomes
//    64-bit integers, any other column reals; `Time` is always real;
//  - the columns named in `int_cols` are stored in the narrowest signed
//    integer width (a column with a missing value stays real);
//  - the `index_cols` become the row index, in that order;
//  - with `group_by_index`, rows with equal index merge into one by adding
//    each column, missing values counting as zero;
//  - rows are then sorted by the index (stably) unless already in order.
// No records give a blank table (no index, no columns).
Table to_dataframe2(const Records& records, const std::vector<std::string>& int_cols = {"Segment", "Sub"},
                    const std::vector<std::string>& index_cols = {"Time", "Segment", "Sub"},
                    bool group_by_index = false);

}  // namespace kv
