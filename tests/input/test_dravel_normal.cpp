// A real SES input file, laid out cell by cell in a workbook the way the
// forms read it, comes back out of the workbook with the same values.
#include <gtest/gtest.h>

#include <cmath>

#include "KV_text.h"
#include "dravel.h"
#include "kv_test_support.h"
#include "workbook_builder.h"

namespace kv {
namespace {

using test::WorkbookBuilder;

std::vector<std::string> file_lines(const std::string& text) {
    std::string t = text;
    normalise_line_ends(t);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < t.size()) {
        std::size_t nl = t.find('\n', start);
        if (nl == std::string::npos) nl = t.size();
        out.push_back(t.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Field k (ten characters) of an input line, without trailing blanks.
std::string field_text(const std::string& line, int k) {
    // Field k starts at column 10·k, so a line that ends before that gives an empty field: k = 7
    // on a 65-character line starts at 70 and yields "".
    std::size_t at = static_cast<std::size_t>(k) * 10;
    if (at >= line.size()) return "";
    return std::string(trim_right(line.substr(at, 10)));
}

// A field as a workbook cell: a number, a text, or empty.
Value field_value(const std::string& line, int k) {
    // The field is trimmed on both sides first. A blank field becomes an empty cell, anything
    // read_number accepts becomes a number, and the rest stays as the trimmed text.
    std::string t(trim(field_text(line, k)));
    if (t.empty()) return Value();
    NumberText n = read_number(t);
    if (n.kind != NumberText::NotNumber) return Value(n.real);
    return Value(t);
}

// The field's number is rounded to the nearest int, so a count written as "3." gives 3. Counts
// steer how many lines each later form takes.
int field_int(const std::string& line, int k) {
    return static_cast<int>(std::lround(field_value(line, k).as_number()));
}

// The layout tests for a number here to find where a block of lines ends: title lines, jet fan
// lines and route blocks all stop on such a test.
bool is_number_field(const std::string& line, int k) { return field_value(line, k).is_number(); }

// Lays the input file out in a workbook, form by form, reading the file
// line by line with the counts it holds.
class Layout {
public:
    explicit Layout(std::vector<std::string> lines) : lines_(std::move(lines)) {}

    // All 22 sheets are created before any form is laid out. The forms then run in file order,
    // because each one takes its lines from the same cursor at_. If the cursor does not reach the
    // end, the counts steered it wrong.
    WorkbookBuilder build() {
        for (const char* s : {"F01",  "F02A", "F02B", "F03",  "F04",  "F05", "F06", "F07",  "F07C", "F07D", "F08A",
                              "F08B", "F08C", "F08D", "F08E", "F08F", "F09", "F10", "F11A", "F11B", "F12",  "F13"})
            b_.sheet(s);
        form_01();
        form_02_to_07();
        form_08_to_10();
        form_11_to_13();
        EXPECT_EQ(at_, lines_.size()) << "every line of the file is laid out";
        return b_;
    }

private:
    // at() throws std::out_of_range when the file runs short of the lines that the counts ask for.
    // peek() leaves the cursor where it is.
    const std::string& next() { return lines_.at(at_++); }
    const std::string& peek() const { return lines_.at(at_); }

    // Cells of one row from `first` (Excel row numbering), fields [from, to).
    void across(const std::string& sheet, int row, int col, const std::string& line, int from, int to) {
        // `row` is the 1-based row and `col` the 0-based column, so field k lands in column col +
        // k - from. For example, across("F02A", 5, 1, line, 0, 5) fills B5:F5.
        for (int k = from; k < to; ++k) b_.set(sheet, cell_name(row - 1, col + k - from), field_value(line, k));
    }
    void down(const std::string& sheet, int row, int col, const std::string& line, int from, int to) {
        // This is the vertical twin of across: field k goes to row row + k - from of the single
        // column col.
        for (int k = from; k < to; ++k) b_.set(sheet, cell_name(row - 1 + k - from, col), field_value(line, k));
    }
    static std::string text_from(const std::string& line, int k) {
        // Gives the rest of the line from field k's first character, or "" when the line ends
        // before it.
        return line.size() > static_cast<std::size_t>(k) * 10 ? line.substr(static_cast<std::size_t>(k) * 10) : "";
    }
    static std::string text_part(const std::string& line, int from, int count) {
        // Takes `count` fields of text starting at field `from` and drops trailing blanks. Titles
        // that span several fields are read this way.
        std::string s = text_from(line, from).substr(0, static_cast<std::size_t>(count) * 10);
        return std::string(trim_right(s));
    }

    void form_01() {
        int title = 3;
        while (!is_number_field(peek(), 0)) b_.set("F01", "D" + std::to_string(title++), next());
        const int D = 3;
        // Column index 3 is D, so Form 1B fills D23:D25.
        down("F01", 23, D, next(), 0, 3);  // 1B
        const std::string c = next();      // 1C
        down("F01", 26, D, c, 0, 8);
        // option_ and ecl_ decide later which optional lines Forms 8, 9 and 3 carry.
        option_ = field_int(c, 0);
        ecl_ = field_int(c, 3);
        const std::string d = next();  // 1D, IP: the sixth field is the writer's 0
        // Field 5 is left out, since the writer fills it in. Fields 6 and 7 go to D39:D40.
        down("F01", 34, D, d, 0, 5);
        b_.set("F01", "D39", field_value(d, 6)).set("F01", "D40", field_value(d, 7));
        // These counts from 1D size Forms 2 through 7: segments, sections, vent shafts, nodes and
        // fan types.
        line_segments_ = field_int(d, 0);
        sections_ = field_int(d, 1);
        vent_ = field_int(d, 2);
        nodes_ = field_int(d, 3);
        unsteady_ = field_int(d, 6);
        fan_types_ = field_int(d, 7);
        const std::string e = next();  // 1E
        down("F01", 41, D, e, 0, 8);
        // zones_ sizes Form 11.
        zones_ = field_int(e, 2);
        down("F01", 49, D, next(), 0, 8);  // 1F
        down("F01", 57, D, next(), 0, 8);  // 1G
    }

    void form_02_to_07() {
        // Sections that are not vent shafts come first, on F02A. The vent shaft sections follow on
        // F02B.
        for (int i = 0; i < sections_ - vent_; ++i) across("F02A", 5 + i, 1, next(), 0, 5);
        for (int i = 0; i < vent_; ++i) across("F02B", 5 + i, 1, next(), 0, 4);
        int row = 5;
        for (int s = 0; s < line_segments_; ++s) {
            const std::string head = next();
            across("F03", row, 1, head, 0, 2);
            b_.set("F03", "D" + std::to_string(row), text_part(head, 2, 6));
            across("F03", row, 4, next(), 0, 5);   // E:I
            across("F03", row, 9, next(), 0, 8);   // J:Q
            across("F03", row, 17, next(), 0, 8);  // R:Y
            const std::string z = next();
            across("F03", row, 25, z, 0, 7);  // Z:AF
            // Fields 5 and 6 of the Z:AF line give this segment's subsegment count and heat source
            // count.
            const int subsegments = field_int(z, 5), heat = field_int(z, 6);
            for (int h = 0; h < heat; ++h) {
                const std::string l = next();
                // Heat source lines go down from the segment's row, with five numbers in AG:AK and
                // the title in AL.
                across("F03", row + h, 32, l, 0, 5);
                b_.set("F03", "AL" + std::to_string(row + h), text_part(l, 5, 3));
            }
            int ranges = 0;
            // At least one range line is always read. Reading stops at the line whose second field
            // reaches the subsegment count. With 10 subsegments and ranges ending at 4 and 10, two
            // lines are read.
            for (;;) {
                const std::string l = next();
                across("F03", row + ranges, 38, l, 0, 5);
                ++ranges;
                if (field_int(l, 1) >= subsegments) break;
            }
            // ECL 1 or 2 adds one line starting at AR.
            if (ecl_ == 1 || ecl_ == 2) across("F03", row, 43, next(), 0, 7);
            // The next segment starts below the tallest of this segment's blocks. With 2 ranges
            // and 3 heat sources, row grows by 3.
            row += std::max({1, ranges, heat});
        }
        // No line is laid out for unsteady heat sources, so the file must have none.
        EXPECT_EQ(unsteady_, 0) << "this layout has no unsteady heat sources";
        row = 5;
        for (int v = 0; v < vent_; ++v) {
            const std::string head = next();
            across("F05", row, 1, head, 0, 2);
            b_.set("F05", "D" + std::to_string(row), text_part(head, 2, 6));
            const std::string e = next();
            across("F05", row, 4, e, 0, 8);
            // The second line's field 0 gives the number of subsegment lines, which start at
            // column U.
            const int subsegments = field_int(e, 0);
            // A vent of type 3 (head field 1) has a line at Q. Otherwise a line at M follows only
            // when fan types exist.
            if (field_int(head, 1) == 3)
                across("F05", row, 16, next(), 0, 4);
            else if (fan_types_ > 0)
                across("F05", row, 12, next(), 0, 4);
            for (int i = 0; i < subsegments; ++i) across("F05", row + i, 20, next(), 0, 7);
            row += std::max(1, subsegments);
        }
        // This maps a node's aerodynamic type to the column where its line starts on F06. A type
        // missing from the map, such as 7, adds no line.
        const std::map<int, int> aero = {{1, 10}, {2, 15}, {3, 18}, {4, 22}, {5, 27}, {6, 39}, {8, 45}};
        for (int n = 0; n < nodes_; ++n) {
            const std::string head = next();
            across("F06", 5 + n, 1, head, 0, 3);
            // The branch order follows the file: a type-3 line at E, then the aerodynamic line,
            // then a type-2 line at AG.
            if (field_int(head, 2) == 3) across("F06", 5 + n, 4, next(), 0, 6);
            if (auto it = aero.find(field_int(head, 1)); it != aero.end())
                across("F06", 5 + n, it->second, next(), 0, 8);
            if (field_int(head, 2) == 2) across("F06", 5 + n, 32, next(), 0, 7);
        }
        for (int f = 0; f < fan_types_; ++f) {
            const std::string a = next();
            // The first fan line holds a four-field title in column B and four numbers in C:F. The
            // two lines after it fill G:N and O:V.
            b_.set("F07", "B" + std::to_string(5 + f), text_part(a, 0, 4));
            across("F07", 5 + f, 2, a, 4, 8);
            across("F07", 5 + f, 6, next(), 0, 8);
            across("F07", 5 + f, 14, next(), 0, 8);
        }
        // Jet fan lines run up to the first route title.
        for (int j = 0; is_number_field(peek(), 0); ++j) across("F07C", 5 + j, 1, next(), 0, 7);
    }

    void form_08_to_10() {
        // A failed ASSERT only returns from this function, so the test checks HasFatalFailure
        // after build().
        ASSERT_GT(option_, 0);
        // A route's title line has no number in field 0 or field 4. The Form 9 line that follows
        // has numbers from field 4 on, and that ends the loop. Each route k takes its own band of
        // columns: 3 per route on F08B, F08D and F08F, and 8 on F08C.
        for (int k = 0; !is_number_field(peek(), 0) && !is_number_field(peek(), 4); ++k) {
            const int r = 5 + k;
            b_.set("F08A", "B" + std::to_string(r), text_part(next(), 0, 7));
            const std::string c = next();
            across("F08A", r, 2, c, 0, 7);
            const int groups = field_int(c, 1), tracks = field_int(c, 2);
            // A route with `groups` groups has groups - 1 lines on F08B.
            for (int g = 0; g < groups - 1; ++g) across("F08B", 4 + g, 1 + 3 * k, next(), 0, 3);
            if (option_ == 1 || option_ == 2)
                for (int t = 0; t < tracks; ++t) across("F08C", 5 + t, 1 + 8 * k, next(), 0, 8);
            if (option_ == 1) {
                // Only option 1 has the stops line. Its field 0 counts the stop lines that follow.
                const std::string stops = next();
                down("F08D", 2, 3 + 3 * k, stops, 0, 2);
                for (int s = 0; s < field_int(stops, 0); ++s) across("F08D", 7 + s, 1 + 3 * k, next(), 0, 3);
            }
            const std::string f = next();
            down("F08F", 2, 3 + 3 * k, f, 0, 2);
            for (int s = 0; s < field_int(f, 0); ++s) across("F08F", 5 + s, 3 + 3 * k, next(), 0, 1);
        }
        // Each train type is one column, from F onward. The loop runs while lines still begin with
        // a title rather than a number.
        for (int t = 0; !is_number_field(peek(), 0); ++t) {
            const int x = 5 + t;  // column F onward
            const std::string a = next();
            b_.set("F09", cell_name(2, x), text_part(a, 0, 4));
            down("F09", 4, x, a, 4, 8);
            down("F09", 8, x, next(), 0, 5);
            down("F09", 13, x, next(), 0, 6);
            down("F09", 19, x, next(), 0, 8);
            down("F09", 27, x, next(), 0, 8);
            down("F09", 35, x, next(), 0, 6);
            // With option 3 the layout stops here with a fatal failure.
            ASSERT_NE(option_, 3);
            const std::string f1 = next();
            b_.set("F09", cell_name(40, x), text_part(f1, 0, 4));
            down("F09", 42, x, f1, 4, 6);
            down("F09", 44, x, next(), 0, 5);
            down("F09", 49, x, next(), 0, 4);
            down("F09", 53, x, next(), 0, 4);
            down("F09", 57, x, next(), 0, 4);
            const std::string g4 = next();
            down("F09", 61, x, g4, 0, 1);
            int flywheel = 1;
            // Field 0 of this line picks the optional block. Value 2 adds two lines, and the
            // second one's field 4 sets the flywheel choice. Value 3 adds three lines at rows 72,
            // 77 and 82.
            if (field_int(g4, 0) == 2) {
                down("F09", 62, x, next(), 0, 5);
                const std::string h2 = next();
                down("F09", 67, x, h2, 0, 5);
                flywheel = field_int(h2, 4);
            }
            if (field_int(g4, 0) == 3)
                for (int i = 0; i < 3; ++i) down("F09", 72 + 5 * i, x, next(), 0, 5);
            down("F09", 87, x, next(), 0, 5);
            if (option_ == 1) down("F09", 92, x, next(), 0, 5);
            // Flywheel choice 2 adds two more lines, at rows 97 and 102.
            if (flywheel == 2) {
                down("F09", 97, x, next(), 0, 5);
                down("F09", 102, x, next(), 0, 7);
            }
        }
        // Form 10 lines are recognised by a number in field 8, that is index 7.
        for (int t = 0; is_number_field(peek(), 7); ++t) across("F10", 5 + t, 1, next(), 0, 8);
    }

    void form_11_to_13() {
        for (int z = 0; z < zones_; ++z) {
            const std::string a = next();
            across("F11A", 5 + z, 1, a, 0, 6);
            // Field 1 counts a zone's entries. With more than one zone, these follow eight to a
            // line down the zone's column on F11B. For example, 11 entries give lines of 8 and 3
            // at rows 3 and 11. With one zone, no entry lines are read.
            const int n = field_int(a, 1);
            for (int done = 0; zones_ > 1 && done < n; done += 8)
                down("F11B", 3 + done, 1 + z, next(), 0, std::min(8, n - done));
        }
        const std::string head = next();
        down("F12", 2, 3, head, 0, 2);
        // The head's two fields go to D2:D3, and its second field counts the group lines.
        const int groups = field_int(head, 1);
        for (int g = 0; g < groups; ++g) across("F12", 5 + g, 1, next(), 0, 7);
        // Every line left over belongs to Form 13, one row each from row 4.
        for (int r = 4; at_ < lines_.size(); ++r) across("F13", r, 1, next(), 0, 4);
    }

    std::vector<std::string> lines_;
    std::size_t at_ = 0;
    WorkbookBuilder b_;
    // These are counts from Form 1 lines. Each holds 0 until form_01 reads it.
    int option_ = 0, ecl_ = 0, line_segments_ = 0, sections_ = 0, vent_ = 0, nodes_ = 0, unsteady_ = 0, fan_types_ = 0,
        zones_ = 0;
};

TEST(RealInputFile, TheWorkbookGivesBackEveryValueOfNormalInp) {
    KV_SHARED_DATA_OR_SKIP(data);
    std::vector<std::string> original = file_lines(test::read_file(data / "ses-input" / "normal.inp"));
    // The file ends with a blank line, which no form writes.
    while (!original.empty() && trim(original.back()).empty()) original.pop_back();
    ASSERT_GT(original.size(), 250u);
    WorkbookBuilder workbook = Layout(original).build();
    // Failures inside Layout do not end this test on their own.
    if (HasFatalFailure()) return;

    test::TempDir dir;
    workbook.write(dir / "normal.xlsm");
    // The workbook is written back out as an IP input file, which is then compared line by line.
    create_input_files((dir / "normal.xlsm").string(), (dir / "normal.inp").string(), "IP");
    const std::vector<std::string> written = file_lines(test::read_file(dir / "normal.inp"));

    ASSERT_EQ(written.size(), original.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
        for (int k = 0; k < 8; ++k) {
            // The sixth field of Form 1D (line 7) is the 0 that IP files carry there.
            if (i == 6 && k == 5) {
                EXPECT_EQ(field_text(written[i], k), "0.");
                continue;
            }
            Value want = field_value(original[i], k), got = field_value(written[i], k);
            // Numbers are compared by value, so "3." and "3.0" agree. Any other field is compared
            // as text without trailing blanks.
            if (want.is_number() && got.is_number()) {
                EXPECT_DOUBLE_EQ(got.as_number(), want.as_number()) << "line " << i + 1 << " field " << k + 1;
            } else {
                EXPECT_EQ(field_text(written[i], k), field_text(original[i], k))
                    << "line " << i + 1 << " field " << k + 1 << ": " << original[i];
            }
        }
    }
}

}  // namespace
}  // namespace kv
