// The whole diagram step: the example run drawn on the example template,
// its name, status lines and settings, the shapes filled from the results,
// and what happens when the template or the write fails.
#include <gtest/gtest.h>
#include <zip.h>

#include <pugixml.hpp>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "KV_parser.h"
#include "KV_simtime.h"
#include "KV_visio.h"
#include "KV_vsdx_package.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

struct Lines : StatusSink {
    std::vector<std::string> lines;
    int errors = 0;
    void gui_text(std::string_view text) override { lines.emplace_back(text); }
    void note_severity(Severity s) override { errors += s == Severity::Error; }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// The example run, copied into `dir` so that its products land there.
Results example_run(const fs::path& dir) {
    const fs::path output = dir / "harbour-line.OUT";
    fs::copy_file(test::source_dir() / "examples" / "harbour-line.OUT", output);
    return parse_file(output);
}

Settings diagram_settings(const fs::path& template_path, double simtime, std::vector<std::string> words = {}) {
    Settings s;
    List output{Value("Visio")};
    for (auto& w : words) output.emplace_back(w);
    s.set("output", Value(std::move(output)));
    s.set("simtime", Value(simtime));
    s.set("visio_template", Value(template_path.string()));
    return s;
}

// The text of the shape named `name` on the diagram's first page.
std::string shape_text(const fs::path& diagram, const std::string& name) {
    const auto page = read_package_member(diagram, "visio/pages/page1.xml");
    if (!page) return "<no page>";
    pugi::xml_document doc;
    if (!doc.load_buffer(page->data(), page->size(), pugi::parse_default | pugi::parse_ws_pcdata)) return "<bad xml>";
    const pugi::xml_node shape = doc.find_node(
        [&](pugi::xml_node n) { return std::string(n.name()) == "Shape" && name == n.attribute("Name").value(); });
    return shape ? shape.child("Text").first_child().value() : "<no shape " + name + ">";
}

// The airflow of a segment at a time, as the diagram writes it.
std::string airflow_text(const Data& data, double time, int segment) {
    const Table at = (*data.get("SSA")).select_level("Time", time);
    const Column& seg = at.level("Segment");
    for (std::size_t r = 0; r < at.rows(); ++r)
        if (seg.real(r) == segment) {
            const double v = std::nearbyint(std::fabs(at.column("Airflow").real(r)) * 10) / 10;
            return simtime_text(v);
        }
    return "<no row>";
}

TEST(Diagram, TheExampleRunOnTheExampleTemplate) {
    test::TempDir dir;
    Results run = example_run(dir.path());
    const std::vector<double> times = candidate_times((*run.data.get("SSA")));
    ASSERT_GE(times.size(), 2u);
    const double last = times.back();
    const fs::path template_path = test::source_dir() / "examples" / "harbour-line-template.vsdx";

    for (const double requested : {-1.0, times.front()}) {
        SCOPED_TRACE(requested);
        Settings settings = diagram_settings(template_path, requested);
        Lines gui;
        create_visio(settings, run.data, run.meta, &gui);
        const double chosen = requested < 0 ? last : requested;
        const std::string name = "harbour-line" + visio_suffix(chosen);
        const fs::path diagram = dir / name;
        EXPECT_EQ(joined(gui.lines), "Creating Visio diagram " + name + " for simulation time " + simtime_text(chosen) +
                                         ".\nCreated Visio diagram " + name + ".\n");
        EXPECT_EQ(gui.errors, 0);
        ASSERT_TRUE(fs::exists(diagram));
        EXPECT_EQ(settings.get("simtime")->as_number(), chosen);
        EXPECT_EQ(settings.get("new_visio")->as_text(), diagram.string());

        EXPECT_EQ(shape_text(diagram, "ZP01_SimNam"), "harbour-line");
        EXPECT_EQ(shape_text(diagram, "ZP01_SimTime"), simtime_text(chosen));
        // The header reads the output file's time as the reader recorded it.
        EXPECT_EQ(shape_text(diagram, "ZP01_FileTime"), meta_text(run.meta, "file_time").value_or(""));
    }
    // The airflow block of the shaft shows the shaft's airflow at the time.
    const fs::path at_last = dir / ("harbour-line" + visio_suffix(last));
    const auto page = read_package_member(at_last, "visio/pages/page1.xml");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find(">" + airflow_text(run.data, last, 101) + "<"), std::string::npos);
    EXPECT_EQ(page->find("Airflow?"), std::string::npos) << "every segment of the run has an airflow";
}

TEST(Diagram, NameSuffixTruncatesTheTime) {
    const std::pair<double, const char*> cases[] = {
        {300.0, "-300.vsdx"}, {99.5, "-99.vsdx"}, {0.0, "-0.vsdx"}, {1799.99, "-1799.vsdx"}};
    for (const auto& [time, suffix] : cases) EXPECT_EQ(visio_suffix(time), suffix) << time;
}

TEST(Diagram, ATemplateThatCannotBeReadAbandonsTheDiagramWithItsCause) {
    test::TempDir dir;
    Results run = example_run(dir.path());
    test::write_file(dir / "not-a-template.vsdx", "drawn on paper");
    for (const fs::path& bad : {dir / "missing.vsdx", dir / "not-a-template.vsdx"}) {
        SCOPED_TRACE(bad);
        Settings settings = diagram_settings(bad, -1);
        Lines gui;
        try {
            create_visio(settings, run.data, run.meta, &gui);
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
        }
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("harbour-line-"))
                << "a diagram was written: " << entry.path();
    }
}

// A template whose page parts read well but whose other members are damaged:
// the page update succeeds and the write fails. The earlier diagram stays,
// and nothing is converted from it.
TEST(Diagram, AFailedWriteKeepsTheEarlierDiagramAndConvertsNothing) {
    test::TempDir dir;
    Results run = example_run(dir.path());
    const fs::path good = test::source_dir() / "examples" / "harbour-line-template.vsdx";
    const fs::path damaged = dir / "damaged.vsdx";
    {
        // Every member stored uncompressed, then one byte of a member that is
        // not a page part changed: its checksum no longer matches.
        int err = 0;
        zip_t* src = zip_open(reinterpret_cast<const char*>(good.u8string().c_str()), ZIP_RDONLY, &err);
        zip_t* dst =
            zip_open(reinterpret_cast<const char*>(damaged.u8string().c_str()), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_TRUE(src && dst);
        for (zip_int64_t i = 0; i < zip_get_num_entries(src, 0); ++i) {
            zip_source_t* s = zip_source_zip(dst, src, static_cast<zip_uint64_t>(i), 0, 0, -1);
            const zip_int64_t at = zip_file_add(dst, zip_get_name(src, static_cast<zip_uint64_t>(i), 0), s, 0);
            zip_set_file_compression(dst, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
        }
        ASSERT_EQ(zip_close(dst), 0);
        zip_close(src);
        std::string bytes = test::read_file(damaged);
        const std::size_t at = bytes.find("<VisioDocument");
        ASSERT_NE(at, std::string::npos);
        bytes[at + 1] = 'W';
        test::write_file(damaged, bytes);
    }
    const fs::path diagram = dir / ("harbour-line" + visio_suffix(candidate_times((*run.data.get("SSA"))).back()));
    test::write_file(diagram, "the earlier diagram");

    Settings settings = diagram_settings(damaged, -1, {"visio_2_pdf"});
    Lines gui;
    create_visio(settings, run.data, run.meta, &gui);
    EXPECT_TRUE(gui.has("Error writing " + diagram.string() + ". Try closing the file and process again."))
        << joined(gui.lines);
    EXPECT_GE(gui.errors, 1);
    EXPECT_EQ(test::read_file(diagram), "the earlier diagram");
    EXPECT_FALSE(gui.has("Created Visio diagram " + diagram.filename().string() + "."));
    EXPECT_FALSE(gui.has("Preparing to convert Visio files " + diagram.filename().string())) << joined(gui.lines);
}

}  // namespace
}  // namespace kv
