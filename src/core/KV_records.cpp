/*
 * Stores records column by column as string views. Each field keeps its cells per row and the rank
 * of its first appearance. The row being filled is the last of rows_: set and set_missing
 * overwrite it or push it, padding earlier rows first. append copies another store's views after
 * ours and keeps its owned text alive. to_dataframe2 turns the fields, in first-seen order, into
 * numeric columns, then indexes the Table and sorts it or sums its groups.
 */
#include "KV_records.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "KV_text.h"

namespace kv {

// A linear scan by name. An unknown name gets a new field marked kNotSeen, so asking for an id
// alone does not make it show in field_names or has_field.
std::size_t Records::field_id(std::string_view name) {
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].name == name) return i;
    fields_.push_back(Field{std::string(name), ViewChunks(), kNotSeen});
    return fields_.size() - 1;
}

// The first write gives the field the next rank. With rows_ 5 and 2 cells, 3 < 5, so the cells
// grow to 4 and the next push lands in row 5.
void Records::touch(Field& f) {
    if (f.first_seen == kNotSeen) f.first_seen = next_rank_++;
    // Pad the earlier rows that did not set this field.
    if (f.cells.size() + 1 < rows_) f.cells.resize(rows_ - 1);
}

void Records::set(std::size_t field, std::string_view text) {
    Field& f = fields_[field];
    touch(f);
    // A null data pointer marks a missing cell (numeric_column reads it as NaN), so an empty but
    // null view is replaced by a non-null empty one.
    if (text.data() == nullptr) text = std::string_view("", 0);  // an empty match is a value
    // A field set twice in one row keeps the last value.
    if (f.cells.size() == rows_)
        f.cells.set_back(text);
    else
        f.cells.push_back(text);
}

void Records::set_missing(std::size_t field) {
    Field& f = fields_[field];
    touch(f);
    if (f.cells.size() == rows_)
        f.cells.set_back(std::string_view());
    else
        f.cells.emplace_back();
}

void Records::set_owned(std::string_view name, std::string text) {
    // The text is moved into owned_ so the stored view points at memory this store keeps.
    owned_->push_back(std::move(text));
    set(field_id(name), owned_->back());
}

std::vector<std::string> Records::field_names() const {
    std::vector<const Field*> seen;
    for (const auto& f : fields_)
        if (f.first_seen != kNotSeen) seen.push_back(&f);
    std::sort(seen.begin(), seen.end(), [](const Field* a, const Field* b) { return a->first_seen < b->first_seen; });
    std::vector<std::string> out;
    for (const Field* f : seen) out.push_back(f->name);
    return out;
}

bool Records::has_field(std::string_view name) const {
    for (const auto& f : fields_)
        if (f.name == name && f.first_seen != kNotSeen) return true;
    return false;
}

// Always returns rows_ views; rows past a field's cells, and every row of an unknown name, come
// back as default views.
std::vector<std::string_view> Records::cells(std::string_view name) const {
    for (const auto& f : fields_)
        if (f.name == name) {
            std::vector<std::string_view> out(rows_);
            for (std::size_t r = 0; r < f.cells.size() && r < rows_; ++r) out[r] = f.cells[r];
            return out;
        }
    return std::vector<std::string_view>(rows_);
}

void Records::append(const Records& other) {
    std::size_t base = rows_;
    rows_ += other.rows_;
    // The other store's owned text, and what it kept itself, stay alive here, because its views
    // are copied rather than their text.
    kept_.push_back(other.owned_);
    kept_.insert(kept_.end(), other.kept_.begin(), other.kept_.end());
    // Keep first-appearance order: fields new to this store rank after ours.
    std::vector<const Field*> order;
    for (const auto& f : other.fields_)
        if (f.first_seen != kNotSeen) order.push_back(&f);
    std::sort(order.begin(), order.end(), [](const Field* a, const Field* b) { return a->first_seen < b->first_seen; });
    for (const Field* of : order) {
        Field& f = fields_[field_id(of->name)];
        if (f.first_seen == kNotSeen) f.first_seen = next_rank_++;
        // Pads the field to our old row count so the other store's rows start at row base; fields
        // found only in this store are left short, and cells() reads their tail as default views.
        f.cells.resize(base);
        for (std::size_t r = 0; r < other.rows_; ++r) {
            std::string_view v = r < of->cells.size() ? of->cells[r] : std::string_view();
            f.cells.push_back(v);
        }
    }
}

namespace {

// Gives an integer column only when force_real is false and every cell reads as Whole; one missing
// or non-number cell turns it into reals with NaN. For "1", "2", "x" that is 1.0, 2.0, NaN.
Column numeric_column(const std::string& name, const ViewChunks& cells, std::size_t rows, bool force_real) {
    std::vector<std::int64_t> ints;
    std::vector<double> reals(rows);
    bool all_whole = !force_real;
    if (all_whole) ints.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        std::string_view cell = r < cells.size() ? cells[r] : std::string_view();
        if (cell.data() == nullptr) {
            reals[r] = std::numeric_limits<double>::quiet_NaN();
            all_whole = false;
            continue;
        }
        NumberText n = read_number(cell);
        switch (n.kind) {
            case NumberText::Whole:
                reals[r] = n.real;
                if (all_whole) ints[r] = n.whole;
                break;
            case NumberText::Real:
                reals[r] = n.real;
                all_whole = false;
                break;
            case NumberText::NotNumber:
                reals[r] = std::numeric_limits<double>::quiet_NaN();
                all_whole = false;
                break;
        }
    }
    if (all_whole) return Column(name, std::move(ints));
    return Column(name, std::move(reals));
}

}  // namespace

Table to_dataframe2(const Records& records, const std::vector<std::string>& int_cols,
                    const std::vector<std::string>& index_cols, bool group_by_index) {
    Table t;
    // No rows gives an empty Table, without columns or an index.
    if (records.rows_ == 0) return t;
    std::vector<const Records::Field*> order;
    for (const auto& f : records.fields_)
        if (f.first_seen != Records::kNotSeen) order.push_back(&f);
    std::sort(order.begin(), order.end(),
              [](const Records::Field* a, const Records::Field* b) { return a->first_seen < b->first_seen; });
    for (const Records::Field* f : order) {
        // The field named Time is always made real, even when every cell is whole.
        Column c = numeric_column(f->name, f->cells, records.rows_, f->name == "Time");
        if (std::find(int_cols.begin(), int_cols.end(), f->name) != int_cols.end()) c.narrow_integers();
        t.add_column(std::move(c));
    }
    t.set_index(index_cols);
    if (group_by_index)
        t.group_sum_by_index();
    else
        t.sort_by_index();
    return t;
}

}  // namespace kv
