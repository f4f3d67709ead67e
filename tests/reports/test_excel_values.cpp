// Values in the results workbook come back exactly as they were written:
// numbers to the last bit, texts character for character; the package is
// sound with and without ZIP64 records; a failed write keeps the old workbook.
#include <bit>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include "KV_Excel_R01.h"
#include "KV_Excel_R01_detail.h"
#include "KV_table.h"
#include "kv_test_platform.h"
#include "reports_test_support.h"

namespace kv {
namespace {

using nlohmann::json;
using test::cell;
using test::LinesSink;
using test::TempDir;
using test::value;

// Fixed facts give every workbook here the same title rows and SI units.
Meta meta_for(const std::filesystem::path& output_file) {
    Meta meta;
    meta.set("file_path", Fact(Value(output_file.string())));
    meta.set("file_time", Fact(Value("2024-05-01, 10:20:30")));
    meta.set("ses_version", Fact(Value("SI")));
    return meta;
}

// True when 16 significant digits do not give the number back.
bool needs_17_digits(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.16g", v);
    return std::strtod(buf, nullptr) != v;
}

// Comparing bit patterns catches any change that == would not see, such as 0.0 turning into −0.0.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(WorkbookValues, NumbersComeBackToTheLastBit) {
    const std::vector<double> reals = {
        453.33 * 0.3048,  // a converted column
        0.1 + 0.2,
        1.0 / 3.0,
        2.0 / 3.0,
        3.141592653589793,
        std::nextafter(1.0, 2.0),
        -123.456e200,
        DBL_MAX,
        DBL_MIN,
        1e-300 / 3.0,
        9007199254740993.0,
        21.5,
        1e16,
        0.0,
    };
    int need_17 = 0;
    for (double v : reals) need_17 += needs_17_digits(v);
    // The list must include values that 16 digits cannot carry. Otherwise a writer that prints
    // only 16 digits would pass this test.
    ASSERT_GE(need_17, 5) << "the values must include several that 16 digits cannot carry";

    // The checks compare each integer with its value cast to double. Integers beyond 2^53, such as
    // 123456789012345678, are expected back rounded as a double would hold them.
    const std::vector<std::int64_t> ints = {
        42, -7, 9007199254740992, -9007199254740992, 123456789012345678, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    // The reals and the integers share rows, so the two lists must be the same length.
    ASSERT_EQ(ints.size(), reals.size());
    std::vector<double> times;
    std::vector<std::int64_t> segments;
    for (std::size_t i = 0; i < reals.size(); ++i) {
        times.push_back(0.1 * static_cast<double>(i));  // 0.30000000000000004 among them, in the index
        segments.push_back(static_cast<std::int64_t>(i) + 1);
    }
    Table t("SST");
    t.add_level(Column::reals("Time", times));
    t.add_level(Column::ints("Segment", segments));
    t.add_column(Column::reals("Actual_Airflow_KV", reals));
    t.add_column(Column::ints("Count", ints));
    // Values a number cell cannot hold.
    std::vector<double> odd(reals.size(), 1.0);
    odd[0] = std::numeric_limits<double>::quiet_NaN();
    odd[1] = std::numeric_limits<double>::infinity();
    odd[2] = -std::numeric_limits<double>::infinity();
    t.add_column(Column::reals("Odd", odd));

    TempDir dir;
    Data data;
    data.set("SST", std::move(t));
    Meta meta = meta_for(dir / "run01.OUT");
    Settings settings;
    LinesSink gui;
    create_excel(settings, data, meta, &gui);
    ASSERT_EQ(gui.lines.back(), "Created Excel file run01.xlsx");

    KV_SKIP_WITHOUT_OPENPYXL();
    json sst = test::sheet(test::read_workbook(dir / "run01.xlsx"), "SST");
    for (std::size_t i = 0; i < reals.size(); ++i) {
        const std::string r = std::to_string(6 + i);
        SCOPED_TRACE("row " + r);
        // The data starts in row 6. A is Time, B is Segment, C the reals, D the integers and E the
        // odd values.
        EXPECT_EQ(bits(value(sst, "A" + r).get<double>()), bits(times[i]));
        EXPECT_EQ(bits(value(sst, "C" + r).get<double>()), bits(reals[i])) << reals[i];
        EXPECT_EQ(cell(sst, "C" + r)["t"], "n");
        EXPECT_EQ(bits(value(sst, "D" + r).get<double>()), bits(static_cast<double>(ints[i])));
    }
    EXPECT_EQ(value(sst, "E6"), nullptr);
    EXPECT_EQ(value(sst, "E7"), "inf");
    EXPECT_EQ(value(sst, "E8"), "-inf");
    EXPECT_EQ(cell(sst, "E8")["t"], "s");
}

TEST(WorkbookValues, TextsComeBackAsWritten) {
    // Besides XML specials, control characters and a NUL, the list holds texts that look like the
    // workbook format's _xHHHH_ character escape. These must come back literally rather than
    // decoded, whatever their case or length.
    const std::vector<std::string> texts = {
        "<tag> & \"quotes\" 'single' ]]> end",
        std::string("\x01\x02\x08\x0b\x0c\x0e\x1f\x7f", 8),
        std::string("nul \0 inside", 12),
        "tab\there\nline two\r\nwindows line\rold line end",
        "_x0041_",
        "_X0041_",
        "_x005F_",
        "__x0041__x0042_",
        "_x0041\x01",                  // the control character's own escape supplies the closing underscore
        "_x4_ _x04_ _x004_ _X00041_",  // shorter forms that some programs decode too
        "_x00041_ _xZZZZ_ _x",
        "\u00e9\u00fc\u00df \u03a9\u03bc\u03ad\u03b3\u03b1 \u4e2d\u6587 \U0001F600",
        "\xEF\xBF\xBE and \xEF\xBF\xBF",  // U+FFFE and U+FFFF, which XML cannot carry
        "  leading and trailing  ",
        "\ttab first",
        "=SUM(A1)",
    };
    std::vector<double> times;
    std::vector<std::int64_t> segments;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        times.push_back(static_cast<double>(i));
        segments.push_back(1);
    }
    // The table's name, and so the sheet's, has XML specials and a quote.
    Table t("A&B <1>'s");
    t.add_level(Column::reals("Time", times));
    t.add_level(Column::ints("Segment", segments));
    t.add_column(Column::texts("Note <&>", texts));

    TempDir dir;
    Data data;
    data.set("A&B <1>'s", std::move(t));
    // A file name with XML specials; Windows forbids < and > in file names.
    const std::string stem = test::kWindows ? "run & '01'" : "run & <01>";
    Meta meta = meta_for(dir / (stem + ".OUT"));
    Settings settings;
    LinesSink gui;
    create_excel(settings, data, meta, &gui);
    ASSERT_EQ(gui.lines.back(), "Created Excel file " + stem + ".xlsx");

    KV_SKIP_WITHOUT_OPENPYXL();
    json wb = test::read_workbook(dir / (stem + ".xlsx"));
    EXPECT_EQ(test::sheet_names(wb), std::vector<std::string>{"A&B <1>'s"});
    json s = test::sheet(wb, "A&B <1>'s");
    EXPECT_EQ(value(s, "B1"), stem + ".OUT");
    EXPECT_EQ(value(s, "B3"), "A&B <1>'s");
    EXPECT_EQ(value(s, "C5"), "Note <&>");
    EXPECT_EQ(s["filter"], "A5:C5");
    // Every text, however odd, comes back as a string cell equal byte for byte to what was
    // written.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string ref = "C" + std::to_string(6 + i);
        EXPECT_EQ(value(s, ref), texts[i]) << ref;
        EXPECT_EQ(cell(s, ref)["t"], "s") << ref;
    }
    EXPECT_EQ(wb["properties"]["title"], stem + ".OUT");
}

TEST(WorkbookValues, PackageIsSoundWithAndWithoutZip64Records) {
    // The same workbook is built once normally and once with ZIP64 records forced on every member.
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced ZIP64" : "plain");
        TempDir dir;
        Table t("SSA");
        t.add_level(Column::reals("Time", {0.0, 1.0}));
        t.add_level(Column::ints("Segment", {1, 2}));
        t.add_column(Column::reals("Airflow", {55.5, 0.1 + 0.2}));
        Data data;
        // The same table is stored under two names, so it is copied rather than moved.
        data.set("SSA", t);
        data.set("SA", t);
        Meta meta = meta_for(dir / "run01.OUT");
        LinesSink gui;
        detail::write_results_workbook(data, meta, &gui,
                                       detail::ExcelOptions(detail::kExcelMaxRows, XlsxOptions{1, force}));
        ASSERT_EQ(gui.lines.back(), "Created Excel file run01.xlsx");

        // The reader decompresses every member and checks its CRC first.
        KV_SKIP_WITHOUT_OPENPYXL();
        json wb = test::read_workbook(dir / "run01.xlsx");
        const json& members = wb["package"]["members"];
        EXPECT_EQ(members.front(), "[Content_Types].xml");
        EXPECT_EQ(members.size(), 9u);
        // Forcing ZIP64 puts the records on every member; otherwise no member has them.
        EXPECT_EQ(wb["package"]["zip64_members"], force ? members.size() : 0u);
        EXPECT_EQ(test::sheet_names(wb), (std::vector<std::string>{"SSA", "SA"}));
        // The second data row of SA, row 7, holds 0.1 + 0.2, which must survive both package
        // forms.
        EXPECT_EQ(value(test::sheet(wb, "SA"), "C7"), 0.1 + 0.2);
        EXPECT_EQ(test::sheet(wb, "SA")["freeze"], "C6");
    }
}

#ifdef __linux__
// Limits the size of the files this process writes, so that a write fails
// part way as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
        // process. The old handler is kept so it can be restored.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limited = old_;
        // Only the soft limit changes; the hard limit stays as it was.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    // This restores the limit and then the handler, so that later tests write files without a cap.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST(WorkbookValues, FailedWriteKeepsTheOldWorkbookAndNoTemporaryFile) {
    TempDir dir;
    test::write_file(dir / "run01.xlsx", "the previous workbook");
    std::vector<double> time, values;
    std::vector<std::int64_t> segments;
    // Fifty thousand rows of sine values, with many digits, make a workbook well over the 64 KiB
    // cap, so the write fails part way.
    for (int i = 0; i < 50000; ++i) {
        time.push_back(i);
        segments.push_back(i % 97);
        values.push_back(std::sin(i) * 1000.0);
    }
    Table t("SST");
    t.add_level(Column::reals("Time", time));
    t.add_level(Column::ints("Segment", segments));
    t.add_column(Column::reals("Air_Temp", values));
    Data data;
    data.set("SST", std::move(t));
    Meta meta = meta_for(dir / "run01.OUT");
    Settings settings;
    LinesSink gui;
    {
        FileSizeLimit limit(64 * 1024);
        create_excel(settings, data, meta, &gui);
    }
    // The line names the workbook itself and the next line the cause.
    ASSERT_EQ(gui.lines.size(), 3u);
    EXPECT_EQ(gui.lines[0], "Creating Excel file run01.xlsx");
    EXPECT_EQ(gui.lines[1], "Error writing " + (dir / "run01.xlsx").string() + ". Try closing file and trying again.");
    // An rfind starting at 0 that returns 0 is a starts-with test: the cause line begins with the
    // workbook's full path.
    EXPECT_EQ(gui.lines[2].rfind("Excel file " + (dir / "run01.xlsx").string() + ": ", 0), 0u) << gui.lines[2];
    EXPECT_EQ(gui.problems,
              (std::vector<std::pair<std::size_t, Severity>>{{1, Severity::Error}, {2, Severity::Error}}));
    EXPECT_EQ(test::read_file(dir / "run01.xlsx"), "the previous workbook");
    EXPECT_EQ(test::files_in(dir.path()), std::vector<std::string>{"run01.xlsx"});
}
#else
TEST(WorkbookValues, FailedWriteKeepsTheOldWorkbookAndNoTemporaryFile) {
    GTEST_SKIP() << "makes the write fail part way with a file size limit (setrlimit RLIMIT_FSIZE), which this "
                    "system does not have; the Linux build runs this check";
}
#endif

}  // namespace
}  // namespace kv
