// The export of a written diagram: picture names from the page list, the
// page index of a package, the conversion through LibreOffice and
// pdftocairo with its status lines, the failures of each step and opening.
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "KV_paths.h"
#include "KV_process.h"
#include "KV_visio_export.h"
#include "KV_visio_export_detail.h"
#include "kv_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using detail::DiagramPage;
#ifndef _WIN32
using detail::LibreOfficeExporter;
#endif
using test::read_file;
using test::TempDir;
using test::write_file;

// The status box of a window: every line, in order.
class Lines : public StatusSink {
public:
    // Keeps every status line in arrival order. Severities are not overridden, so only the text is
    // checked.
    void gui_text(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

using Members = std::vector<std::pair<std::string, std::string>>;

// A ZIP package with the given members, in order.
void write_package(const fs::path& path, const Members& members) {
    // ZIP_TRUNCATE replaces any file already at the path. The u8string cast passes the path's
    // UTF-8 bytes as the char string that libzip takes. Because this helper returns void, a failed
    // ASSERT only leaves the helper, not the test.
    int err = 0;
    zip_t* zip = zip_open(reinterpret_cast<const char*>(path.u8string().c_str()), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(zip, nullptr) << path;
    for (const auto& [name, bytes] : members) {
        // A freep of 0 leaves the buffer owned by the caller. The members' strings must therefore
        // outlive zip_close below. ZIP_FL_OVERWRITE makes a repeated name replace its earlier
        // member.
        zip_source_t* src = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
        ASSERT_GE(zip_file_add(zip, name.c_str(), src, ZIP_FL_OVERWRITE), 0) << name;
    }
    // The buffers are read when the package is closed.
    ASSERT_EQ(zip_close(zip), 0) << path;
}

// Every member of a package, in order.
Members read_package(const fs::path& path) {
    // Returns an empty list when the file cannot be opened as a ZIP archive, so callers see "no
    // members" rather than an error.
    Members out;
    int err = 0;
    zip_t* zip = zip_open(reinterpret_cast<const char*>(path.u8string().c_str()), ZIP_RDONLY, &err);
    if (!zip) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t st;
        // st.size is the uncompressed size, so each member is read whole into a buffer of that
        // size.
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        std::string bytes(st.size, '\0');
        zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, bytes.data(), st.size);
        zip_fclose(f);
        // st.name is copied into the pair's string here, before zip_close.
        out.emplace_back(st.name, std::move(bytes));
    }
    zip_close(zip);
    return out;
}

// Wraps page elements in a Pages root, giving a page index that read_pages can parse.
std::string page_index(const std::string& pages) {
    return "<?xml version='1.0' encoding='utf-8' ?>\n"
           "<Pages xmlns='http://schemas.microsoft.com/office/visio/2012/main' "
           "xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships' xml:space='preserve'>" +
           pages + "</Pages>";
}

// ---- Picture names ---------------------------------------------------------------

TEST(PictureNames, FollowThePageList) {
    // Page numbers are 1-based positions in the page list. Foreground is the 1-based count among
    // foreground pages only.
    struct Case {
        const char* what;
        std::string diagram;
        std::vector<DiagramPage> pages;
        std::vector<std::string> png;  // file names, one per foreground page
        std::vector<std::size_t> foreground;
    };
    // The cases show the naming rule. When the list holds a single page, the picture takes the
    // diagram's own stem. With two or more pages, background ones included, each picture takes
    // stem-pagename. Dots in either part are kept as they are.
    const std::vector<Case> cases = {
        {"one page: the diagram's own name", "tunnel-300.vsdx", {{"Page-1", false}}, {"tunnel-300.png"}, {1}},
        {"two foreground pages and a background page",
         "tunnel-300.vsdx",
         {{"Page-1", false}, {"Back", true}, {"Page-2", false}},
         {"tunnel-300-Page-1.png", "tunnel-300-Page-2.png"},
         {1, 2}},
        {"one foreground page and a background page count two pages",
         "tunnel-300.vsdx",
         {{"Background-1", true}, {"Plan", false}},
         {"tunnel-300-Plan.png"},
         {1}},
        {"a dot in the page name stays",
         "tunnel-300.vsdx",
         {{"Plan.A", false}, {"Plan.B", false}},
         {"tunnel-300-Plan.A.png", "tunnel-300-Plan.B.png"},
         {1, 2}},
        {"a dot in the stem stays",
         "run.final-300.vsdx",
         {{"Page-1", false}, {"Page-2", false}},
         {"run.final-300-Page-1.png", "run.final-300-Page-2.png"},
         {1, 2}},
        {"one page with a dotted stem", "run.final-300.vsdx", {{"Page-1", false}}, {"run.final-300.png"}, {1}},
        {"only a background page: no picture", "tunnel-300.vsdx", {{"Back", true}}, {}, {}},
    };
    // Only a path to build names from; nothing is read or written there.
    const fs::path folder = "/data/runs";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pictures = detail::picture_names(folder / c.diagram, c.pages);
        ASSERT_EQ(pictures.size(), c.png.size());
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_EQ(pictures[i].png, folder / c.png[i]);
            std::string svg = c.png[i];
            // Swaps the trailing ".png" (4 characters) for ".svg": both pictures of a page share a
            // stem.
            svg.replace(svg.size() - 4, 4, ".svg");
            EXPECT_EQ(pictures[i].svg, folder / svg);
            EXPECT_EQ(pictures[i].foreground, c.foreground[i]);
            // Every picture points back at a page whose background flag is clear.
            EXPECT_FALSE(c.pages[pictures[i].page - 1].background);
        }
    }
}

// ---- The page index ----------------------------------------------------------------

TEST(ReadPages, NamesAndBackgroundFlagsInIndexOrder) {
    TempDir dir;
    const fs::path diagram = dir / "d.vsdx";
    // The IDs run 4, 0, 9, so a result in 0, 1, 2 order shows that pages follow the index order,
    // not their IDs.
    write_package(diagram,
                  {{"visio/document.xml", "<VisioDocument/>"},
                   {"visio/pages/pages.xml", page_index("<Page ID='4' NameU='Back' Name='Hintergrund' Background='1'/>"
                                                        "<Page ID='0' NameU='Page-1' Name='Plan.A' BackPage='4'/>"
                                                        "<Page ID='9' NameU='Page-3'/>")}});
    const auto pages = detail::read_pages(diagram);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].name, "Hintergrund");  // the local name, as the application shows it
    EXPECT_TRUE(pages[0].background);
    EXPECT_EQ(pages[1].name, "Plan.A");
    EXPECT_FALSE(pages[1].background);
    EXPECT_EQ(pages[2].name, "Page-3");  // no local name: the universal one
    EXPECT_FALSE(pages[2].background);
}

TEST(ReadPages, FailuresNameTheFileAndTheCause) {
    TempDir dir;
    const fs::path no_index = dir / "no-index.vsdx";
    write_package(no_index, {{"visio/document.xml", "<VisioDocument/>"}});
    const fs::path broken = dir / "broken.vsdx";
    // The Page element is never closed. pugixml reports the offset of the name in the closing
    // Pages tag: 7 bytes for <Pages>, 15 for the Page element, 2 for "</", giving 24.
    write_package(broken, {{"visio/pages/pages.xml", "<Pages><Page Name='A'></Pages>"}});
    const fs::path not_zip = dir / "text.vsdx";
    write_file(not_zip, "not a package");

    struct Case {
        fs::path file;
        std::string message;
    };
    for (const Case& c : {
             Case{no_index, no_index.string() + " has no page index visio/pages/pages.xml"},
             Case{broken, "the page index visio/pages/pages.xml of " + broken.string() +
                              " is not well-formed XML: Start-end tags mismatch at byte 24"},
             Case{not_zip, "Cannot read the VSDX package " + not_zip.string() + ": it is not a ZIP archive"},
         }) {
        // Messages are compared whole, so each must name both the file and the cause.
        try {
            detail::read_pages(c.file);
            ADD_FAILURE() << "no failure for " << c.file;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A one-page diagram package, enough for the page index.
fs::path small_diagram(const fs::path& path) {
    // Holds only the page index. That is enough for read_pages, and for the tests whose programs
    // never open the package.
    write_package(path, {{"visio/pages/pages.xml", page_index("<Page ID='0' NameU='Page-1' Name='Page-1'/>")}});
    return path;
}

#ifndef _WIN32

// ---- Conversion through LibreOffice -------------------------------------------------

bool has_soffice() { return find_program("soffice") && find_program("pdftocairo"); }

// GTEST_SKIP returns from the test body, so the macro must come first in a test, before any work.
// Both programs are needed, because pictures are made from the PDF.
#define KV_SOFFICE_OR_SKIP()                                                                      \
    if (!has_soffice())                                                                           \
    GTEST_SKIP() << "LibreOffice Draw (soffice) or pdftocairo is not installed (Debian packages " \
                    "libreoffice-draw-nogui and poppler-utils); skipping this test"

// rfind with position 0 tests only for a match at the start, that is, a prefix test.
bool is_pdf(const std::string& bytes) { return bytes.rfind("%PDF-", 0) == 0; }
// Compares the fixed signature that every PNG file begins with.
bool is_png(const std::string& bytes) { return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }
// A well-formed XML document whose root element is svg.
bool is_svg(const std::string& bytes) {
    pugi::xml_document doc;
    return doc.load_buffer(bytes.data(), bytes.size()) && std::string_view(doc.document_element().name()) == "svg";
}

// The number of pages of a PDF, as pdfinfo (poppler-utils, like pdftocairo)
// sees it; -1 when it cannot say.
int pdf_pages(const fs::path& pdf) {
    // Returns -1 when pdfinfo is not found. A 30-second limit keeps a stuck run from hanging the
    // test.
    auto pdfinfo = find_program("pdfinfo");
    if (!pdfinfo) return -1;
    ChildOptions o;
    o.capture_output = true;
    o.time_limit = std::chrono::seconds(30);
    ChildResult r = run_child({pdfinfo->string(), pdf.string()}, o);
    const std::size_t at = r.output.find("Pages:");
    // Output without a "Pages:" field also gives -1.
    if (at == std::string::npos) return -1;
    // The 6 skips "Pages:". atoi passes over the spaces before the number.
    return std::atoi(r.output.c_str() + at + 6);
}

// "-" sends the text to standard output, which is captured. The result is empty when pdftotext is
// not found.
std::string pdf_text(const fs::path& pdf) {
    auto pdftotext = find_program("pdftotext");
    if (!pdftotext) return "";
    ChildOptions o;
    o.capture_output = true;
    o.time_limit = std::chrono::seconds(30);
    return run_child({pdftotext->string(), pdf.string(), "-"}, o).output;
}

// Sorted, so listings compare equal whatever order the directory gives.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LibreOfficeExport, TwoPageDiagramGivesPdfAndOnePictureOfEachPage) {
    KV_SHARED_DATA_OR_SKIP(shared);
    KV_SOFFICE_OR_SKIP();
    TempDir dir;
    const fs::path diagram = dir / "test12_colors-300.vsdx";
    // The copy takes a run-style name with a time suffix. The outputs are named from this stem,
    // not from the shared file's name.
    fs::copy_file(shared / "vsdx" / "test12_colors.vsdx", diagram);
    const std::string before = read_file(diagram);

    Lines gui;
    convert_visio(diagram, {"Visio", "visio_2_pdf", "visio_2_png", "visio_2_svg"}, &gui);

    EXPECT_EQ(gui.lines, (std::vector<std::string>{
                             "Preparing to convert Visio files test12_colors-300.vsdx",
                             "Creating PDF of test12_colors-300.vsdx",
                             "Created PDF of test12_colors-300.vsdx",
                             "Created png or svg or both of test12_colors-300.vsdx",
                         }));
    // Nothing else is left in the folder: no temporary file, no profile.
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<std::string>{"test12_colors-300-Page-1.png", "test12_colors-300-Page-1.svg",
                                        "test12_colors-300-Page-2.png", "test12_colors-300-Page-2.svg",
                                        "test12_colors-300.pdf", "test12_colors-300.vsdx"}));
    // Converting must leave the diagram unchanged, byte for byte.
    EXPECT_EQ(read_file(diagram), before);
    const std::string pdf = read_file(dir / "test12_colors-300.pdf");
    EXPECT_TRUE(is_pdf(pdf));
    EXPECT_EQ(pdf_pages(dir / "test12_colors-300.pdf"), 2);
    for (const char* page : {"Page-1", "Page-2"}) {
        SCOPED_TRACE(page);
        const std::string stem = std::string("test12_colors-300-") + page;
        EXPECT_TRUE(is_png(read_file(dir / (stem + ".png"))));
        EXPECT_TRUE(is_svg(read_file(dir / (stem + ".svg"))));
    }
}

// test12_colors.vsdx with its first page made a background page (listed
// first) under its second page, whose text is changed so that it shows
// where it is drawn.
void make_background_diagram(const fs::path& from, const fs::path& to) {
    // The rewrite relies on Page-1's element coming before Page-2's in the index. first is the
    // start of Page-1, second the start of Page-2, and end the closing tag. Swapping the two
    // slices puts Page-2 first. Each element's leading attributes are replaced by new ones, and
    // the rest of the element is kept.
    Members members = read_package(from);
    for (auto& [name, bytes] : members) {
        if (name == "visio/pages/pages.xml") {
            const std::string fg = "<Page ID='0' NameU='Page-1' Name='Page-1'";
            const std::string bg = "<Page ID='4' NameU='Page-2' Name='Page-2'";
            // ASSERT in this void helper returns only from the helper. The caller checks
            // HasFatalFailure before going on.
            ASSERT_NE(bytes.find(fg), std::string::npos);
            ASSERT_NE(bytes.find(bg), std::string::npos);
            // The second page element goes first, as the background.
            const std::size_t first = bytes.find("<Page ");
            const std::size_t second = bytes.find(bg);
            const std::size_t end = bytes.find("</Pages>");
            std::string back = bytes.substr(second, end - second);
            std::string front = bytes.substr(first, second - first);
            back.replace(0, bg.size(), "<Page ID='4' NameU='Back' Name='Back' Background='1'");
            front.replace(0, fg.size(), "<Page ID='0' NameU='Plan' Name='Plan' BackPage='4'");
            bytes = bytes.substr(0, first) + back + front + bytes.substr(end);
        }
        if (name == "visio/pages/page1.xml") {
            const std::size_t at = bytes.find("Fill Color");
            ASSERT_NE(at, std::string::npos);
            // Replaces the 10 characters of the first "Fill Color" with a marker word. The PDF
            // text search can then show that page 1 was drawn.
            bytes.replace(at, 10, "FOREGROUNDMARK");
        }
    }
    // Members are written back in their original order.
    write_package(to, members);
}

TEST(LibreOfficeExport, BackgroundPageGivesNoPictureAndNoPdfPage) {
    KV_SHARED_DATA_OR_SKIP(shared);
    KV_SOFFICE_OR_SKIP();
    TempDir dir;
    const fs::path diagram = dir / "run.final-300.vsdx";
    make_background_diagram(shared / "vsdx" / "test12_colors.vsdx", diagram);
    if (HasFatalFailure()) return;
    // The package still lists two pages, one of them a background.
    ASSERT_EQ(detail::read_pages(diagram).size(), 2u);

    Lines gui;
    // PNG is asked for before PDF. The status lines still show the PDF made first, since the
    // pictures are made from it.
    convert_visio(diagram, {"visio_2_png", "visio_2_pdf"}, &gui);

    EXPECT_EQ(gui.lines, (std::vector<std::string>{
                             "Preparing to convert Visio files run.final-300.vsdx",
                             "Creating PDF of run.final-300.vsdx",
                             "Created PDF of run.final-300.vsdx",
                             "Created png or svg or both of run.final-300.vsdx",
                         }));
    // Two pages in all, so the one picture carries its page's name.
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<std::string>{"run.final-300-Plan.png", "run.final-300.pdf", "run.final-300.vsdx"}));
    EXPECT_TRUE(is_png(read_file(dir / "run.final-300-Plan.png")));
    // The PDF holds the foreground page (with its background under it) and
    // not the background page on its own.
    EXPECT_EQ(pdf_pages(dir / "run.final-300.pdf"), 1);
    const std::string text = pdf_text(dir / "run.final-300.pdf");
    EXPECT_NE(text.find("FOREGROUNDMARK"), std::string::npos) << text;
}

TEST(LibreOfficeExport, PdfAloneGivesNoPictures) {
    KV_SHARED_DATA_OR_SKIP(shared);
    KV_SOFFICE_OR_SKIP();
    TempDir dir;
    const fs::path diagram = dir / "tunnel-300.vsdx";
    fs::copy_file(shared / "vsdx" / "test12_colors.vsdx", diagram);
    // An earlier PDF is replaced whole.
    write_file(dir / "tunnel-300.pdf", "an earlier PDF");

    Lines gui;
    convert_visio(diagram, {"visio_2_pdf"}, &gui);

    EXPECT_EQ(gui.lines, (std::vector<std::string>{
                             "Preparing to convert Visio files tunnel-300.vsdx",
                             "Creating PDF of tunnel-300.vsdx",
                             "Created PDF of tunnel-300.vsdx",
                         }));
    // No picture appears, so a PDF is made without any png or svg files beside it.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"tunnel-300.pdf", "tunnel-300.vsdx"}));
    EXPECT_TRUE(is_pdf(read_file(dir / "tunnel-300.pdf")));
}

// ---- Failures of the steps -----------------------------------------------------------

// Sets an environment variable for the time of a test.
class ScopedEnv {
public:
    // Remembers any earlier value so that the destructor can restore it. When the variable was
    // unset before, it is unset again. name_ is kept as a pointer, so the name must outlive the
    // object.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A shell script standing in for a program.
fs::path fake_program(const fs::path& path, const std::string& body) {
    // owner_all gives the owner read, write and execute, so the script can be run directly through
    // its #! line.
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// A stand-in for soffice that writes what LibreOffice would into --outdir.
const char* kFakeSoffice = R"(out=""; prev=""; for a in "$@"; do [ "$prev" = "--outdir" ] && out="$a"; prev="$a"; done
mkdir -p "$out"; name=$(basename "$prev"); printf '%%PDF-1.5 fake\n' > "$out/${name%.*}.pdf"
)";

TEST(LibreOfficeExport, MissingSofficeGivesTheErrorLineAndItsCause) {
    TempDir dir;
    const fs::path diagram = small_diagram(dir / "tunnel-300.vsdx");
    TempDir empty;
    // PATH names an empty folder, so no program can be found by name. The old PATH comes back when
    // the test ends.
    ScopedEnv path("PATH", empty.path().string());

    Lines gui;
    convert_visio(diagram, {"visio_2_pdf", "visio_2_png"}, &gui);

    EXPECT_EQ(gui.lines, (std::vector<std::string>{
                             "Preparing to convert Visio files tunnel-300.vsdx",
                             "Error creating PDF or PNG for " + diagram.string(),
                             "Converting tunnel-300.vsdx: soffice is not installed: it was not found on the PATH "
                             "(install the Debian package libreoffice-draw-nogui).",
                         }));
    // The failure writes nothing beside the diagram.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"tunnel-300.vsdx"}));
}

TEST(LibreOfficeExport, FailedStepsNameTheirCauseAndKeepEarlierFiles) {
    struct Case {
        const char* what;
        std::string soffice;     // script body
        std::string pdftocairo;  // script body
        std::vector<std::string> options;
        // The line texts are compared after each placeholder is replaced by the full path that the
        // case uses.
        std::vector<std::string> lines_after_preparing;  // {diagram} stands for the full path
        bool pdf_replaced;
    };
    const std::vector<Case> cases = {
        {"soffice fails with a message",
         "echo 'Warning: failed to launch javaldx'; echo 'Error: source file could not be loaded' >&2; exit 3\n",
         "exit 0\n",
         {"visio_2_pdf"},
         {"Creating PDF of t.vsdx", "Error creating PDF or PNG for {diagram}",
          "Converting t.vsdx: soffice ended with exit status 3 while converting t.vsdx to PDF "
          "(its last line: Error: source file could not be loaded)."},
         false},
        {"soffice ends well but writes nothing",
         "exit 0\n",
         "exit 0\n",
         {"visio_2_pdf"},
         {"Creating PDF of t.vsdx", "Error creating PDF or PNG for {diagram}",
          "Converting t.vsdx: soffice made no PDF of {diagram} (LibreOffice Draw could not read the diagram)."},
         false},
        {"pdftocairo fails after the PDF",
         kFakeSoffice,
         "echo 'Syntax Error: broken page' >&2; exit 1\n",
         {"visio_2_pdf", "visio_2_svg"},
         {"Creating PDF of t.vsdx", "Created PDF of t.vsdx", "Error creating PDF or PNG for {diagram}",
          "Converting t.vsdx: pdftocairo ended with exit status 1 while making the SVG picture of page 1 of t.vsdx "
          "(its last line: Syntax Error: broken page)."},
         true},
        {"pdftocairo ends well but writes nothing",
         kFakeSoffice,
         "exit 0\n",
         {"visio_2_png"},
         {"Error creating PDF or PNG for {diagram}",
          "Converting t.vsdx: pdftocairo reported success but wrote no png file for {png}."},
         false},
    };
    // Each case gets fresh folders, an earlier t.pdf and an earlier t.png.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path diagram = small_diagram(dir / "t.vsdx");
        write_file(dir / "t.pdf", "an earlier PDF");
        write_file(dir / "t.png", "an earlier PNG");
        TempDir bin;
        // Tools with explicit paths take the place of any lookup on PATH.
        LibreOfficeExporter::Tools tools;
        tools.soffice = fake_program(bin / "soffice", c.soffice).string();
        tools.pdftocairo = fake_program(bin / "pdftocairo", c.pdftocairo).string();
        LibreOfficeExporter exporter(tools);

        Lines gui;
        exporter.convert(diagram, c.options, &gui);

        std::vector<std::string> expected = {"Preparing to convert Visio files t.vsdx"};
        for (std::string line : c.lines_after_preparing) {
            for (auto [key, value] : {std::pair<std::string, std::string>{"{diagram}", diagram.string()},
                                      {"{png}", (dir / "t.png").string()}}) {
                // Replaces every occurrence of the key. at is assigned in the condition before
                // each use.
                for (std::size_t at; (at = line.find(key)) != std::string::npos;) line.replace(at, key.size(), value);
            }
            expected.push_back(line);
        }
        EXPECT_EQ(gui.lines, expected);
        // Only the third case keeps the PDF that the script wrote. The fourth asks for PNG alone,
        // so the PDF made along the way does not replace t.pdf.
        EXPECT_EQ(read_file(dir / "t.pdf"), c.pdf_replaced ? "%PDF-1.5 fake\n" : "an earlier PDF");
        EXPECT_EQ(read_file(dir / "t.png"), "an earlier PNG");
        // No leftovers, whichever step failed.
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"t.pdf", "t.png", "t.vsdx"}));
    }
}

// An export stopped by a signal cannot remove its work folder; the next
// export removes the folders of processes that have ended, and only those.
TEST(LibreOfficeExport, WorkFoldersOfEndedRunsAreRemovedByTheNextExport) {
    TempDir dir;
    TempDir tmp;
    TempDir bin;
    const fs::path diagram = small_diagram(dir / "t.vsdx");
    // An empty saved value is treated as unset when TMPDIR is restored below.
    const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // The child ends at once and waitpid reaps it. Its pid is then the pid of an ended process.
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    // Folder names carry the owning pid after "kelvane-export-". The stale folder has the ended
    // child's pid, the live one has this process's pid, and other has no pid in its name.
    const fs::path stale = tmp / ("kelvane-export-" + std::to_string(ended) + "-Ab12Cd");
    const fs::path live = tmp / ("kelvane-export-" + std::to_string(getpid()) + "-Ef34Gh");
    const fs::path other = tmp / "kelvane-export-notes";
    for (const fs::path& p : {stale, live, other}) {
        fs::create_directories(p / "profile");
        write_file(p / "profile" / "registrymodifications.xcu", "<x/>");
    }

    LibreOfficeExporter::Tools tools;
    tools.soffice = fake_program(bin / "soffice", kFakeSoffice).string();
    tools.pdftocairo = fake_program(bin / "pdftocairo", "exit 0\n").string();
    Lines gui;
    LibreOfficeExporter(tools).convert(diagram, {"visio_2_pdf"}, &gui);
    // TMPDIR is restored before the checks, so a failed EXPECT cannot leave it pointing at the
    // temporary folder.
    if (saved.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", saved.c_str(), 1);

    EXPECT_TRUE(fs::exists(dir / "t.pdf")) << ::testing::PrintToString(gui.lines);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    // The export's own folder is gone too.
    EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{live.filename().string(), other.filename().string()}));
}

// True while the process runs (a zombie counts as ended).
bool running(pid_t pid) {
    // The state letter follows ") " in /proc/<pid>/stat. rfind finds the last ')', since the
    // command name inside the parentheses may itself hold one. A process whose stat cannot be read
    // counts as not running.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(LibreOfficeExport, SofficeThatHangsIsStoppedWithEverythingItStarted) {
    TempDir dir;
    const fs::path diagram = small_diagram(dir / "t.vsdx");
    TempDir bin;
    const fs::path pid_file = bin / "helper.pid";
    LibreOfficeExporter::Tools tools;
    // The stand-in starts a helper of its own, as soffice does, and hangs.
    tools.soffice =
        fake_program(bin / "soffice", "sleep 300 &\necho $! > '" + pid_file.string() + "'\nwait\n").string();
    // 1000 ms is reported as "1 s" in the timeout line.
    tools.soffice_limit = std::chrono::milliseconds(1000);
    LibreOfficeExporter exporter(tools);

    Lines gui;
    exporter.convert(diagram, {"visio_2_pdf"}, &gui);

    EXPECT_EQ(gui.lines, (std::vector<std::string>{
                             "Preparing to convert Visio files t.vsdx",
                             "Creating PDF of t.vsdx",
                             "Error creating PDF or PNG for " + diagram.string(),
                             "Converting t.vsdx: soffice timed out after 1 s while converting t.vsdx to PDF and was "
                             "stopped.",
                         }));
    const pid_t helper = std::atoi(read_file(pid_file).c_str());
    ASSERT_GT(helper, 0);
    // The helper was killed with its group; give the system a moment to
    // deliver the signal.
    for (int i = 0; i < 50 && running(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running(helper));
    // Kills the helper if it survived, so a failed test does not leave a 300-second sleep behind.
    if (running(helper)) kill(helper, SIGKILL);
}

// ---- Opening -------------------------------------------------------------------------

TEST(OpenDiagram, StartsTheOpenerWithoutWaitingForIt) {
    TempDir dir;
    const fs::path diagram = small_diagram(dir / "tunnel-300.vsdx");
    TempDir bin;
    const fs::path args = bin / "args", release = bin / "release", done = bin / "done";
    // Writes its argument, then waits (at most 10 s) for the test to let it end.
    const std::string body = "printf '%s' \"$1\" > '" + args.string() + "'\ni=0; while [ ! -e '" + release.string() +
                             "' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\ntouch '" + done.string() + "'\n";
    LibreOfficeExporter::Tools tools;
    tools.opener = fake_program(bin / "opener", body).string();
    LibreOfficeExporter exporter(tools);

    Lines gui;
    exporter.open(diagram, &gui);

    // Had open() waited for the opener, the opener would have ended already.
    EXPECT_FALSE(fs::exists(done));
    EXPECT_EQ(gui.lines, (std::vector<std::string>{"Opening tunnel-300.vsdx in Visio."}));
    // Releasing the opener lets it end. The loop then waits at most 250 × 20 ms, 5 s, for done.
    write_file(release, "");
    for (int i = 0; i < 250 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The opener receives the diagram's full path as its only argument.
    EXPECT_EQ(read_file(args), diagram.string());
}

TEST(OpenDiagram, FailuresGiveTheErrorLineAndTheCause) {
    TempDir dir;
    const fs::path diagram = small_diagram(dir / "tunnel-300.vsdx");
    struct Case {
        const char* what;
        fs::path diagram;
        std::string opener;
        std::string cause;
    };
    // A bare name is looked up on PATH, so kv-no-such-opener is reported as not installed. With
    // /bin/true as the opener, only the missing diagram can fail, and it is checked before
    // anything starts.
    const std::vector<Case> cases = {
        {"no opener", diagram, "kv-no-such-opener",
         "Opening tunnel-300.vsdx: kv-no-such-opener is not installed: it was not found on the PATH (install the "
         "Debian package xdg-utils)."},
        {"no diagram", dir / "gone.vsdx", "/bin/true",
         "Opening gone.vsdx: the diagram " + (dir / "gone.vsdx").string() + " does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibreOfficeExporter::Tools tools;
        tools.opener = c.opener;
        LibreOfficeExporter exporter(tools);
        Lines gui;
        exporter.open(c.diagram, &gui);
        // Every failure gives three lines: the opening line, the error line with the full path,
        // and the cause.
        EXPECT_EQ(gui.lines, (std::vector<std::string>{"Opening " + c.diagram.filename().string() + " in Visio.",
                                                       "Error Openning " + c.diagram.string(), c.cause}));
    }
}

#else

// Windows: the diagram is exported and opened by the drawing application
// through its automation interface. Where it is not installed (as under
// Wine), each step gives its one error line and its cause, and writes nothing.
TEST(AutomationExport, WithoutTheDrawingApplicationEachStepGivesItsErrorLineAndWritesNothing) {
    TempDir dir;
    const fs::path diagram = small_diagram(dir / "tunnel-300.vsdx");
    {
        Lines gui;
        convert_visio(diagram, {"visio_2_pdf", "visio_2_png", "visio_2_svg"}, &gui);
        // Exactly three lines: the preparing line, the error line and the cause.
        ASSERT_EQ(gui.lines.size(), 3u) << ::testing::PrintToString(gui.lines);
        EXPECT_EQ(gui.lines[0], "Preparing to convert Visio files tunnel-300.vsdx");
        EXPECT_EQ(gui.lines[1], "Error creating PDF or PNG for " + utf8_of(diagram));
        // Only the cause's prefix and the application name in it are fixed. The rest comes from
        // the failed automation call.
        EXPECT_EQ(gui.lines[2].rfind("Converting tunnel-300.vsdx: ", 0), 0u) << gui.lines[2];
        EXPECT_NE(gui.lines[2].find("Visio"), std::string::npos) << gui.lines[2];
    }
    {
        Lines gui;
        open_visio(diagram, &gui);
        ASSERT_EQ(gui.lines.size(), 3u) << ::testing::PrintToString(gui.lines);
        EXPECT_EQ(gui.lines[0], "Opening tunnel-300.vsdx in Visio.");
        EXPECT_EQ(gui.lines[1], "Error Openning " + utf8_of(diagram));
        EXPECT_EQ(gui.lines[2].rfind("Opening tunnel-300.vsdx: ", 0), 0u) << gui.lines[2];
    }
    // Nothing but the diagram in its folder: no export, no temporary file.
    std::vector<std::string> names;
    // Names are taken as UTF-8, matching the strings they are compared with.
    for (const fs::directory_entry& e : fs::directory_iterator(dir.path())) names.push_back(utf8_filename(e.path()));
    EXPECT_EQ(names, std::vector<std::string>{"tunnel-300.vsdx"});
}

#endif  // _WIN32

}  // namespace
}  // namespace kv
