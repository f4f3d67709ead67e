// Mean, maximum and minimum per index position over many tables, gathered
// one table at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KV_table.h"

namespace kv {

enum class StatKind : std::uint8_t { Mean, Max, Min };
// "Mean", "Max" or "Min".
const char* stat_kind_name(StatKind kind);

// The mean, maximum and minimum of every numeric column at every index
// position over a set of tables with the same index levels (the runs of a
// set of simulations). The results are exactly what stacking the tables
// (stack_tables) and grouping the rows by their complete index would give,
// but the tables are taken one at a time, so memory grows with the union of
// their index and not with their number.
//
//  - Rows with equal values in every index level form one position. The
//    positions come back in ascending index order, level by level (numbers
//    ascending, texts by bytes, missing values last).
//  - Columns are matched by name and kept in order of first appearance.
//    Text columns take no part (but see `carry_first_texts`).
//  - Each statistic is taken over the values present at the position; a
//    position without any gives a missing value. The mean is the sum of the
//    present values, added one after the other in the order of the tables
//    and of the rows within each table, divided by their count; it is always
//    real. Maximum and minimum keep the column's stacked type: whole numbers
//    stay whole (in the widest width any table has) unless a table holds the
//    column as reals or lacks it.
//  - A table without rows adds nothing.
class GroupStats {
public:
    // With `carry_first_texts`, every result starts with the text columns of
    // the first table added, matched by complete index (the last row of that
    // table at a position); positions that table lacks get missing texts.
    explicit GroupStats(bool carry_first_texts = false) : carry_(carry_first_texts) {}

    // Adds the rows of one table. Throws TableError, leaving the statistics
    // as they were, when its index levels differ from those of the first
    // table (names, order, or texts against numbers) or a column holds texts
    // in one table and numbers in another.
    void add(const Table& table);
    // The same; carried text columns are moved out of the table.
    void add(Table&& table);

    // Tables added so far (those with rows).
    std::size_t tables() const { return tables_; }
    // Distinct index positions so far.
    std::size_t positions() const { return rows_at_.size(); }

    // The table of one statistic, named like the first table added. Each
    // statistic can be taken once, and nothing can be added after the first
    // is taken; the last one taken gets the index and the carried texts
    // without a copy. Throws TableError when no table was added or the
    // statistic was taken before.
    Table take(StatKind kind);

private:
    // What is kept of one column. A whole-number column keeps its maxima and
    // minima in `imax`/`imin`, a real one in `rmax`/`rmin`.
    struct Acc {
        std::string name;
        bool text = false;
        DType type = DType::Real;
        std::vector<double> sum;
        // Present values per position; kept only once some row lacked a
        // value (until then it equals `rows_at_`).
        bool counted = false;
        std::vector<std::uint32_t> count;
        std::vector<double> rmax, rmin;
        std::vector<std::int64_t> imax, imin;
    };

    void add_rows(const Table& table, Table* movable);
    // Adds the values of a table whose rows have their positions `pos`.
    template <class Positions>
    void add_values(const Table& table, Table* movable, const Positions& pos);
    void check_shape(const Table& table) const;
    void settle_types(const Table& table);
    void make_real(Acc& acc);
    void start_counting(Acc& acc);

    bool carry_;
    std::size_t tables_ = 0;
    std::string name_;
    std::vector<Column> levels_;  // the union of the index, one row per position
    std::vector<std::uint32_t> rows_at_;
    std::vector<Acc> cols_;
    std::vector<Column> texts_;  // carried from the first table
    std::array<bool, 3> taken_{};
};

}  // namespace kv
