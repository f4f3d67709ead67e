// Saving and loading the HDF5 results file.
#include <hdf5.h>
#include "kv_test_platform.h"

#include <cmath>
#include <functional>
#include <cstring>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "KV_file_tools.h"
#include "KV_file_tools_detail.h"
#include "KV_log.h"
#include "KV_threads.h"
#include "kv_test_support.h"
#include "synthetic_results.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Captures the console's "Run msg: " lines and the log for one test.
class Captured {
public:
    // Redirects both the console and the log to this object's string streams for as long as it
    // lives. A Captured must therefore exist before, and still exist after, every call whose
    // output a test checks. The tests either scope it in a block or keep it to the end of the test
    // body.
    Captured() {
        set_console_stream(&console_);
        set_log_stream(&log_);
    }
    // Clears both redirections with nullptr before the string streams are destroyed, so a later
    // write cannot reach a dead ostringstream.
    ~Captured() {
        set_console_stream(nullptr);
        set_log_stream(nullptr);
    }
    // Returns a copy of everything written so far; reading it does not clear the buffer, so later
    // output is appended to what is already there.
    std::string console() const { return console_.str(); }
    std::string log() const { return log_.str(); }

private:
    std::ostringstream console_;
    std::ostringstream log_;
};

// Lists the codes in the container's own iteration order without sorting. Comparing the result
// with a literal vector therefore checks the order that a load produces.
std::vector<std::string> keys_of(const Data& d) {
    std::vector<std::string> k;
    for (const auto& [code, t] : d) k.push_back(code);
    return k;
}
// Does the same for facts: the orders checked in FactsComeBackByTheirRules and
// SelectionsLimitTablesButNotStoredFacts are the Meta's iteration order.
std::vector<std::string> keys_of(const Meta& m) {
    std::vector<std::string> k;
    for (const auto& [name, f] : m) k.push_back(name);
    return k;
}

// Unlike keys_of, this sorts, because directory_iterator gives no fixed order. The tests use it to
// show that no temporary file stays beside a target.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The number of open HDF5 objects of each kind, over every open file (the
// in-memory ones a save builds included): a load or save that fails must
// close everything it opened. H5Inmembers cannot be used for this, as it
// refuses the library's own kinds of identifier, and would count nothing.
std::vector<ssize_t> open_hdf5_identifiers() {
    std::vector<ssize_t> counts;
    // H5F_OBJ_ALL as the file argument counts across all open files. The order of the kinds fixes
    // the indices, so [0] counts files and [1] counts groups, as read below.
    for (unsigned kind : {H5F_OBJ_FILE, H5F_OBJ_GROUP, H5F_OBJ_DATATYPE, H5F_OBJ_DATASET, H5F_OBJ_ATTR})
        counts.push_back(H5Fget_obj_count(H5F_OBJ_ALL, kind));
    return counts;
}

// The count above sees an object left open, so that a leak fails the tests
// that compare it.
TEST(ResultsFile, OpenObjectsAreCountedWhileOpen) {
    TempDir dir;
    // The meta's file_path ends in .OUT, so the save writes run01.h5 beside it, which the H5Fopen
    // below depends on.
    ASSERT_TRUE(save_h5_file(test::make_data(), test::make_meta((dir / "run01.OUT").string()), nullptr));
    // Taken after the save, so anything the save itself still holds is part of the baseline rather
    // than counted as a change.
    const auto before = open_hdf5_identifiers();
    // Opened directly through the HDF5 C API, not through the store's reader, so the test alone
    // owns the one file and one group that the counts must show.
    const hid_t file = H5Fopen((dir / "run01.h5").string().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const hid_t group = H5Gopen2(file, "/data", H5P_DEFAULT);
    EXPECT_GE(group, 0);
    // Sampled while both handles are open; once they are closed, the counts must return exactly to
    // the baseline.
    const auto open = open_hdf5_identifiers();
    H5Gclose(group);
    H5Fclose(file);
    // Index 0 is H5F_OBJ_FILE and index 1 is H5F_OBJ_GROUP, following the order of the loop in
    // open_hdf5_identifiers.
    EXPECT_EQ(open[0], before[0] + 1);
    EXPECT_EQ(open[1], before[1] + 1);
    EXPECT_EQ(open_hdf5_identifiers(), before);
}

// Builds a Map with integer keys in the given order, which is the form that segment-number maps
// must have after a load.
Map int_keyed(std::initializer_list<std::pair<std::int64_t, Value>> items) {
    Map m;
    for (const auto& [k, v] : items) m.set(MapKey{k}, v);
    return m;
}

TEST(ResultsFile, EveryTableComesBackAsSavedInCodeOrder) {
    TempDir dir;
    const Data data = test::make_data();
    const Meta meta = test::make_meta((dir / "run01.OUT").string());
    // A non-null Settings is passed here, while most other saves pass nullptr, so both ways of
    // calling save_h5_file are exercised.
    Settings settings;
    ASSERT_TRUE(save_h5_file(data, meta, &settings));
    ASSERT_TRUE(fs::exists(dir / "run01.h5"));

    // Read back through the .OUT name rather than the .h5 name, so finding the results file from
    // an output-file path is exercised as well.
    Results r = read_h5_file(dir / "run01.OUT");
    // The expected list is in sorted order of the codes.
    EXPECT_EQ(keys_of(r.data),
              (std::vector<std::string>{"ECS", "HSA", "PER", "SA", "SSA", "SSP", "SST", "ST", "TES", "TRA"}));
    // Table equality covers the name, the level and column names in order,
    // their exact types (integer widths included) and every value, missing
    // numbers and missing texts included.
    for (const auto& [code, table] : data) {
        // get yields a pointer that is null when the code is absent, hence the ASSERT before the
        // dereference.
        const Table* loaded = r.data.get(code);
        ASSERT_NE(loaded, nullptr) << code;
        EXPECT_EQ(*loaded, table) << code;
        // Besides being equal in content, the loaded table must carry the key it was stored under
        // as its own name.
        EXPECT_EQ(loaded->name(), code);
    }

    const Table& ssa = *r.data.get("SSA");
    const TextData& title = ssa.column("Title").text_data();
    // The table has twelve rows, and the mask of the Title column marks rows 3, 7 and 11 as
    // missing.
    EXPECT_EQ(title.missing, (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(title.values[2], "");  // empty, not missing
    // signbit checks the sign bit directly. This holds even for a zero, where an equality test
    // could not tell -0.0 from 0.0.
    EXPECT_TRUE(std::signbit(ssa.column("Air_Velocity").values<double>()[0]));
    // A value near the bottom of the normal double range must come back exactly, neither flushed
    // to zero nor rounded.
    EXPECT_EQ(ssa.column("Air_Velocity").values<double>()[3], 3e-300);
    // Integer widths are checked level by level: each level keeps its narrow saved type instead of
    // being widened to Int64.
    EXPECT_EQ(ssa.level("Segment").dtype(), DType::Int16);
    EXPECT_EQ(r.data.get("TRA")->level("Train_Number").dtype(), DType::Int8);
    EXPECT_EQ(r.data.get("TES")->level("Energy_Sector").dtype(), DType::Int32);
    EXPECT_EQ(r.data.get("ECS")->column("EC_Requirement_Total").dtype(), DType::Int64);
}

TEST(ResultsFile, FactsComeBackByTheirRules) {
    TempDir dir;
    Meta meta = test::make_meta((dir / "run01.OUT").string());
    // An integer-keyed map under a name that is not one of the segment-number maps. The load is
    // expected to turn its key into the text "101", as checked further down.
    meta.set("other_map", Fact(Value(int_keyed({{101, Value("x")}}))));
    meta.set("a_list", Fact(Value(List{Value(1), Value("a"), Value(2.5), Value()})));
    // A text that opens with a bracket but is not valid JSON must come back as the same plain
    // text.
    meta.set("bracket_text", Fact(Value("[not json")));
    // A text holding valid JSON is expected to come back as the parsed Map, not as text.
    meta.set("brace_json_text", Fact(Value("{\"a\": 1}")));
    meta.set("flag", Fact(Value(true)));
    meta.set("count", Fact(Value(42)));
    // A real with a whole value must stay a real after the load and not turn into the integer 1.
    meta.set("whole_real", Fact(Value(1.0)));
    meta.set("nothing", Fact(Value()));
    // Non-ASCII UTF-8 bytes that must come back byte for byte.
    meta.set("accented", Fact(Value("Tunnel \xc3\xa9t\xc3\xa9 \xe2\x82\xac")));
    ASSERT_TRUE(save_h5_file(test::make_data(), meta, nullptr));

    // Read this time by the .h5 name itself.
    Results r = read_h5_file(dir / "run01.h5");

    // Fact tables come first, in name order; then the other facts in the order saved.
    EXPECT_EQ(keys_of(r.meta),
              (std::vector<std::string>{"form4_df", "form5_fan_data", "form_8f_segment", "file_path", "file_time",
                                        "ses_version", "form3_pressure", "damper_position", "other_map", "a_list",
                                        "bracket_text", "brace_json_text", "flag", "count", "whole_real", "nothing",
                                        "accented"}));
    // meta_table yields a pointer to the table held by a fact, so tables stored as facts are
    // compared by dereferencing it.
    for (const char* name : {"form4_df", "form5_fan_data", "form_8f_segment"})
        EXPECT_EQ(*meta_table(r.meta, name), *meta_table(meta, name)) << name;
    EXPECT_EQ(meta_table(r.meta, "form9_df"), nullptr);  // no rows: not stored

    // Segment-number maps get their whole-number keys back; other maps keep text keys.
    EXPECT_EQ(*meta_value(r.meta, "damper_position"), Value(int_keyed({{101, Value("OPEN")}, {102, Value("CLOSED")}})));
    EXPECT_EQ(*meta_value(r.meta, "form3_pressure"), Value(int_keyed({{101, Value(2.5)}, {104, Value(-10.0)}})));
    Map text_keyed;
    text_keyed.set(MapKey{std::string("101")}, Value("x"));
    // The same map as the one saved under other_map, now keyed by the text "101".
    EXPECT_EQ(*meta_value(r.meta, "other_map"), Value(text_keyed));

    EXPECT_EQ(*meta_value(r.meta, "a_list"), Value(List{Value(1), Value("a"), Value(2.5), Value()}));
    EXPECT_EQ(*meta_value(r.meta, "bracket_text"), Value("[not json"));
    Map a;
    a.set(MapKey{std::string("a")}, Value(1));
    EXPECT_EQ(*meta_value(r.meta, "brace_json_text"), Value(a));
    EXPECT_EQ(*meta_value(r.meta, "flag"), Value(true));
    EXPECT_EQ(*meta_value(r.meta, "count"), Value(42));
    EXPECT_EQ(*meta_value(r.meta, "whole_real"), Value(1.0));
    // Equality alone could pass with 1 in place of 1.0, so is_real fixes the kind of value as
    // well.
    EXPECT_TRUE(meta_value(r.meta, "whole_real")->is_real());
    EXPECT_TRUE(meta_value(r.meta, "nothing")->is_none());
    EXPECT_EQ(*meta_value(r.meta, "accented"), Value("Tunnel \xc3\xa9t\xc3\xa9 \xe2\x82\xac"));
    // file_time comes from make_meta and must come back as the same text.
    EXPECT_EQ(*meta_value(r.meta, "file_time"), Value("2024-03-01, 14:05:09"));
    // file_path is expected in the folder of the loaded file with a lower-case ".out", not as the
    // ".OUT" that was given to make_meta.
    EXPECT_EQ(*meta_value(r.meta, "file_path"), Value((dir / "run01.out").string()));
}

TEST(ResultsFile, AStoredFactDoesNotReplaceALoadedTable) {
    Meta meta;
    Table t("form4_df");
    t.add_column(Column::reals("x", {1.0}));
    meta.set("form4_df", Fact(t));
    // restore_metadata merges a JSON map of facts into an existing Meta. A name that already holds
    // a table is expected to keep that table, while a new name such as ses_version is added.
    detail::restore_metadata(R"({"form4_df": "stale", "ses_version": "IP"})", meta);
    EXPECT_EQ(*meta_table(meta, "form4_df"), t);
    EXPECT_EQ(*meta_value(meta, "ses_version"), Value("IP"));
}

// HDF5 reads "/" as a path separator and "." as the current group, so these names must be stored
// in a way that returns them intact.
TEST(ResultsFile, OddNamesSurviveAsNodeNames) {
    TempDir dir;
    Table t("weird");
    t.add_level(Column::texts("a/b", {"x", ""}, {0, 1}));  // a text level with a missing entry
    t.add_column(Column::texts("100%", {"", "y"}));
    t.add_column(Column::reals(".", {1.0, 2.0}));
    Data data;
    // SSA is included because the file's facts live on its node; a save without it fails, as
    // FailedSaveLeavesTheEarlierFileWhole shows.
    data.set("SSA", test::make_ssa());
    data.set("X/Y", t);
    Meta meta = test::make_meta((dir / "run01.OUT").string());
    // The same table is also stored as a fact under a slashed name, which exercises the naming of
    // fact-table nodes separately from data tables.
    meta.set("form/odd", Fact(t));
    ASSERT_TRUE(save_h5_file(data, meta, nullptr));

    Results r = read_h5_file(dir / "run01.OUT");
    // A loaded data table takes its key as its name, so the expectation is the original table
    // renamed to "X/Y". The fact table is compared unchanged, still named "weird".
    Table expected = t;
    expected.set_name("X/Y");
    ASSERT_NE(r.data.get("X/Y"), nullptr);
    EXPECT_EQ(*r.data.get("X/Y"), expected);
    EXPECT_EQ(*meta_table(r.meta, "form/odd"), t);
}

// Columns of random bits do not shrink under Blosc, so their chunks are
// stored as they are; several chunks and a partial last one.
TEST(ResultsFile, IncompressibleColumnsComeBackExactly) {
    TempDir dir;
    // A fixed seed makes a failure repeat with the same bytes.
    std::mt19937_64 rng(7);
    // At 8 bytes per real, 300000 rows come to 2.4 MB for each real column.
    const std::size_t n = 300'000;
    std::vector<double> time(n), bits(n);
    std::vector<std::int64_t> wide(n);
    std::vector<std::string> text(n);
    for (std::size_t i = 0; i < n; ++i) {
        time[i] = static_cast<double>(i);
        std::uint64_t r = rng();
        // memcpy reinterprets the 64 random bits as a double, so the column includes NaN and
        // infinity patterns as well as negative zeros.
        std::memcpy(&bits[i], &r, sizeof r);
        wide[i] = static_cast<std::int64_t>(rng());
        // Twelve printable characters per row: rng() % 90 gives 0 to 89, so the character codes
        // run from 33 ('!') to 122.
        for (int k = 0; k < 12; ++k) text[i] += static_cast<char>('!' + rng() % 90);
    }
    Table t("SSA");
    t.add_level(Column::reals("Time", time));
    t.add_column(Column::reals("Bits", bits));
    t.add_column(Column::ints("Wide", wide));
    t.add_column(Column::texts("Text", text));
    Data data;
    data.set("SSA", t);
    ASSERT_TRUE(save_h5_file(data, test::make_meta((dir / "run01.OUT").string()), nullptr));

    const Results r = read_h5_file(dir / "run01.OUT");
    const Table& loaded = *r.data.get("SSA");
    EXPECT_EQ(loaded, t);
    // NaN patterns compare equal as missing values; the bits must match too.
    EXPECT_EQ(std::memcmp(loaded.column("Bits").values<double>().data(), bits.data(), n * sizeof(double)), 0);
}

TEST(ResultsFile, SelectionsLimitTablesButNotStoredFacts) {
    TempDir dir;
    ASSERT_TRUE(save_h5_file(test::make_data(), test::make_meta((dir / "run01.OUT").string()), nullptr));
    // These are all eight facts that make_meta supplies, in load order: the three fact tables
    // first, then the plain facts.
    const std::vector<std::string> all_facts = {"form4_df",  "form5_fan_data", "form_8f_segment", "file_path",
                                                "file_time", "ses_version",    "form3_pressure",  "damper_position"};

    // The empty third argument selects no particular facts, and every fact is still loaded, so an
    // empty fact selection is expected to mean all facts.
    Results r = read_h5_file(dir / "run01.OUT", {"SSA", "TRA"}, {});
    EXPECT_EQ(keys_of(r.data), (std::vector<std::string>{"SSA", "TRA"}));
    EXPECT_EQ(keys_of(r.meta), all_facts);

    // The facts of /data/SSA are read even when SSA itself is not loaded.
    r = read_h5_file(dir / "run01.OUT", {"TRA"}, {"form_8f_segment"});
    // Naming one fact table keeps only that one of the three fact tables, while every plain fact
    // is still loaded.
    EXPECT_EQ(keys_of(r.data), (std::vector<std::string>{"TRA"}));
    EXPECT_EQ(keys_of(r.meta), (std::vector<std::string>{"form_8f_segment", "file_path", "file_time", "ses_version",
                                                         "form3_pressure", "damper_position"}));

    // With the fourth argument false, an unknown fact name leaves only file_path, so even
    // ses_version is not loaded; the file still reads.
    r = read_h5_file(dir / "run01.OUT", {"SST"}, {"nothing_of_this_name"}, false);
    EXPECT_EQ(keys_of(r.data), (std::vector<std::string>{"SST"}));
    EXPECT_EQ(keys_of(r.meta), (std::vector<std::string>{"file_path"}));
}

TEST(ResultsFile, LookupOrderAndFilePath) {
    TempDir dir;
    fs::create_directory(dir / "runs");
    fs::create_directory(dir / "archive");
    // The run is named .PRN, yet its results file is expected at runs/run01.h5, whatever the
    // output file's extension.
    ASSERT_TRUE(save_h5_file(test::make_data(), test::make_meta((dir / "runs" / "run01.PRN").string()), nullptr));
    // Both a results file and a legacy file: the results file is read, quietly.
    test::write_file(dir / "runs" / "run01.kv", "legacy bytes");
    {
        // Captured is scoped to this block, so the log check covers this one read alone.
        Captured cap;
        Results r = read_h5_file(dir / "runs" / "run01.PRN");
        // Ten tables show that the whole .h5 file was read, not the .kv bytes beside it.
        EXPECT_EQ(r.data.size(), 10u);
        // An empty log shows that the legacy warning checked in
        // MissingAndLegacyFilesFailWithTheirTexts is not given when an .h5 file exists.
        EXPECT_EQ(cap.log(), "");
    }
    // A results file moved elsewhere names its own folder, with ".out".
    fs::copy_file(dir / "runs" / "run01.h5", dir / "archive" / "run01.h5");
    // The archived copy is found from its own name, from a bare stem and from an .OUT name. Each
    // time, file_path is rebuilt from the archive folder rather than taken from the runs path
    // stored inside the file.
    for (const char* chosen : {"run01.h5", "run01", "run01.OUT"}) {
        Results r = read_h5_file(dir / "archive" / chosen);
        EXPECT_EQ(meta_text(r.meta, "file_path"), (dir / "archive" / "run01.out").string()) << chosen;
    }
    // Chosen by name with an upper-case extension (as the batch records it).
    fs::rename(dir / "archive" / "run01.h5", dir / "archive" / "run02.H5");
    Results r = read_h5_file(dir / "archive" / "run02.H5");
    EXPECT_EQ(r.data.size(), 10u);
    // The stem follows the rename to run02, and the extension is a lower-case .out even though the
    // file is named .H5.
    EXPECT_EQ(meta_text(r.meta, "file_path"), (dir / "archive" / "run02.out").string());
}

TEST(ResultsFile, MissingAndLegacyFilesFailWithTheirTexts) {
    TempDir dir;
    try {
        // Neither file exists yet, so the error names both candidates.
        read_h5_file(dir / "run01.OUT");
        FAIL() << "no exception";
    } catch (const StoreError& e) {
        EXPECT_STREQ(
            e.what(),
            ("Neither " + (dir / "run01.h5").string() + " nor " + (dir / "run01.kv").string() + " found").c_str());
    }

    // Only a .kv file is present now.
    test::write_file(dir / "run01.kv", "legacy bytes");
    // Captured is created before the read, so the legacy warning can be found in the log
    // afterwards.
    Captured cap;
    try {
        read_h5_file(dir / "run01.OUT");
        FAIL() << "no exception";
    } catch (const StoreError& e) {
        EXPECT_STREQ(e.what(), ("Cannot read " + (dir / "run01.kv").string() +
                                ": legacy .kv results files are not supported. Read the SES output file again to make "
                                "an .h5 results file.")
                                   .c_str());
    }
    // The log line has text in front of this part, so only a substring is matched.
    EXPECT_NE(cap.log().find(" -  WARNING -  Reading legacy .kv file format. Consider converting to .h5\n"),
              std::string::npos)
        << cap.log();
}

TEST(ResultsFile, DamagedFileFailsToRead) {
    TempDir dir;
    test::write_file(dir / "run01.h5", "this is not an HDF5 file");
    try {
        read_h5_file(dir / "run01.h5");
        FAIL() << "no exception";
    } catch (const StoreError& e) {
        const std::string text = e.what();
        // rfind at position 0 tests that the message begins with this text; whatever follows the
        // opening parenthesis is not checked.
        EXPECT_EQ(text.rfind("Failed to read H5 file: cannot open " + (dir / "run01.h5").string() + " (", 0), 0u)
            << text;
    }
}

// A results file whose one compressed chunk was damaged after it was written
// (its stated size changed) fails to load with the column named, whichever
// thread unpacks it, and leaves nothing of HDF5 open.
TEST(ResultsFile, ADamagedChunkFailsTheLoadAndNamesItsColumn) {
    TempDir dir;
    const std::size_t n = 5000;  // one chunk of 40000 bytes per real column
    Table t("SSA");
    std::vector<double> time(n), temp(n), humidity(n);
    std::vector<std::string> id(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Integer division by 10 repeats each time value over ten rows: rows 0 to 9 get 0.0, rows
        // 10 to 19 get 0.5, and so on.
        time[i] = 0.5 * static_cast<double>(i / 10);
        temp[i] = 20.0 + 0.001 * static_cast<double>(i);
        humidity[i] = 0.5;
        // The IDs cycle through ten texts, one for each row within a time step.
        id[i] = "seg " + std::to_string(i % 10);
    }
    t.add_level(Column::reals("Time", time));
    t.add_column(Column::texts("ID", id));
    t.add_column(Column::reals("Air_Temp", temp));
    t.add_column(Column::reals("Humidity", humidity));
    Data data;
    data.set("SSA", t);
    ASSERT_TRUE(save_h5_file(data, test::make_meta((dir / "run01.OUT").string()), nullptr));

    // Blosc's chunk header: version, codec version, flags, type size 8, then
    // the chunk's plain size (40000 bytes, little-endian). The datasets are
    // written in name order below their groups, so the first such header
    // found is a column's; which one is read back from the message.
    std::string bytes = test::read_file(dir / "run01.h5");
    const std::string size_field("\x40\x9c\x00\x00", 4);
    // npos remains the mark for "not found" if no candidate passes the header test.
    std::size_t at = std::string::npos;
    for (std::size_t p = bytes.find(size_field); p != std::string::npos; p = bytes.find(size_field, p + 1))
        if (p >= 4 && bytes[p - 4] == 2 && bytes[p - 1] == 8) {
            at = p;
            break;
        }
    ASSERT_NE(at, std::string::npos) << "no compressed chunk of a real column found";
    bytes[at + 1] = '\x9d';  // states 40256 bytes
    // Written back at the same length, so only that one chunk header is wrong.
    test::write_file(dir / "run01.h5", bytes);

    // The previous thread setting is saved and restored at the end, so later tests run with it.
    // The loop uses only EXPECT and ADD_FAILURE, so nothing returns early before the restore.
    const unsigned before = asked_work_threads();
    // Both one and two threads must report the damage, so the failure must also travel out of a
    // worker thread.
    for (unsigned threads : {1u, 2u}) {
        set_work_threads(threads);
        // The baseline is taken for each thread count, so a leak in either run shows up.
        const auto open_before = open_hdf5_identifiers();
        try {
            read_h5_file(dir / "run01.h5");
            ADD_FAILURE() << "no exception with " << threads << " thread(s)";
        } catch (const StoreError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("Failed to read H5 file: ", 0), 0u) << text;
            EXPECT_NE(text.find(" of table /data/SSA has a damaged chunk"), std::string::npos) << text;
            // Which real column's chunk was altered depends on the file's layout, so any of the
            // three real column names is accepted. The text column ID is not among them.
            EXPECT_TRUE(text.find("'Time'") != std::string::npos || text.find("'Air_Temp'") != std::string::npos ||
                        text.find("'Humidity'") != std::string::npos)
                << text;
        }
        EXPECT_EQ(open_hdf5_identifiers(), open_before);
    }
    set_work_threads(before);
}

TEST(ResultsFile, RefusedTargetWritesNothingAndRaisesNothing) {
    TempDir dir;
    // A folder stands where the results file would go.
    fs::create_directory(dir / "run01.h5");
    Captured cap;
    bool written = true;
    // EXPECT_NO_THROW wraps the assignment: a refused target is expected to make the save return
    // false, where the failures in FailedSaveLeavesTheEarlierFileWhole throw.
    EXPECT_NO_THROW(written = save_h5_file(test::make_data(), test::make_meta((dir / "run01.OUT").string()), nullptr));
    EXPECT_FALSE(written);
    const std::string target = (dir / "run01.h5").string();
    // This is the same line that can_write_file prints when a folder stands where the file would
    // go.
    EXPECT_EQ(cap.console(),
              "Run msg: Error: Cannot access " + target + ". [Errno 21] Is a directory: '" + target + "'\n");
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"run01.h5"}));
    // The folder is still empty, so nothing was written inside it either.
    EXPECT_TRUE(fs::is_empty(dir / "run01.h5"));
}

TEST(ResultsFile, ReadOnlyResultsFileIsRefusedAsInUse) {
    if (::kv::test::running_as_root())
        GTEST_SKIP() << "running as root, where file permissions are not enforced; run the tests as an ordinary user "
                        "to check a results file that cannot be replaced";
    TempDir dir;
    const fs::path target = dir / "run01.h5";
    test::write_file(target, "held by another program");
    fs::permissions(target, fs::perms::owner_read);
    Captured cap;
    // This save is also expected to return false instead of throwing, after printing the in-use
    // message.
    EXPECT_FALSE(save_h5_file(test::make_data(), test::make_meta((dir / "run01.OUT").string()), nullptr));
    EXPECT_EQ(cap.console(), "Run msg: Error: Cannot write to " + target.string() +
                                 ". File may be open in another program. Please close it and try again.\n");
    // The old contents must remain, and files_in shows that no temporary file was left beside the
    // target.
    EXPECT_EQ(test::read_file(target), "held by another program");
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"run01.h5"}));
}

TEST(ResultsFile, FailedSaveLeavesTheEarlierFileWhole) {
    TempDir dir;
    const std::string out = (dir / "run01.OUT").string();
    const fs::path target = dir / "run01.h5";
    ASSERT_TRUE(save_h5_file(test::make_data(), test::make_meta(out), nullptr));
    // The bytes of the first, good save; the file must still be identical to them after every
    // failed save.
    const std::string good = test::read_file(target);

    // Each of these fails after some tables have already been written.
    Data no_ssa = test::make_data();
    // Without SSA, the save has no node to hold the facts.
    no_ssa.erase("SSA");
    Meta bad_pressure = test::make_meta(out);
    // A NaN inside a fact map cannot be written as JSON.
    bad_pressure.set("form3_pressure", Fact(Value(int_keyed({{101, Value(test::kNaN)}}))));
    Data dup_columns = test::make_data();
    // After this rename, the expected cause says that TRA has two columns named 'Route_Number'.
    dup_columns.get("TRA")->columns()[1].rename("Route_Number");
    const Data all = test::make_data();
    const Meta facts = test::make_meta(out);
    // The members are references, so the Case array is only valid while the locals above it live.
    struct Case {
        const Data& data;
        const Meta& meta;
        std::string cause;
    };
    // The baseline is taken once before all cases, so a handle leaked by one case also fails the
    // comparisons of every later case.
    const auto identifiers = open_hdf5_identifiers();
    const Case cases[] = {
        {no_ssa, facts, "the results have no SSA table, whose node holds the file's facts"},
        {all, bad_pressure, "the fact 'form3_pressure' holds a number that JSON cannot hold (nan)"},
        {dup_columns, facts, "table TRA has two columns named 'Route_Number'"},
    };
    for (const auto& c : cases) {
        try {
            // These failures are expected to throw StoreError rather than return false, because
            // the target itself can be written.
            save_h5_file(c.data, c.meta, nullptr);
            ADD_FAILURE() << "no exception for " << c.cause;
        } catch (const StoreError& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to save H5 file to " + target.string() + ": " + c.cause);
        }
        EXPECT_EQ(test::read_file(target), good) << c.cause;
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"run01.h5"})) << "temporary file left behind";
        EXPECT_EQ(open_hdf5_identifiers(), identifiers) << c.cause;
    }
    // After all three failures, the first file must still load with all ten tables.
    EXPECT_EQ(read_h5_file(target).data.size(), 10u);
}

TEST(ResultsFile, SaveReplacesTheWholeFileAndLogsIt) {
    TempDir dir;
    const std::string out = (dir / "run01.OUT").string();
    ASSERT_TRUE(save_h5_file(test::make_data(), test::make_meta(out), nullptr));
    // The second save holds SSA alone. The later load must find only SSA, which shows the old file
    // was replaced rather than merged.
    Data fewer;
    fewer.set("SSA", test::make_ssa());
    Captured cap;
    ASSERT_TRUE(save_h5_file(fewer, test::make_meta(out), nullptr));
    EXPECT_NE(cap.log().find(" -  INFO -  Saved results file " + (dir / "run01.h5").string() + "\n"),
              std::string::npos);
    EXPECT_EQ(keys_of(read_h5_file(dir / "run01.h5").data), (std::vector<std::string>{"SSA"}));
}

// Changes a saved results file the way another tool, or damage, might.
// Each step is checked, so that a case cannot pass on a file left as it was.
std::string alter_results_file(const fs::path& path, const std::function<herr_t(hid_t file)>& change) {
    // Opened read-write so the change can alter the file; a negative id means the open failed.
    const hid_t file = H5Fopen(path.string().c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    if (file < 0) return "cannot open " + path.string();
    const herr_t changed = change(file);
    const herr_t closed = H5Fclose(file);
    // An empty string means success, so callers compare the result with "" and see this text
    // otherwise.
    return changed < 0 || closed < 0 ? "cannot change " + path.string() : "";
}

// Replaces the JSON metadata attribute on /data/SSA with the given text, stored as a
// variable-length UTF-8 scalar string.
herr_t replace_metadata(hid_t file, const std::string& text) {
    const hid_t ssa = H5Gopen2(file, "data/SSA", H5P_DEFAULT);
    if (ssa < 0) return -1;
    // The delete runs first. If it fails, status stays negative and the write is skipped, but
    // every handle made here is still closed.
    herr_t status = H5Adelete(ssa, "metadata");
    const hid_t type = H5Tcopy(H5T_C_S1);
    // A variable-length string type holds a pointer to a C string, so H5Awrite is passed the
    // address of the char pointer p.
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t attr = H5Acreate2(ssa, "metadata", type, space, H5P_DEFAULT, H5P_DEFAULT);
    const char* p = text.c_str();
    // The write happens only when both the delete and the creation succeeded; otherwise -1 or the
    // delete's error is returned.
    if (status >= 0) status = attr < 0 ? -1 : H5Awrite(attr, type, &p);
    if (attr >= 0) H5Aclose(attr);
    H5Sclose(space);
    H5Tclose(type);
    // The group is closed last, after the attribute created on it.
    H5Gclose(ssa);
    return status;
}

TEST(ResultsFile, FilesWithoutAKnownUnitSystemAreRefused) {
    TempDir dir;
    const fs::path path = dir / "run01.h5";
    const std::string file = path.string();
    const std::string again = ". Make the results file again from the SES output file.";
    const std::string unknown = file +
                                " has an unknown unit system: 'ses_version' in the 'metadata' attribute of "
                                "/data/SSA is ";
    const std::string known = R"(, not one of "SI", "IP", "SI from IP" or "IP from SI")";
    struct Case {
        const char* what;
        std::function<herr_t(hid_t)> change;
        std::string cause;
    };
    const Case cases[] = {
        {"no metadata attribute",
         [](hid_t f) {
             // Removes only the attribute and keeps the table itself.
             const hid_t ssa = H5Gopen2(f, "data/SSA", H5P_DEFAULT);
             const herr_t r = H5Adelete(ssa, "metadata");
             H5Gclose(ssa);
             return r;
         },
         file + " has no unit system: the 'metadata' attribute of /data/SSA is missing" + again},
        {"no SSA table", [](hid_t f) { return H5Ldelete(f, "data/SSA", H5P_DEFAULT); },
         file + " has no unit system: it has no table /data/SSA, whose 'metadata' attribute holds it" + again},
        {"no ses_version",
         [](hid_t f) { return replace_metadata(f, R"({"file_path": "D:/runs/run01.OUT", "file_time": "t"})"); },
         file + " has no unit system: the 'metadata' attribute of /data/SSA has no 'ses_version'" + again},
        {"an unknown unit system", [](hid_t f) { return replace_metadata(f, R"({"ses_version": "METRIC"})"); },
         unknown + "\"METRIC\"" + known + again},
        {"a unit system in the wrong letter case",
         [](hid_t f) { return replace_metadata(f, R"({"ses_version": "si from ip"})"); },
         unknown + "\"si from ip\"" + known + again},
        {"a number for the unit system", [](hid_t f) { return replace_metadata(f, R"({"ses_version": 2})"); },
         unknown + "2" + known + again},
        {"metadata that are not JSON", [](hid_t f) { return replace_metadata(f, "{not json"); },
         file + " has no unit system: the 'metadata' attribute of /data/SSA does not hold JSON text" + again},
        {"metadata that are not a map", [](hid_t f) { return replace_metadata(f, R"(["SI"])"); },
         file +
             " has no unit system: the 'metadata' attribute of /data/SSA cannot be read (the metadata attribute "
             "does not hold a map of facts)" +
             again},
    };
    // Each case starts from a fresh save, because every change damages the file that the next case
    // would otherwise inherit.
    for (const auto& c : cases) {
        ASSERT_TRUE(save_h5_file(test::make_data(), test::make_meta((dir / "run01.OUT").string()), nullptr));
        // ASSERT stops the test if a change could not be made, so no case can pass on an unchanged
        // file.
        ASSERT_EQ(alter_results_file(path, c.change), "") << c.what;
        // Counted after the change, whose handles alter_results_file has already closed.
        const auto identifiers = open_hdf5_identifiers();
        try {
            read_h5_file(path);
            ADD_FAILURE() << "no exception for " << c.what;
        } catch (const StoreError& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to read H5 file: " + c.cause) << c.what;
        }
        EXPECT_EQ(open_hdf5_identifiers(), identifiers) << c.what;
    }
    // Asked for the tables alone, such a file still loads: nothing then
    // carries a unit label.
    EXPECT_EQ(read_h5_file(path, {"SSA"}, {}, false).data.size(), 1u);
}

// A column missing from a later table fails the load while the columns of
// the earlier tables are being made: the failure is the missing column's,
// and nothing is left open or running.
TEST(ResultsFile, AMissingColumnFailsTheLoadHalfWay) {
    TempDir dir;
    const fs::path path = dir / "run01.h5";
    ASSERT_TRUE(save_h5_file(test::make_data(), test::make_meta((dir / "run01.OUT").string()), nullptr));
    // Removes one column dataset of TES, while the other tables and columns stay in place.
    ASSERT_EQ(
        alter_results_file(path, [](hid_t f) { return H5Ldelete(f, "data/TES/columns/From_Third_Rail", H5P_DEFAULT); }),
        "");
    const unsigned before = asked_work_threads();
    for (unsigned threads : {1u, 2u}) {
        set_work_threads(threads);
        const auto open_before = open_hdf5_identifiers();
        try {
            read_h5_file(path);
            ADD_FAILURE() << "no exception with " << threads << " thread(s)";
        } catch (const StoreError& e) {
            EXPECT_STREQ(e.what(), "Failed to read H5 file: column 'From_Third_Rail' of table /data/TES is missing");
        }
        EXPECT_EQ(open_hdf5_identifiers(), open_before);
    }
    set_work_threads(before);
}

TEST(ResultsFile, EveryUnitSystemKelvaneWritesLoadsAsBefore) {
    TempDir dir;
    for (const char* system : {"SI", "IP", "SI from IP", "IP from SI"}) {
        Meta meta = test::make_meta((dir / "run01.OUT").string());
        // Each of the four accepted unit systems is saved over the same run01.h5 and then read
        // back.
        meta.set("ses_version", Fact(Value(system)));
        ASSERT_TRUE(save_h5_file(test::make_data(), meta, nullptr));
        const Results r = read_h5_file(dir / "run01.h5");
        // meta_text yields an optional string, so the expected value is wrapped to match.
        EXPECT_EQ(meta_text(r.meta, "ses_version"), std::optional<std::string>(system));
        EXPECT_EQ(r.data.size(), 10u) << system;
    }
}

// A results file far larger than the free space: random reals do not compress.
Data incompressible_data(std::size_t rows) {
    // A fixed seed, so the data and the size of the attempt repeat from run to run.
    std::mt19937_64 rng(11);
    std::vector<double> time(rows), bits(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        time[i] = static_cast<double>(i);
        // The mask clears the eleven exponent bits, 52 to 62, so each value is zero or subnormal,
        // while the other 53 bits stay random.
        const std::uint64_t r = rng() & ~(std::uint64_t{0x7ff} << 52);  // finite, never NaN
        std::memcpy(&bits[i], &r, sizeof r);
    }
    Table t("SSA");
    t.add_level(Column::reals("Time", time));
    t.add_column(Column::reals("Bits", bits));
    Data data;
    data.set("SSA", std::move(t));
    return data;
}

TEST(ResultsFileOnAFullDisk, SaveFailsWithTheCauseKeepsTheOldFileAndEndsCleanly) {
    // The lambda gets the folder on the small disk and returns every problem it finds as one text,
    // empty when every check held.
    KV_ON_SMALL_DISK(512 * 1024, [](const fs::path& disk) -> std::string {
        const std::string out = (disk / "run01.OUT").string();
        const fs::path target = disk / "run01.h5";
        // The first save holds small data and must fit on the disk.
        if (!save_h5_file(test::make_data(), test::make_meta(out), nullptr)) return "the first save was refused";
        const std::string old = test::read_file(target);
        std::string problems;
        try {
            // 200000 rows of two incompressible reals come to about 3.2 MB of raw data, far beyond
            // 512 KiB, so this write must fail.
            save_h5_file(incompressible_data(200'000), test::make_meta(out), nullptr);
            problems += "the save on a full disk did not fail; ";
        } catch (const StoreError& e) {
            const std::string expected = "Failed to save H5 file to " + target.string() +
                                         ": no space left on the device when the new file was written";
            if (e.what() != expected) problems += "the message was: " + std::string(e.what()) + "; ";
        }
        if (test::read_file(target) != old) problems += "the old file changed; ";
        const auto left = files_in(disk);
        if (left != std::vector<std::string>{"run01.h5"}) {
            problems += "the folder holds:";
            for (const auto& n : left) problems += " " + n;
            problems += "; ";
        }
        // The old file must still load whole after the failed attempt.
        if (read_h5_file(target).data.size() != 10u) problems += "the old file no longer loads whole; ";
        // Once there is room again, the same save goes through.
        std::error_code ec;
        // Removing the old file frees space; the error_code form keeps a failure from throwing
        // inside the lambda.
        fs::remove(disk / "run01.h5", ec);
        // 20000 rows of two reals come to 320000 raw bytes, which the test expects to fit once the
        // old file is gone.
        if (!save_h5_file(incompressible_data(20'000), test::make_meta(out), nullptr)) problems += "refused later; ";
        if (read_h5_file(target).data.get("SSA")->rows() != 20'000u) problems += "the later save is not whole; ";
        return problems;
    });
}

// Without a file_path fact there is no name for the results file, so the save throws instead of
// returning false.
TEST(ResultsFile, ResultsWithoutFilePathCannotBeSaved) {
    EXPECT_THROW(save_h5_file(test::make_data(), Meta{}, nullptr), StoreError);
}

TEST(ResultsFile, TableCodesAreListedAsALoadFindsThem) {
    TempDir dir;
    Data data = test::make_data();
    // TES is removed, so the listed codes must differ from the full set of ten.
    data.erase("TES");
    ASSERT_TRUE(save_h5_file(data, test::make_meta((dir / "run01.OUT").string()), nullptr));
    // In the order of a load, from any name of the run.
    for (const char* chosen : {"run01.OUT", "run01.h5", "run01"})
        EXPECT_EQ(read_h5_table_codes(dir / chosen),
                  (std::vector<std::string>{"ECS", "HSA", "PER", "SA", "SSA", "SSP", "SST", "ST", "TRA"}))
            << chosen;

    // The failures of a load, with its texts.
    const struct {
        const char* file;
        std::string text;
    } failures[] = {
        {"run02.OUT", "Neither " + (dir / "run02.h5").string() + " nor " + (dir / "run02.kv").string() + " found"},
        {"run03.h5", "Failed to read H5 file: cannot open " + (dir / "run03.h5").string() + " ("},
    };
    // run03.h5 exists but is not HDF5, while run02 has no files at all.
    test::write_file(dir / "run03.h5", "this is not an HDF5 file");
    for (const auto& f : failures) {
        try {
            read_h5_table_codes(dir / f.file);
            ADD_FAILURE() << "no exception for " << f.file;
        } catch (const StoreError& e) {
            // Both texts are checked as prefixes; for the damaged file, only the part up to the
            // opening parenthesis is checked.
            EXPECT_EQ(std::string(e.what()).rfind(f.text, 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace kv
