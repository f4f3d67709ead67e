/*
 * Compares a base run's results with a second run's and writes the differences to an Excel
 * workbook. compare_outputs loads both runs, stops with a note when their table codes differ,
 * warns when their units differ, and checks that the workbook can be written. compare_results then
 * drops the text columns, pairs tables by code and has compare_tables align their rows into a
 * difference table, a percent-error table and statistics for each column.
 * write_comparison_workbook plans the sheets of every pair, splitting long tables, and gives the
 * writer every sheet's size up front. It then streams each sheet's rows into a temporary file,
 * which replaces the target only when complete.
 */
#include "KV_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "KV_atomic_file.h"
#include "KV_compare_detail.h"
#include "KV_file_tools.h"
#include "KV_paths.h"
#include "KV_sheet_cells.h"
#include "KV_header_fill.h"
#include "KV_xlsx_writer.h"

namespace kv {

namespace fs = std::filesystem;

// Moves each table out of `data` in its iteration order; the codes are dropped, since tables are
// later matched by Table::name.
std::vector<Table> dictionary_to_list(Data data) {
    std::vector<Table> tables;
    tables.reserve(data.size());
    for (auto& [code, table] : data) tables.push_back(std::move(table));
    return tables;
}

// Removes every text column in place (erase-remove) and returns the same vector; index levels are
// kept apart from columns and stay.
std::vector<Table>& remove_columns(std::vector<Table>& tables) {
    for (Table& t : tables) {
        auto& cols = t.columns();
        cols.erase(std::remove_if(cols.begin(), cols.end(), [](const Column& c) { return c.is_text(); }), cols.end());
    }
    return tables;
}

namespace detail {

namespace {

// NaN marks a cell with no value: a row only one run has, or a column only one run has.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// second - base when it fits in 64 bits (the wrapped value otherwise).
bool whole_difference(std::int64_t second, std::int64_t base, std::int64_t& out) {
    // Subtracts as unsigned, so a difference that overflows wraps instead of being an undefined
    // signed overflow.
    out = static_cast<std::int64_t>(static_cast<std::uint64_t>(second) - static_cast<std::uint64_t>(base));
    // Overflow needs operands of opposite signs and a result whose sign differs from `second`;
    // both XORs are then negative, and so is their AND. E.g. second = INT64_MAX and base = -1 wrap
    // to INT64_MIN and return false.
    return ((second ^ base) & (second ^ out)) >= 0;
}

// The exact difference of two whole numbers, rounded once to a real (also
// where it does not fit in 64 bits).
double whole_difference_as_real(std::int64_t second, std::int64_t base) {
    // The magnitude is taken in unsigned arithmetic, where any difference of two int64 values fits
    // (at most 2^64 - 1), and is converted once. E.g. INT64_MAX - INT64_MIN gives 2^64 - 1, which
    // rounds to 2^64 as a double.
    return second >= base ? static_cast<double>(static_cast<std::uint64_t>(second) - static_cast<std::uint64_t>(base))
                          : -static_cast<double>(static_cast<std::uint64_t>(base) - static_cast<std::uint64_t>(second));
}

template <class T>
constexpr bool is_whole = std::is_integral_v<T>;

// The difference and percent-error columns of one value column that both
// tables have. Whole numbers on both sides with every row matched give a
// whole-number difference, exact to the last digit; otherwise reals.
void subtract_column(const Column& base, const Column& second, const RowAlignment& rows, bool every_row_matched,
                     Column& difference, Column& percent_error) {
    // Result row r pairs row left[r] of base with row right[r] of second; kNoRow on either side
    // marks a row that only one run has.
    const std::size_t n = rows.rows();
    const std::size_t* lrow = rows.left.data();
    const std::size_t* rrow = rows.right.data();
    std::vector<double> ratio(n);
    std::visit(
        [&](const auto& b, const auto& s) {
            using B = std::decay_t<decltype(b)>;
            using S = std::decay_t<decltype(s)>;
            // Chosen at compile time for each pair of storage types; a text on either side ends
            // the pair with a TableError.
            if constexpr (std::is_same_v<B, TextData> || std::is_same_v<S, TextData>) {
                throw TableError("column " + base.name() + " holds texts, which cannot be subtracted");
            } else {
                using BV = typename B::value_type;
                using SV = typename S::value_type;
                if constexpr (is_whole<BV> && is_whole<SV>) {
                    // The exact path needs every row paired, because an unmatched row must hold
                    // NaN, which a whole-number column cannot.
                    if (every_row_matched) {
                        std::vector<std::int64_t> d(n);
                        bool fits = true;
                        for (std::size_t r = 0; r < n; ++r) {
                            const std::int64_t bv = b[lrow[r]];
                            // Every row is computed before `fits` is checked; if any row
                            // overflowed, the real loop below recomputes both the difference and
                            // the ratio.
                            fits &= whole_difference(s[rrow[r]], bv, d[r]);
                            // A zero base gives NaN or an infinity here too, as in the real loop.
                            ratio[r] = std::fabs(static_cast<double>(d[r]) / static_cast<double>(bv));
                        }
                        if (fits) {
                            difference = Column(base.name(), std::move(d));
                            // Returns from the lambda only; percent_error is still set after
                            // std::visit.
                            return;
                        }
                    }
                }
                // Reached for real columns, for whole columns with unmatched rows, and for whole
                // columns whose difference overflowed.
                std::vector<double> d(n);
                for (std::size_t r = 0; r < n; ++r) {
                    const std::size_t l = lrow[r], q = rrow[r];
                    if (l == kNoRow || q == kNoRow) {
                        d[r] = ratio[r] = kNaN;
                        continue;
                    }
                    // Whole numbers go through whole_difference_as_real, so large values are not
                    // each rounded before they are subtracted.
                    if constexpr (is_whole<BV> && is_whole<SV>)
                        d[r] = whole_difference_as_real(s[q], b[l]);
                    else
                        d[r] = static_cast<double>(s[q]) - static_cast<double>(b[l]);
                    // 0/0 gives NaN and x/0 an infinity, as the percent error asks.
                    ratio[r] = std::fabs(d[r] / static_cast<double>(b[l]));
                }
                difference = Column(base.name(), std::move(d));
            }
        },
        base.storage(), second.storage());
    // The percent error is always real and is a plain fraction |d / base| (no factor of 100), even
    // when the difference is whole.
    percent_error = Column(base.name(), std::move(ratio));
}

// A reason that names the two files.
std::runtime_error pair_failure(const std::string& code, const std::string& base_file, const std::string& second_file,
                                const std::string& cause) {
    return std::runtime_error("Cannot compare table " + code + " of " + base_file + " with table " + code + " of " +
                              second_file + ": " + cause);
}

}  // namespace

// Equal names in equal order keep base's order; otherwise the union is sorted. E.g. base {B, A}
// with second {A, C} gives {A, B, C}, and base {B, A} with second {A, B} gives {A, B}.
std::vector<std::string> difference_columns(const Table& base, const Table& second) {
    std::vector<std::string> names = base.column_names();
    const std::vector<std::string> theirs = second.column_names();
    if (names == theirs) return names;
    for (const auto& n : theirs)
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    std::sort(names.begin(), names.end());
    return names;
}

TableComparison compare_tables(Table base, Table second) {
    TableComparison out;
    out.code = base.name();
    // align_rows gives the result's index and, for each row, its position in each table.
    RowAlignment rows = align_rows(base, second);
    const std::size_t n = rows.rows();
    const bool every_row_matched = std::find(rows.left.begin(), rows.left.end(), kNoRow) == rows.left.end() &&
                                   std::find(rows.right.begin(), rows.right.end(), kNoRow) == rows.right.end();

    out.difference.set_name(base.name());
    out.percent_error.set_name(base.name());
    // Index levels are copied into percent_error first and only then moved into difference; the
    // reverse order would copy moved-from columns.
    for (const Column& level : rows.index) out.percent_error.add_level(level);
    for (Column& level : rows.index) out.difference.add_level(std::move(level));

    for (const std::string& name : difference_columns(base, second)) {
        Column difference, percent_error;
        // A column that only one run has gets NaN in both result tables, so the workbook still
        // shows it.
        if (base.has_column(name) && second.has_column(name)) {
            subtract_column(base.column(name), second.column(name), rows, every_row_matched, difference, percent_error);
        } else {
            difference = Column(name, std::vector<double>(n, kNaN));
            percent_error = Column(name, std::vector<double>(n, kNaN));
        }
        // The statistics are taken before the columns move into their tables.
        out.difference_summary.push_back(describe(difference));
        out.percent_error_summary.push_back(describe(percent_error));
        out.difference.add_column(std::move(difference));
        out.percent_error.add_column(std::move(percent_error));
    }
    // base and second, already without text columns, are kept for the workbook's second-run and
    // base blocks.
    out.base = std::move(base);
    out.second = std::move(second);
    return out;
}

std::vector<TableComparison> compare_results(Data base, Data second, const std::string& base_file,
                                             const std::string& second_file) {
    std::vector<Table> base_tables = dictionary_to_list(std::move(base));
    std::vector<Table> second_tables = dictionary_to_list(std::move(second));
    // Text columns go before pairing, so only value columns are subtracted and shown.
    remove_columns(base_tables);
    remove_columns(second_tables);

    std::vector<TableComparison> pairs;
    pairs.reserve(base_tables.size());
    // Pairs follow the base's table order. A base table that the second run lacks ends the
    // comparison, while second-run tables that the base lacks are not looked at here, since
    // compare_outputs stops for them first.
    for (Table& b : base_tables) {
        auto s = std::find_if(second_tables.begin(), second_tables.end(),
                              [&](const Table& t) { return t.name() == b.name(); });
        if (s == second_tables.end())
            throw pair_failure(b.name(), base_file, second_file, "the second run has no such table");
        // The code is copied before `b` is moved into compare_tables, so the error message can
        // still name it.
        const std::string code = b.name();
        try {
            pairs.push_back(compare_tables(std::move(b), std::move(*s)));
        } catch (const TableError& e) {
            throw pair_failure(code, base_file, second_file, e.what());
        }
    }
    return pairs;
}

// Cuts the joined name to at most 250 characters, counted by UTF-8 lead bytes, so a multi-byte
// character is never split.
std::string comparison_name(std::string_view base_stem, std::string_view second_stem) {
    const std::string whole = std::string(base_stem) + "_to_" + std::string(second_stem);
    constexpr std::size_t kMaxCharacters = 250;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A byte that does not continue a UTF-8 sequence starts a character.
        if ((static_cast<unsigned char>(whole[i]) & 0xC0) != 0x80 && characters++ == kMaxCharacters)
            return whole.substr(0, i);
    }
    return whole;
}

std::vector<std::string> comparison_sheet_names(std::string_view code, std::size_t rows, std::size_t max_sheet_rows) {
    // Rejects a size that leaves no data rows or exceeds a worksheet; in the workbook writer this
    // exception is reported as a failed construction.
    if (max_sheet_rows <= kCompareTopRows || max_sheet_rows > kXlsxMaxRows)
        throw std::invalid_argument("a comparison sheet must hold more rows than its " +
                                    std::to_string(kCompareTopRows) + " top rows, and at most " +
                                    std::to_string(kXlsxMaxRows));
    const std::size_t per_sheet = max_sheet_rows - kCompareTopRows;
    // Rounds up: with max_sheet_rows = kCompareTopRows + 10 and 25 rows, per_sheet is 10 and there
    // are three sheets, "SA", "SA (2)" and "SA (3)"; 0 rows still gives one sheet.
    const std::size_t sheets = rows == 0 ? 1 : (rows + per_sheet - 1) / per_sheet;
    std::vector<std::string> names{std::string(code)};
    for (std::size_t i = 2; i <= sheets; ++i) names.push_back(std::string(code) + " (" + std::to_string(i) + ")");
    return names;
}

namespace {

// A failure while the workbook is laid out or its cells written.
class BuildError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The texts every sheet shows besides the tables.
struct SheetTexts {
    std::string percent_error;  // "Percent Error = Absolute value of [(Difference) / (base.out)]"
    std::string difference;     // "Difference = (run2.out) - (base.out)"
    std::string second_name;
    std::string base_name;
};

// Zero-based row numbers of the sheet's top part; data rows start at kCompareTopRows.
constexpr std::uint32_t kSummaryTitleRow = 2;   // row 3: the explanation texts of the summaries
constexpr std::uint32_t kSummaryHeaderRow = 3;  // row 4: the column names over the statistics
constexpr std::uint32_t kStatisticsRow = 4;     // rows 5 to 12: the eight statistics
constexpr std::uint32_t kDataHeadingRow = 12;   // row 13: "Data"
constexpr std::uint32_t kBlockTitleRow = 13;    // row 14: the texts over the four blocks
constexpr std::uint32_t kBlockHeaderRow = 14;   // row 15: the blocks' header row

// One block of the data part: a table's index in its first columns, then
// its value columns.
struct Block {
    std::uint32_t first = 0;  // its first column
    const Table* table = nullptr;
    std::vector<CellView> cells;  // index levels, then value columns
    // The first `levels` cells are the index columns, which write_block_row boxes.
    std::size_t levels = 0;

    Block(std::uint32_t first_column, const Table& t) : first(first_column), table(&t), levels(t.index().size()) {
        for (const Column& c : t.index()) cells.emplace_back(c);
        for (const Column& c : t.columns()) cells.emplace_back(c);
    }
    std::uint32_t width() const { return static_cast<std::uint32_t>(cells.size()); }
};

// Columns of the four blocks (counted from 0): percent error, difference,
// second run, base run, with one empty column between neighbours.
struct Layout {
    std::uint32_t levels = 0;
    std::uint32_t percent_error = 0;
    std::uint32_t difference = 0;
    std::uint32_t second = 0;
    std::uint32_t base = 0;
    std::uint32_t width = 0;
};

// Each of the four blocks repeats the index's `levels` columns. Percent error and difference both
// hold the c difference columns, second and base their own columns, and three gap columns separate
// the blocks. E.g. levels 1 and c = s = b = 3 give width 4 + 6 + 3 + 3 + 3 = 19, with blocks
// starting at columns 0, 5, 10 and 15.
Layout layout_of(const TableComparison& p) {
    const std::size_t levels = p.difference.index().size();
    // The statistics labels sit in each block's last index column (levels - 1), so a table needs
    // at least one level.
    if (levels == 0) throw BuildError("table " + p.code + " has no row index to lay out");
    const std::size_t c = p.difference.columns().size();
    const std::size_t s = p.second.columns().size();
    const std::size_t b = p.base.columns().size();
    const std::size_t width = 4 * levels + 2 * c + s + b + 3;
    if (width > kXlsxMaxColumns)
        throw BuildError("the comparison of table " + p.code + " needs " + std::to_string(width) +
                         " columns, more than a sheet holds");
    Layout l;
    l.levels = static_cast<std::uint32_t>(levels);
    l.percent_error = 0;
    l.difference = static_cast<std::uint32_t>(levels + c + 1);
    l.second = static_cast<std::uint32_t>(l.difference + levels + c + 1);
    l.base = static_cast<std::uint32_t>(l.second + levels + s + 1);
    l.width = static_cast<std::uint32_t>(width);
    return l;
}

// One worksheet: rows [begin, end) of a pair's data blocks, below the
// whole pair's title and statistics.
struct SheetPlan {
    std::string name;
    const TableComparison* pair = nullptr;
    Layout layout;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Sums the bytes of the texts a sheet writes, for the writer's sheet layout: a fixed 64, the sheet
// name, the two explanation texts twice (summary and data rows), both run names and the column
// names.
std::uint64_t text_bytes(const SheetPlan& plan, const SheetTexts& texts) {
    const TableComparison& p = *plan.pair;
    std::uint64_t bytes = 64 + plan.name.size() + 2 * (texts.percent_error.size() + texts.difference.size()) +
                          texts.second_name.size() + texts.base_name.size();
    // The difference's names count three times: its data header and the two statistics headers,
    // whose percent-error names are the same.
    for (const Table* t : {&p.difference, &p.difference, &p.difference, &p.percent_error, &p.second, &p.base}) {
        for (const Column& c : t->index()) bytes += c.name().size();
        for (const Column& c : t->columns()) bytes += c.name().size();
    }
    // Any real cell may be an infinity, written as "-inf" at most.
    const std::size_t rows = plan.end - plan.begin;
    // Four bytes for each value cell of this sheet's rows in the four blocks, and for each of the
    // 16 statistics per difference column (8 in each of two blocks).
    bytes += 4 * (rows * (2 * p.difference.columns().size() + p.second.columns().size() + p.base.columns().size()) +
                  16 * p.difference.columns().size());
    return bytes;
}

XlsxSheet sheet_layout(const SheetPlan& plan, const SheetTexts& texts) {
    XlsxSheet s;
    s.name = plan.name;
    // Each sheet repeats the top rows above its own slice of data rows.
    s.rows = static_cast<std::uint32_t>(kCompareTopRows + (plan.end - plan.begin));
    s.columns = plan.layout.width;
    s.freeze_rows = static_cast<std::uint32_t>(kCompareTopRows);
    // Freezes the top rows and the first levels + 1 columns; with one index level, columns A and
    // B.
    s.freeze_columns = plan.layout.levels + 1;
    s.text_bytes = text_bytes(plan, texts);
    return s;
}

// The header cells of a block: index level names, then column names.
void write_header(XlsxWriter& w, std::uint32_t first, const Table& t) {
    std::uint32_t col = first;
    for (const Column& c : t.index()) w.text(col++, c.name(), CellFormat::Boxed);
    for (const Column& c : t.columns()) w.text(col++, c.name(), CellFormat::Boxed);
}

// Row r of a block: its index values boxed, its values plain.
void write_block_row(XlsxWriter& w, const Block& b, std::size_t r) {
    for (std::uint32_t k = 0; k < b.width(); ++k)
        write_cell(w, b.first + k, b.cells[k], r, k < b.levels ? CellFormat::Boxed : CellFormat::Inherit);
}

// Starts rows in increasing order: title, summary, the statistics of the whole pair, the block
// titles and headers, then this plan's data rows.
void write_sheet(XlsxWriter& w, const SheetPlan& plan, const SheetTexts& texts) {
    const TableComparison& p = *plan.pair;
    const Layout& l = plan.layout;
    // Each statistics label sits in the last index column of its block, so the values line up over
    // the block's value columns: in the layout example, labels in columns 0 and 5 and values in 1
    // to 3 and 6 to 8.
    const std::uint32_t label_pe = l.percent_error + l.levels - 1;
    const std::uint32_t label_diff = l.difference + l.levels - 1;

    w.row(0);
    w.text(0, "Kelvane Sheet: " + plan.name, CellFormat::Title);
    w.row(1);
    w.text(0, "Summary", CellFormat::Underlined);
    w.row(kSummaryTitleRow);
    w.text(label_pe, texts.percent_error);
    w.text(l.difference + 1, texts.difference);

    // The statistics blocks: column names over the values, labels boxed.
    w.row(kSummaryHeaderRow);
    std::uint32_t col = label_pe + 1;
    for (const Column& c : p.percent_error.columns()) w.text(col++, c.name(), CellFormat::Boxed);
    col = label_diff + 1;
    for (const Column& c : p.difference.columns()) w.text(col++, c.name(), CellFormat::Boxed);
    for (std::uint32_t s = 0; s < kDescriptionLabels.size(); ++s) {
        w.row(kStatisticsRow + s);
        w.text(label_pe, kDescriptionLabels[s], CellFormat::Boxed);
        col = label_pe + 1;
        // d.values()[s] is the statistic labelled kDescriptionLabels[s]; there is one Description
        // per difference column, in column order.
        for (const Description& d : p.percent_error_summary) write_real(w, col++, d.values()[s]);
        w.text(label_diff, kDescriptionLabels[s], CellFormat::Boxed);
        col = label_diff + 1;
        for (const Description& d : p.difference_summary) write_real(w, col++, d.values()[s]);
    }

    w.row(kDataHeadingRow);
    w.text(0, "Data", CellFormat::Underlined);
    w.row(kBlockTitleRow);
    w.text(l.percent_error, texts.percent_error);
    w.text(l.difference + 1, texts.difference);
    w.text(l.second + 1, texts.second_name);
    w.text(l.base + 1, texts.base_name);
    w.row(kBlockHeaderRow);
    write_header(w, l.percent_error, p.percent_error);
    write_header(w, l.difference, p.difference);
    write_header(w, l.second, p.second);
    write_header(w, l.base, p.base);

    const Block blocks[] = {Block(l.percent_error, p.percent_error), Block(l.difference, p.difference),
                            Block(l.second, p.second), Block(l.base, p.base)};
    std::uint32_t row = static_cast<std::uint32_t>(kCompareTopRows);
    // r counts rows of the whole table, so a continuation sheet writes its own slice from sheet
    // row kCompareTopRows on.
    for (std::size_t r = plan.begin; r < plan.end; ++r, ++row) {
        w.row(row);
        for (const Block& b : blocks)
            if (r < b.table->rows()) write_block_row(w, b, r);
    }
}

// Splits every pair into sheets and says which pairs were split.
std::vector<SheetPlan> plan_sheets(const std::vector<TableComparison>& pairs, StatusSink* gui,
                                   const CompareOptions& options) {
    // comparison_sheet_names checks max_sheet_rows before per_sheet is used to cut the rows.
    const std::size_t per_sheet = options.max_sheet_rows - kCompareTopRows;
    std::vector<SheetPlan> plans;
    for (const TableComparison& p : pairs) {
        const Layout layout = layout_of(p);
        // The difference has the union of both runs' rows: the longest block.
        const std::size_t rows = p.difference.rows();
        const std::vector<std::string> names = comparison_sheet_names(p.code, rows, options.max_sheet_rows);
        if (names.size() > 1)
            run_note(gui,
                     "Table " + p.code + " of the comparison has " + std::to_string(rows) +
                         " rows, more than one Excel sheet holds: it continues over " + std::to_string(names.size()) +
                         " sheets, " + names.front() + " to " + names.back() +
                         ", each with the statistics of the whole table.",
                     Severity::Info);
        for (std::size_t s = 0; s < names.size(); ++s) {
            // E.g. 25 rows at 10 per sheet give the ranges [0, 10), [10, 20) and [20, 25).
            const std::size_t begin = s * per_sheet;
            plans.push_back({names[s], &p, layout, begin, std::min(rows, begin + per_sheet)});
        }
    }
    return plans;
}

}  // namespace

// Returns true only once the workbook has replaced the target; each failure is reported to gui
// with a general message and the exception's text, and returns false.
bool write_comparison_workbook(const fs::path& path, const std::vector<TableComparison>& pairs,
                               const std::string& base_name, const std::string& second_name, StatusSink* gui,
                               const CompareOptions& options) {
    const std::string name = utf8_stem(path);
    const std::string critical =
        "CRITICAL ERROR! Constructing (not saving) Excel File " + name + ".xlsx. Close the file if opened.";
    const std::string write_error = "Error writing " + utf8_of(path) + ". Try closing file and trying again.";
    const auto cause = [&](const std::string& what) {
        run_note(gui, "Comparison workbook " + utf8_of(path) + ": " + what, Severity::Error);
    };

    const SheetTexts texts{"Percent Error = Absolute value of [(Difference) / (" + base_name + ")]",
                           "Difference = (" + second_name + ") - (" + base_name + ")", second_name, base_name};

    // The workbook goes to a temporary file beside the target and replaces
    // it only once complete: a failure leaves an earlier workbook as it was.
    std::optional<AtomicFile> out;
    try {
        out.emplace(path);
        // Every sheet is planned and sized before the writer opens, because the writer takes all
        // the layouts when it is constructed; the begin_sheet calls then follow the same order.
        const std::vector<SheetPlan> plans = plan_sheets(pairs, gui, options);
        std::vector<XlsxSheet> sheets;
        for (const SheetPlan& plan : plans) sheets.push_back(sheet_layout(plan, texts));
        XlsxProperties properties;
        properties.title = name;
        XlsxWriter writer(out->temp_path(), std::move(sheets), properties, HEADER_FILL_AS_READ, options.xlsx);
        for (const SheetPlan& plan : plans) {
            writer.begin_sheet();
            write_sheet(writer, plan, texts);
            writer.end_sheet();
        }
        writer.close();
    } catch (const ZipFileError& e) {
        // Bytes that could not be written are a write failure; a file that
        // could not be created at all fails like the workbook's construction.
        run_msg(gui, e.opening() ? critical : write_error, Severity::Error);
        cause(e.what());
        return false;
    } catch (const std::exception& e) {
        // Any other failure, such as a BuildError from layout_of or an invalid max_sheet_rows, is
        // reported as a failure to construct the workbook.
        run_msg(gui, critical, Severity::Error);
        cause(e.what());
        return false;
    }
    try {
        // Only a filesystem_error from the replacement is caught here.
        out->commit();
    } catch (const fs::filesystem_error& e) {
        run_msg(gui, write_error, Severity::Error);
        cause(e.what());
        return false;
    }
    run_msg(gui, "Created " + utf8_of(path));
    return true;
}

namespace {

// Only a list is read, and entries that are not texts are skipped, so the base and second runs are
// the first two texts; a single text gives no entries.
std::vector<std::string> entries_of(const Settings& settings) {
    std::vector<std::string> entries;
    if (const Value* v = settings.get("ses_output_str"); v && v->is_list())
        for (const Value& e : v->as_list())
            if (e.is_text()) entries.push_back(e.as_text());
    return entries;
}

// The results file that loading `entry` read: the .h5 file beside it, or the
// entry itself when it names a results file of another letter case.
fs::path results_file_of(const fs::path& entry) {
    // A failed existence check counts as absent, through the error_code overload.
    const fs::path h5 = get_file_path_with_suffix(entry, ".h5");
    std::error_code ec;
    return fs::exists(h5, ec) ? h5 : entry;
}

// The name a run is shown by: its results file's output name (base.out).
fs::path display_path(const Meta& meta) {
    // A missing file_path fact gives an empty path, so the extension passed on is empty.
    const fs::path file_path = path_from_utf8(meta_text(meta, "file_path").value_or(""));
    return get_results_path2(meta, utf8_of(file_path.extension()));
}

std::string codes_text(const std::vector<std::string>& codes) {
    std::string s;
    for (const auto& c : codes) s += (s.empty() ? "" : ", ") + c;
    return s;
}

// The units of results whose unit system is `ses_version`: "SI" for SI
// results, converted ones included, "IP" for IP results.
std::string_view units_of(std::string_view ses_version) {
    // E.g. "SI" and "SI from IP" both give "SI" and raise no warning; any other text is compared
    // as it stands.
    if (ses_version == "SI from IP") return "SI";
    if (ses_version == "IP from SI") return "IP";
    return ses_version;
}

// The codes of `data` that `other` lacks, in `data`'s order.
std::vector<std::string> codes_missing_from(const Data& data, const Data& other) {
    std::vector<std::string> codes;
    for (const auto& [code, t] : data)
        if (!other.contains(code)) codes.push_back(code);
    return codes;
}

}  // namespace

// Stops without a workbook when the table codes differ or the target cannot be written; both cases
// are reported to gui and nothing is thrown.
void compare_outputs(Settings& settings, StatusSink* gui, const CompareOptions& options) {
    const std::vector<std::string> entries = entries_of(settings);
    if (entries.size() < 2)
        throw std::invalid_argument(
            "The comparison needs two files in ses_output_str, the base run first and the second run next; it was "
            "given " +
            std::to_string(entries.size()) + ".");
    // The entries are passed to read_h5_file as they are, with any extension; results_file_of
    // names the file that was read, for the messages.
    const fs::path base_entry = path_from_utf8(entries[0]), second_entry = path_from_utf8(entries[1]);
    Results base = read_h5_file(base_entry);
    Results second = read_h5_file(second_entry);
    const std::string base_file = utf8_of(results_file_of(base_entry));
    const std::string second_file = utf8_of(results_file_of(second_entry));
    const fs::path base_display = display_path(base.meta);
    const fs::path second_display = display_path(second.meta);
    const std::string base_name = utf8_filename(base_display);
    const std::string second_name = utf8_filename(second_display);

    // Tables pair up by code; runs that do not hold the same tables have
    // different structures and nothing is compared.
    const std::vector<std::string> only_base = codes_missing_from(base.data, second.data);
    const std::vector<std::string> only_second = codes_missing_from(second.data, base.data);
    if (!only_base.empty() || !only_second.empty()) {
        run_msg(
            gui,
            "Error in Comparing two output files! " + base_name + " and " + second_name + " have different structures.",
            Severity::Error);
        std::string which;
        if (!only_base.empty()) which += "Tables only in " + base_file + ": " + codes_text(only_base);
        // The second list joins with "; only in " when the first is present, e.g. "Tables only in
        // a.h5: SA; only in b.h5: TES."
        if (!only_second.empty())
            which += (which.empty() ? "Tables only in " : "; only in ") + second_file + ": " + codes_text(only_second);
        run_note(gui, which + ".", Severity::Error);
        return;
    }

    run_msg(gui, "Comparing " + base_name + " and " + second_name + ".");
    const std::string base_units = meta_text(base.meta, "ses_version").value_or("");
    const std::string second_units = meta_text(second.meta, "ses_version").value_or("");
    // Different units only warn; the values are still subtracted as they are.
    if (units_of(base_units) != units_of(second_units))
        run_note(gui,
                 "The two runs are in different units: " + base_file + " is " + base_units + " and " + second_file +
                     " is " + second_units +
                     ", so their differences mix units. Read one of the output files again converted to the "
                     "other's units.",
                 Severity::Warning);

    // The workbook is named and checked before the work of comparing.
    const fs::path path = base_entry.parent_path() /
                          path_from_utf8(comparison_name(utf8_stem(base_display), utf8_stem(second_display)) + ".xlsx");
    if (!can_write_file(path, gui)) return;

    const std::vector<TableComparison> pairs =
        compare_results(std::move(base.data), std::move(second.data), base_file, second_file);
    // The return value is not used: each failure has already been reported to gui.
    write_comparison_workbook(path, pairs, base_name, second_name, gui, options);
}

}  // namespace detail

// Uses default CompareOptions.
void compare_outputs(Settings& settings, StatusSink* gui) { detail::compare_outputs(settings, gui, {}); }

}  // namespace kv
