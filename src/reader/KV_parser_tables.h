// The second-by-second result tables (SSA, SST, SSP, TRA) and the row store
// that the print scan fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KV_memory.h"
#include "KV_parser_common.h"
#include "KV_results.h"
#include "KV_table.h"
#include "KV_text.h"

namespace kv {

namespace detail {

// Eight-byte values in blocks that never move: growing costs no copy. The
// first two blocks are small (most stores stay small); the others hold 4 MB
// each and are backed by huge pages where the system allows.
class BlockStore {
public:
    static constexpr std::size_t kFirstValues = std::size_t{1} << 10;
    static constexpr std::size_t kSecondValues = std::size_t{1} << 15;
    static constexpr std::size_t kSmallValues = kFirstValues + kSecondValues;
    static constexpr std::size_t kBlockShift = 19;
    static constexpr std::size_t kBlockValues = std::size_t{1} << kBlockShift;

    BlockStore() = default;
    BlockStore(BlockStore&& other) noexcept { swap(other); }
    BlockStore(const BlockStore& other) {
        for (std::size_t i = 0; i < other.size(); ++i) push_back(other[i]);
    }
    BlockStore& operator=(const BlockStore& other) {
        if (this != &other) *this = BlockStore(other);
        return *this;
    }
    BlockStore& operator=(BlockStore&& other) noexcept {
        BlockStore(std::move(other)).swap(*this);
        return *this;
    }
    ~BlockStore() { clear(); }

    std::size_t size() const { return size_; }
    void push_back(std::uint64_t bits) {
        // Most pushes land in the block that the last one used.
        if (next_ == end_) {
            if (size_ == capacity_) add_block();
            std::size_t length = 0;
            next_ = run_at(size_, length);
            end_ = next_ + length;
        }
        *next_++ = bits;
        ++size_;
    }
    std::uint64_t operator[](std::size_t i) const { return const_cast<BlockStore*>(this)->slot(i); }
    std::uint64_t& operator[](std::size_t i) { return slot(i); }
    void pop_back() {
        --size_;
        next_ = end_ = nullptr;
    }
    // Moves the values of `other` to the end of these; `other` is empty afterwards.
    void append(BlockStore&& other);
    void clear();

private:
    std::uint64_t& slot(std::size_t i) {
        if (i < kFirstValues) return blocks_[0][i];
        if (i < kSmallValues) return blocks_[1][i - kFirstValues];
        std::size_t j = i - kSmallValues;
        return blocks_[2 + (j >> kBlockShift)][j & (kBlockValues - 1)];
    }
    // The values from `i` to the end of its block.
    std::uint64_t* run_at(std::size_t i, std::size_t& length) {
        if (i < kFirstValues) {
            length = kFirstValues - i;
            return blocks_[0] + i;
        }
        if (i < kSmallValues) {
            length = kSmallValues - i;
            return blocks_[1] + (i - kFirstValues);
        }
        const std::size_t j = i - kSmallValues;
        length = kBlockValues - (j & (kBlockValues - 1));
        return blocks_[2 + (j >> kBlockShift)] + (j & (kBlockValues - 1));
    }
    void add_block();
    void swap(BlockStore& other) noexcept {
        blocks_.swap(other.blocks_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(next_, other.next_);
        std::swap(end_, other.end_);
    }
    std::vector<std::uint64_t*> blocks_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    // Where the next value goes and the end of its block (both null when
    // that is to be looked up).
    std::uint64_t* next_ = nullptr;
    std::uint64_t* end_ = nullptr;
};

}  // namespace detail

// Rows of one kind of print line, stored column by column as numbers while
// the file is scanned (no per-cell allocation). It follows the table
// builder's rules exactly (see to_dataframe2): columns in order of first
// appearance, a field a row lacks is missing, a column of whole numbers only
// is 64-bit integers and any other reals, `Time` always real, the named
// integer columns in their narrowest width, rows sorted stably by the index.
class PrintRows {
public:
    // The id of a field, registering it on first use; it only becomes a
    // column once a row sets it.
    std::size_t field(std::string_view name);

    void add_row() { ++rows_; }
    std::size_t rows() const { return rows_; }
    bool empty() const { return rows_ == 0; }

    // Sets a field of the last row from its text (read as a number; a text
    // that is not a number is missing). A view without data is missing.
    void set(std::size_t field, std::string_view text);
    // The same with the text already read.
    void set_number(std::size_t field, const NumberText& number);
    void set_real(std::size_t field, double value);
    void set_int(std::size_t field, std::int64_t value);
    void set_missing(std::size_t field);

    bool has_field(std::string_view name) const;

    // Adds the rows of `later` (rows that came after these in the file) as if
    // they had been set here one by one; `later` is empty afterwards.
    void append(PrintRows&& later);

    // The table. The rows are moved out: the store is empty afterwards.
    Table to_table(const std::vector<std::string>& int_cols = {"Segment", "Sub"},
                   const std::vector<std::string>& index_cols = {"Time", "Segment", "Sub"});

private:
    struct NumberColumn {
        std::string name;
        bool force_real = false;
        bool whole = true;  // every value so far is a whole number
        std::size_t first_seen = kNotSeen;
        detail::BlockStore cells;  // int64 bits while whole, double bits after
        // Bounds of the whole numbers pushed (of a superset when one was replaced).
        std::int64_t lo = std::numeric_limits<std::int64_t>::max();
        std::int64_t hi = std::numeric_limits<std::int64_t>::min();
        std::size_t size() const { return cells.size(); }
        void to_reals();
        void push_int(std::int64_t v);
        void push_real(double v);
        std::int64_t int_at(std::size_t row) const;
        double real(std::size_t row) const;
    };
    static constexpr std::size_t kNotSeen = static_cast<std::size_t>(-1);

    NumberColumn& touch(std::size_t field);
    std::vector<std::size_t> sort_order(const std::vector<const NumberColumn*>& levels) const;
    static Column finish(NumberColumn& c, const std::vector<std::size_t>& order, bool narrow);

    std::vector<NumberColumn> cols_;
    std::size_t rows_ = 0;
    std::size_t next_rank_ = 0;
};

// The rows collected by the print scan, one store per kind of line.
struct PrintCollectors {
    PrintRows segment;    // detailed, abbreviated and aerodynamic-only segment lines
    PrintRows pressure;   // section pressure changes
    PrintRows train;      // train lines
    PrintRows train_sup;  // train supplementary lines
    PrintRows wall;       // wall lines
    PrintRows fluid;      // cooling pipe lines

    // Adds the rows of a later part of the file; `later` is empty afterwards.
    void append(PrintCollectors&& later) {
        segment.append(std::move(later.segment));
        pressure.append(std::move(later.pressure));
        train.append(std::move(later.train));
        train_sup.append(std::move(later.train_sup));
        wall.append(std::move(later.wall));
        fluid.append(std::move(later.fluid));
    }
};

// Throws the ReaderError of a file without segment prints.
void require_segment_rows(const PrintCollectors& rows);

struct SecondBySecond {
    Table SSA, SST, SSP, TRA;
};

// Builds SSA, SST (without Actual_Airflow_KV), SSP and TRA from the print
// rows; `duplicate` removes repeated prints of one instant (the later one
// stays). `meta` supplies `ses_version` and the train lengths for the
// supplementary columns. The stores are emptied. Throws ReaderError when
// there are no segment rows or a required column is absent. With `threads`
// above 1 the pressure and train tables are built on a second thread.
SecondBySecond create_ss_dfs(PrintCollectors& rows, bool duplicate, const std::map<std::int64_t, std::string>& titles,
                             std::string_view ses_version, const Meta& meta, unsigned threads = 1);

// Keeps the last row of every index entry of each table (SSP only when it
// has rows).
void delete_duplicate_pit(Table& combined, Table& ssp, Table& tra);

// Actual_Airflow_KV for every SST row: the segment airflow of SSA at the
// same time and segment scaled by the absolute temperatures of the
// sub-segment and the ambient air; missing where SSA has no such row.
Column calculate_actual_airflow(const Table& sst, const Table& ssa, double ambient_temperature,
                                std::string_view ses_version);

namespace detail {

// Reads a number of a print line: read_number, whose fast way takes the
// plain decimal texts of SES prints.
NumberText read_print_number(std::string_view text);

// "<time>_<segment>" and "<time>_<segment>_<sub>" identifiers for every row.
Column make_ids(const Table& table, bool with_sub);

// outer_join for tables whose indexes are sorted, numeric and alike, built
// into advised memory (the left table is reused when every right row
// matches its own left row); other tables go to outer_join itself.
// `known_sorted` skips the check of the two indexes.
Table outer_join_sorted(Table left, const Table& right, bool known_sorted = false);

// For each row of `table` (sorted by its index), the last row of `lookup`
// (sorted by its index) whose index equals the row's first index levels,
// or kNoRow; the same answer as lookup_rows.
std::vector<std::size_t> lookup_sorted(const Table& lookup, const Table& table);

// Windows-1252 bytes as UTF-8 (as cp1252_to_utf8).
std::string decode_cp1252(std::string_view bytes);

// True when some byte is 0x80 or above.
bool has_high_bytes(std::string_view bytes);

}  // namespace detail

}  // namespace kv
