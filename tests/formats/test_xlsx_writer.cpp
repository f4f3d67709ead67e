// The ZIP and XLSX writers on their own: packages read back with libzip's
// consistency checks, refused declarations and cells, write failures.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "KV_xlsx_writer.h"
#include "KV_zip_writer.h"
#include "reports_test_support.h"
#include "kv_test_support.h"

namespace kv {
namespace {

// Any header fill colour: the writer puts it in the styles part as given.
constexpr std::uint32_t kHeaderFill = 0xF07F09;

using test::TempDir;

struct Member {
    std::string name;
    std::string data;
};

// Opens the archive with libzip, which checks every local header against the
// central directory, and returns the members with their contents.
std::vector<Member> read_zip(const std::filesystem::path& path) {
    int err = 0;
    // ZIP_CHECKCONS asks libzip to compare each local header with the central directory, so a
    // mismatch makes zip_open fail here. The path goes through u8string so the name reaches libzip
    // as UTF-8.
    zip_t* z = zip_open(reinterpret_cast<const char*>(path.u8string().c_str()), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z) {
        // zip_open reports failure only as an integer code, so an error object is built from it to
        // get the message text and is released afterwards.
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        ADD_FAILURE() << "libzip cannot open " << path << ": " << zip_error_strerror(&e);
        zip_error_fini(&e);
        // An empty list makes the caller's count assertion fail as well, so a package that cannot
        // be opened is never mistaken for one with no members.
        return {};
    }
    std::vector<Member> members;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        // The buffer is sized from the size the central directory records, so a member that holds
        // more or fewer bytes shows up in the two checks below.
        Member m{st.name, std::string(st.size, '\0')};
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        if (!f) {
            ADD_FAILURE() << "cannot open member " << st.name << ": " << zip_strerror(z);
            // A member that cannot be opened is left out of the result, which shifts later members
            // and makes the caller's index checks fail visibly.
            continue;
        }
        // libzip checks the CRC when the member has been read to its end.
        zip_int64_t got = zip_fread(f, m.data.data(), m.data.size());
        char extra;
        // Asking for one more byte must give 0: more data means the recorded size is too small,
        // and a CRC mismatch found at the end shows here as -1 with the file's error text.
        EXPECT_EQ(zip_fread(f, &extra, 1), 0) << st.name << ": " << zip_file_strerror(f);
        EXPECT_EQ(got, static_cast<zip_int64_t>(st.size)) << st.name;
        zip_fclose(f);
        members.push_back(std::move(m));
    }
    // zip_discard closes the archive without writing anything back, which suits an archive opened
    // read-only.
    zip_discard(z);
    return members;
}

// Text that deflates to more than the writer's output buffer.
std::string noisy_text(std::size_t size) {
    // The fixed seed gives the same text on every run, so sizes and failures reproduce.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(0, 9999);
    std::string s;
    while (s.size() < size) s += std::to_string(d(rng)) + (d(rng) % 7 == 0 ? "\n" : ",");
    return s;
}

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

TEST(ZipWriter, MembersReadBackWithAndWithoutZip64Records) {
    // 3,000,000 bytes in chunks of 100,003 makes 30 write calls, the last with 99,913 bytes
    // (3,000,000 − 29 × 100,003).
    const std::string big = noisy_text(3'000'000);
    // Each package is written twice: once with false as the second ZipOptions field, once with
    // true, and the end-record check below tells the two apart.
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced ZIP64" : "plain");
        TempDir dir;
        const auto path = dir / "a.zip";
        {
            // The braces end the writer's lifetime before the package is read back.
            ZipWriter zip(path, ZipOptions{1, force});
            zip.add("first.xml", "<a>small</a>");
            // A zero-length member must come back with size 0 and no data.
            zip.add("empty.txt", "");
            // begin, write and end stream one member in pieces, unlike add, which takes the whole
            // content in one call.
            zip.begin("dir/big.csv");
            for (std::size_t i = 0; i < big.size(); i += 100'003) zip.write(std::string_view(big).substr(i, 100'003));
            zip.end();
            zip.close();
        }
        const std::vector<Member> members = read_zip(path);
        ASSERT_EQ(members.size(), 3u);
        EXPECT_EQ(members[0].name, "first.xml");
        EXPECT_EQ(members[0].data, "<a>small</a>");
        EXPECT_EQ(members[1].name, "empty.txt");
        EXPECT_EQ(members[1].data, "");
        EXPECT_EQ(members[2].name, "dir/big.csv");
        // Comparing with == inside EXPECT_TRUE keeps gtest from printing two 3 MB strings when the
        // data differs.
        EXPECT_TRUE(members[2].data == big);

        // The forced archive really uses the ZIP64 end records.
        const std::string bytes = test::read_file(path);
        // The search covers every byte of the file, and the plain package must contain neither of
        // the two ZIP64 end signatures.
        EXPECT_EQ(contains(bytes, std::string_view("PK\x06\x06", 4)), force);
        EXPECT_EQ(contains(bytes, std::string_view("PK\x06\x07", 4)), force);
    }
}

// Both failures throw ZipFileError: opening() is true when the file cannot be created and false
// when writing to it fails, and each message names the path.
TEST(ZipWriter, FailuresNameTheFileAndTellCreatingFromWriting) {
    TempDir dir;
    // The parent folder does not exist, so the constructor itself must throw.
    const auto missing = dir / "no-such-folder" / "a.zip";
    try {
        ZipWriter zip(missing);
        FAIL() << "no error";
    } catch (const ZipFileError& e) {
        EXPECT_TRUE(e.opening());
        // The expected text ends in the C library's wording for a missing directory, so the
        // comparison is exact only where that wording matches.
        EXPECT_EQ(std::string(e.what()), "cannot create " + missing.string() + ": No such file or directory");
    }

    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "the write error comes from /dev/full, the device that is always full, which this system "
                        "does not have; the Linux build runs this check";
    try {
        // Creating /dev/full succeeds, so opening() must stay false and the error can only come
        // from a write.
        ZipWriter zip("/dev/full");
        // The try covers both add and close, so the test passes whichever of the two reports the
        // full device.
        zip.add("big.csv", noisy_text(1'000'000));
        zip.close();
        FAIL() << "no error";
    } catch (const ZipFileError& e) {
        EXPECT_FALSE(e.opening());
        EXPECT_EQ(std::string(e.what()), "cannot write /dev/full: No space left on device");
    }
}

// The 3 by 3 default gives a sheet the writer accepts, so each refused case changes only the
// property under test.
XlsxSheet sheet_named(std::string name, std::uint32_t rows = 3, std::uint32_t columns = 3) {
    XlsxSheet s;
    s.name = std::move(name);
    s.rows = rows;
    s.columns = columns;
    return s;
}

TEST(XlsxWriter, RefusesSheetsItCannotWriteBeforeCreatingTheFile) {
    struct Case {
        std::vector<XlsxSheet> sheets;
        std::string message;
    };
    XlsxSheet bad_filter = sheet_named("F");
    bad_filter.filter = XlsxFilter{0, 1, 3};
    XlsxSheet bad_formats = sheet_named("C");
    // On a 3-column sheet both ranges lie inside the sheet but overlap at column 2, so they count
    // as out of order.
    bad_formats.column_formats = {{1, 2, CellFormat::IndexValues}, {2, 2, CellFormat::Title}};
    const std::vector<Case> cases = {
        {{sheet_named("")}, "cannot add a worksheet named '' (a sheet name cannot be empty)"},
        {{sheet_named(std::string(32, 'x'))},
         "cannot add a worksheet named '" + std::string(32, 'x') + "' (a sheet name has at most 31 characters)"},
        {{sheet_named("a/b")}, "cannot add a worksheet named 'a/b' (a sheet name cannot contain '/')"},
        {{sheet_named("x[1]")}, "cannot add a worksheet named 'x[1]' (a sheet name cannot contain '[')"},
        {{sheet_named("'quoted")}, "cannot add a worksheet named ''quoted' (a sheet name cannot begin or end with ')"},
        {{sheet_named("history")},
         "cannot add a worksheet named 'history' (History is reserved by spreadsheet programs)"},
        {{sheet_named("SST"), sheet_named("sst")}, "cannot add a worksheet named 'sst' (the name is already taken)"},
        {{sheet_named("R", 0)}, "cannot add a worksheet named 'R' (0 rows; a sheet holds 1 to 1048576)"},
        {{sheet_named("W", 1, kXlsxMaxColumns + 1)},
         "cannot add a worksheet named 'W' (16385 columns; a sheet holds 1 to 16384)"},
        {{bad_filter}, "cannot add a worksheet named 'F' (filter outside the sheet)"},
        {{bad_formats}, "cannot add a worksheet named 'C' (column formats out of order or outside the sheet)"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            // The constructor checks every declared sheet before it creates the file, so the
            // XlsxContentError comes first.
            XlsxWriter w(dir / "book.xlsx", c.sheets, {}, kHeaderFill);
            ADD_FAILURE() << "accepted";
        } catch (const XlsxContentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Each refusal must leave no file behind; a half-made book would also break the next case,
        // which uses the same path.
        EXPECT_FALSE(std::filesystem::exists(dir / "book.xlsx"));
    }
    // Thirty-one characters beyond ASCII are allowed.
    EXPECT_EQ(detail::sheet_name_problem("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                                         {}),
              "");
}

// The analysis workbooks set column widths and use boxed and underlined
// cells; an independent reader must see them as written.
TEST(XlsxWriter, ColumnWidthsAndAnalysisFormatsReadBack) {
    TempDir dir;
    XlsxSheet s = sheet_named("Stats", 2, 4);
    // Column indices count from 0: width 12.5 goes to A, and the range 2 to 3 puts width 30 on C
    // and D. B has no entry and keeps the default width.
    s.column_formats = {{0, 0, CellFormat::Plain, 12.5}, {2, 3, CellFormat::IndexValues, 30}};
    {
        XlsxWriter w(dir / "book.xlsx", {s}, {}, kHeaderFill);
        w.begin_sheet();
        w.row(0);
        w.text(0, "Summary", CellFormat::Underlined);
        w.text(1, "count", CellFormat::Boxed);
        w.end_sheet();
        w.close();
    }
    // The book is already written when the macro may skip, so writing is still exercised where
    // python cannot run; only the read-back checks are skipped.
    KV_SKIP_WITHOUT_OPENPYXL();
    const nlohmann::json book = test::read_workbook(dir / "book.xlsx");
    const nlohmann::json sheet = test::sheet(book, "Stats");
    ASSERT_FALSE(sheet.is_null());
    EXPECT_EQ(sheet["col_width"]["A"], 12.5);
    EXPECT_EQ(sheet["col_width"]["C"], 30.0);
    // Column B (index 1) has no format entry, so the reader must find no width for it.
    EXPECT_FALSE(sheet["col_width"].contains("B"));
    EXPECT_EQ(test::cell(sheet, "A1")["underline"], "single");
    EXPECT_EQ(test::cell(sheet, "A1")["bold"], false);
    const nlohmann::json boxed = test::cell(sheet, "B1");
    EXPECT_EQ(boxed["bold"], true);
    EXPECT_EQ(boxed["h"], "center");
    EXPECT_EQ(boxed["border"], nlohmann::json::array({"thin", "thin", "thin", "thin"}));

    XlsxSheet wide = sheet_named("W");
    wide.column_formats = {{0, 0, CellFormat::Plain, 300}};
    // A width of 300 is refused when the writer is constructed, while 12.5 and 30 above are
    // accepted.
    EXPECT_THROW(XlsxWriter(dir / "wide.xlsx", {wide}, {}, kHeaderFill), XlsxContentError);
}

TEST(XlsxWriter, RefusesCellsOutOfPlaceAndNumbersThatAreNotFinite) {
    TempDir dir;
    // Rows and columns count from 0, while messages use letters and rows counted from 1: row(1)
    // with column 1 is cell B2.
    XlsxWriter w(dir / "book.xlsx", {sheet_named("S", 3, 3)}, {}, kHeaderFill);
    w.begin_sheet();
    w.row(1);
    w.number(1, 1.5);
    // Runs one write and returns the XlsxContentError text, or "accepted" when nothing was thrown,
    // so each check compares a single string.
    const auto refused = [&](auto&& write) -> std::string {
        try {
            write();
        } catch (const XlsxContentError& e) {
            return e.what();
        }
        return "accepted";
    };
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // B2 is already written; writing the same column again counts as not increasing.
    EXPECT_EQ(refused([&] { w.number(1, 2.0); }), "sheet S, cell B2: cells must come in increasing column order");
    EXPECT_EQ(refused([&] { w.text(3, "x"); }), "sheet S, cell D2: column outside the sheet's 3 columns");
    // Refused writes leave the position at B2, so column 2 stays free for the text accepted
    // further down.
    EXPECT_EQ(refused([&] { w.number(2, kInf); }), "sheet S, cell C2: a number cell must hold a finite number");
    EXPECT_EQ(refused([&] { w.number(2, -kInf); }), "sheet S, cell C2: a number cell must hold a finite number");
    EXPECT_EQ(refused([&] { w.number(2, std::nan("")); }), "sheet S, cell C2: a number cell must hold a finite number");
    EXPECT_EQ(refused([&] { w.text(2, std::string(32768, 'x')); }),
              "sheet S, cell C2: a text of 32768 characters is longer than the 32767 a cell holds");
    EXPECT_EQ(refused([&] { w.row(0); }),
              "sheet S, row 1: rows must come in increasing order within the sheet's 3 rows");
    EXPECT_EQ(refused([&] { w.row(3); }),
              "sheet S, row 4: rows must come in increasing order within the sheet's 3 rows");
    // The longest text a cell holds is accepted; characters beyond the basic
    // plane count twice, as a spreadsheet program counts them.
    EXPECT_EQ(refused([&] { w.text(2, std::string(32767, 'x')); }), "accepted");
    // The longest text went into C2, so writing continues on the third row.
    w.row(2);
    std::string emoji;
    // 16,384 characters outside the basic plane, each counted twice, make 32,768, one over the
    // limit, although they are only 16,384 characters and 65,536 bytes of UTF-8.
    for (int i = 0; i < 16384; ++i) emoji += "\U0001F600";
    EXPECT_EQ(refused([&] { w.text(0, emoji); }),
              "sheet S, cell A3: a text of 32768 characters is longer than the 32767 a cell holds");
}

TEST(XlsxWriter, SheetXmlStaysWithinTheBoundThatDecidesZip64) {
    // The worst case per byte of text: control characters, each written as
    // _xHHHH_; numbers of the longest shortest form.
    TempDir dir;
    // Two rows of four 2000-byte cells hold 16,000 bytes of text, and text_bytes declares exactly
    // that: 8 × 2000.
    const std::string controls(2000, '\x01');
    XlsxSheet s = sheet_named("S", 4, 4);
    s.text_bytes = 8 * controls.size();
    // Freezing, a filter, a column format and a row format are all switched on, so every optional
    // part of the sheet adds to the size the bound must cover.
    s.freeze_rows = 1;
    s.freeze_columns = 1;
    s.filter = XlsxFilter{0, 0, 3};
    s.column_formats = {{0, 0, CellFormat::IndexValues}};
    s.row_formats = {{0, CellFormat::ValueHeader}};
    {
        XlsxWriter w(dir / "book.xlsx", {s}, {}, kHeaderFill);
        w.begin_sheet();
        for (std::uint32_t r = 0; r < 4; ++r) {
            w.row(r);
            if (r % 2 == 0) {
                // The negative smallest normal double has one of the longest shortest round-trip
                // texts, so each number cell is as long as a number can be.
                for (std::uint32_t c = 0; c < 4; ++c) w.number(c, -2.2250738585072014e-308, CellFormat::TableIndex);
            } else {
                for (std::uint32_t c = 0; c < 4; ++c) w.text(c, controls, CellFormat::TableIndex);
            }
        }
        w.end_sheet();
        w.close();
    }
    for (const Member& m : read_zip(dir / "book.xlsx"))
        if (m.name == "xl/worksheets/sheet1.xml") {
            // sheet_xml_bound works from the declaration alone, and the actual part must not
            // exceed it.
            EXPECT_LE(m.data.size(), detail::sheet_xml_bound(s));
            // Each of the 16,000 control bytes is written as 7 characters, so the part exceeds
            // 112,000 bytes; the bound must be higher still.
            EXPECT_GT(m.data.size(), 7 * s.text_bytes);  // the bound is not loose by much
            return;
        }
    ADD_FAILURE() << "no sheet in the package";
}

}  // namespace
}  // namespace kv
