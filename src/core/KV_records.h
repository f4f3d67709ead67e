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
        std::vector<std::string_view> cells;  // padded lazily to the row count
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
