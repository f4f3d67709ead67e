// Real SES output files: what the reader makes of them survives a save and a
// load unchanged, table by table and fact by fact.
#include <gtest/gtest.h>

#include "KV_file_tools.h"
#include "KV_parser.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class RealFileRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(RealFileRoundTrip, TablesAndFactsComeBackUnchanged) {
    KV_SHARED_DATA_OR_SKIP(shared);
    const fs::path source = shared / "ses-output" / GetParam();
    Results parsed = parse_file(source);
    ASSERT_FALSE(parsed.data.empty());

    // The shared folder is read-only: save beside a copy of the name elsewhere.
    test::TempDir dir;
    Meta meta = parsed.meta;
    meta.set("file_path", Fact(Value((dir.path() / source.filename()).string())));
    ASSERT_TRUE(save_h5_file(parsed.data, meta, nullptr));
    Results loaded = read_h5_file(dir.path() / source.filename());

    ASSERT_EQ(loaded.data.size(), parsed.data.size());
    for (const auto& [code, table] : parsed.data) {
        const Table* t = loaded.data.get(code);
        ASSERT_NE(t, nullptr) << code;
        EXPECT_EQ(*t, table) << code;
    }

    std::size_t expected_facts = 0;
    for (const auto& [name, fact] : meta) {
        SCOPED_TRACE(name);
        if (const Table* t = std::get_if<Table>(&fact)) {
            if (t->empty()) {
                EXPECT_FALSE(loaded.meta.contains(name));  // tables without rows are not kept
                continue;
            }
            ASSERT_NE(meta_table(loaded.meta, name), nullptr);
            EXPECT_EQ(*meta_table(loaded.meta, name), *t);
        } else if (name == "file_path") {
            EXPECT_EQ(meta_text(loaded.meta, name),
                      get_file_path_with_suffix(dir / source.filename(), ".out").string());
        } else {
            // damper_position and form3_pressure keep their whole-number keys.
            ASSERT_NE(meta_value(loaded.meta, name), nullptr);
            EXPECT_EQ(*meta_value(loaded.meta, name), std::get<Value>(fact));
        }
        ++expected_facts;
    }
    EXPECT_EQ(loaded.meta.size(), expected_facts);
}

// Between them these have every table code: summaries with environmental
// control zones (normal-41), pressure changes and train supplementary columns
// (SES-043), fires with wall lines (inferno-41), SI units (si-v6).
INSTANTIATE_TEST_SUITE_P(SharedData, RealFileRoundTrip,
                         ::testing::Values("openses/normal-41.PRN", "openses/normal-41GF.OUT", "openses/inferno-41.PRN",
                                           "ses41/SES-000-impl-impl-0.PRN", "ses41/SES-043-fire-3.PRN",
                                           "ses41/SES-056-no-routes.PRN", "ses41/SES-064-density-adjustments.PRN",
                                           "ses41/SES-086-type-jcn-6.PRN", "ses41/SES-oddity-jet-fans-1.PRN",
                                           "si-v6/si-v6-input-verification.OUT"),
                         [](const auto& info) {
                             std::string name = fs::path(info.param).stem().string();
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
}  // namespace kv
