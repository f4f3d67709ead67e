// A results file written by Kelvane, read by an independent reader: Debian's
// python3 with h5py and pandas, through the loader our documentation shows.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KV_file_tools.h"
#include "kv_test_python.h"
#include "kv_test_support.h"
#include "synthetic_results.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::TempDir;

using test::PythonRun;

// Runs the reader, tests/data/store/results_table.py, in one of its modes on
// a results file.
PythonRun script(const std::string& mode, const fs::path& file, const std::vector<std::string>& nodes = {}) {
    // The reader gets the mode first, then the results file, then each node name as its own
    // argument.
    std::vector<test::PythonArg> args{mode, file};
    args.insert(args.end(), nodes.begin(), nodes.end());
    return test::run_python(test::fixture("store/results_table.py"), args);
}

// Without h5py and pandas there is nothing to compare with.
#define SKIP_WITHOUT_H5PY_AND_PANDAS()                                                    \
    if (const std::string lacks = test::python_lacks({"h5py", "pandas"}); !lacks.empty()) \
    GTEST_SKIP() << "the independent reader is missing: " << lacks

// Missing is checked before the type, so a missing cell of any column becomes null, as pandas
// reports it; otherwise integers, reals and texts map to the matching JSON kinds.
json cell(const Column& c, std::size_t row) {
    if (c.is_missing(row)) return nullptr;
    if (c.is_integer()) return c.integer(row);
    if (c.is_real()) return c.real(row);
    return std::string(c.text(row));
}

// The dtype names pandas reports for columns. Texts are "object" here, while text index levels are
// checked apart. A value outside the switch gives "?", which makes the comparison fail visibly.
std::string pandas_dtype(const Column& c) {
    switch (c.dtype()) {
        case DType::Int8:
            return "int8";
        case DType::Int16:
            return "int16";
        case DType::Int32:
            return "int32";
        case DType::Int64:
            return "int64";
        case DType::Real:
            return "float64";
        case DType::Text:
            return "object";
    }
    return "?";
}

// Saves synthetic results, lets the independent reader load every data table and three metadata
// tables, and compares names, dtypes and every cell, then the facts.
TEST(ResultsFileInterop, PythonReadsEveryTableAsWritten) {
    SKIP_WITHOUT_H5PY_AND_PANDAS();
    TempDir dir;
    const Data data = test::make_data();
    const Meta meta = test::make_meta((dir / "run01.OUT").string());
    // The file is expected beside the .OUT path held in the facts, with the suffix .h5, so the
    // next line names it run01.h5.
    ASSERT_TRUE(save_h5_file(data, meta, nullptr));
    const fs::path file = dir / "run01.h5";

    // Each node path, "data/<code>" or "metadata/<fact>", is paired with the table that should be
    // found there.
    std::vector<std::pair<std::string, const Table*>> nodes;
    for (const auto& [code, t] : data) nodes.emplace_back("data/" + code, &t);
    for (const char* fact : {"form4_df", "form5_fan_data", "form_8f_segment"})
        nodes.emplace_back(std::string("metadata/") + fact, meta_table(meta, fact));

    std::vector<std::string> names;
    for (const auto& [node, table] : nodes) names.push_back(node);
    // One reader run loads all nodes and prints a single JSON object keyed by node path.
    const PythonRun r = script("tables", file, names);
    ASSERT_TRUE(r.ok()) << r.describe();
    const json all = json::parse(r.output);

    for (const auto& [node, table] : nodes) {
        SCOPED_TRACE(node);
        ASSERT_TRUE(all.contains(node));
        const json& got = all[node];

        json names = json::array(), columns = json::array(), types = json::array();
        // The reader gives one dtype per index level, so the counts must agree before the levels
        // are indexed.
        ASSERT_EQ(got["index_dtypes"].size(), table->index().size());
        for (std::size_t i = 0; i < table->index().size(); ++i) {
            const Column& c = table->index()[i];
            names.push_back(c.name());
            const std::string stored = got["index_dtypes"][i];
            // Texts are fixed-width byte strings in the file ("|S<width>").
            if (c.is_text())
                EXPECT_EQ(stored.rfind("|S", 0), 0u) << stored;
            else
                EXPECT_EQ(stored, pandas_dtype(c));
        }
        for (const auto& c : table->columns()) {
            columns.push_back(c.name());
            types.push_back(pandas_dtype(c));
        }
        // The names of the index levels and of the columns are compared in order, not as sets.
        EXPECT_EQ(got["index_names"], names);
        EXPECT_EQ(got["columns"], columns);
        EXPECT_EQ(got["dtypes"], types);

        // A row is expected as an array of index values followed by column values, both built with
        // cell().
        ASSERT_EQ(got["rows"].size(), table->rows());
        for (std::size_t i = 0; i < table->rows(); ++i) {
            json row = json::array();
            for (const auto& c : table->index()) row.push_back(cell(c, i));
            for (const auto& c : table->columns()) row.push_back(cell(c, i));
            EXPECT_EQ(got["rows"][i], row) << "row " << i;
        }
    }

    // Mapping facts come back as JSON text. Parsing both sides makes key order and number
    // formatting irrelevant.
    const PythonRun m = script("metadata", file);
    ASSERT_TRUE(m.ok()) << m.describe();
    const json facts = json::parse(m.output);
    EXPECT_EQ(facts["ses_version"], "SI");
    EXPECT_EQ(facts["file_path"], (dir / "run01.OUT").string());
    EXPECT_EQ(json::parse(facts["damper_position"].get<std::string>()),
              json::parse(R"({"101":"OPEN","102":"CLOSED"})"));
    EXPECT_EQ(json::parse(facts["form3_pressure"].get<std::string>()), json::parse(R"({"101":2.5,"104":-10.0})"));
}

// The facts hold the unit system, so a file whose facts another program
// spoiled is refused rather than loaded with guessed unit labels.
TEST(ResultsFileInterop, SpoiledFactsRefuseTheLoad) {
    // The spoil-metadata mode damages the facts inside the saved file. The load must then stop
    // with the message below, which names the file, the attribute and the remedy.
    SKIP_WITHOUT_H5PY_AND_PANDAS();
    TempDir dir;
    ASSERT_TRUE(save_h5_file(test::make_data(), test::make_meta((dir / "run01.OUT").string()), nullptr));
    const PythonRun r = script("spoil-metadata", dir / "run01.h5");
    ASSERT_TRUE(r.ok()) << r.describe();

    // Only StoreError is caught; any other exception escapes and fails the test.
    try {
        read_h5_file(dir / "run01.h5");
        FAIL() << "no exception";
    } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read H5 file: " + (dir / "run01.h5").string() +
                                             " has no unit system: the 'metadata' attribute of /data/SSA does not "
                                             "hold JSON text. Make the results file again from the SES output file.");
    }
}

// The write-foreign mode makes a file the way another tool might, and the loader must rebuild it
// as the table below.
TEST(ResultsFileInterop, FilesWrittenByOtherToolsAreRead) {
    SKIP_WITHOUT_H5PY_AND_PANDAS();
    TempDir dir;
    const PythonRun r = script("write-foreign", dir / "other.h5");
    ASSERT_TRUE(r.ok()) << r.describe();

    Results loaded = read_h5_file(dir / "other.h5");
    Table expected("SSA");
    expected.add_level(Column::reals("Time", {0.5, 0.5, 1.0}));
    expected.add_level(Column("Segment", std::vector<std::int16_t>{1, 2, -3}));
    // 1.25 and -2.5 are exact in float32, so the values widened to double compare equal without a
    // tolerance.
    expected.add_column(Column::reals("Airflow", {1.25, -2.5, test::kNaN}));  // float32 in the file
    // The last list marks missing rows. The third Title is missing, the second is an empty text
    // that is present, and every Code is present.
    expected.add_column(Column::texts("Title", {"North portal", "", ""}, {0, 0, 1}));
    expected.add_column(Column::texts("Code", {"A1", "B", ""}));
    ASSERT_NE(loaded.data.get("SSA"), nullptr);
    EXPECT_EQ(*loaded.data.get("SSA"), expected);

    Map dampers;
    // The damper key is kept as the whole number 7, not as the text "7".
    dampers.set(MapKey{std::int64_t{7}}, Value("OPEN"));
    EXPECT_EQ(*meta_value(loaded.meta, "damper_position"), Value(dampers));
    EXPECT_EQ(*meta_value(loaded.meta, "ses_version"), Value("IP"));
}

}  // namespace
}  // namespace kv
