// Real drawings saved by a drawing program pass through read, parse, write
// and package unharmed, and another program still opens the result.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "KV_vsdx_package.h"
#include "KV_vsdx_xml.h"
#include "kv_test_platform.h"
#include "kv_test_python.h"
#include "kv_test_support.h"
#include "vsdx_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Drawings in the vsdx folder of the shared test data; the first test puts each one through the
// same checks, and the PDF test uses only the connectors drawing.
const char* const kDrawings[] = {"test2.vsdx", "test3_house.vsdx", "test4_connectors.vsdx", "test12_colors.vsdx",
                                 "test_master_multiple_child_shapes.vsdx"};

// Every page part parsed and written back, as the diagram writer does with
// the parts it changes.
std::vector<PackagePart> rewritten_pages(const fs::path& drawing) {
    std::vector<PackagePart> parts = read_page_parts(drawing);
    for (PackagePart& p : parts) {
        pugi::xml_document doc;
        // Parsing then serialising is the only change made to a page here, so any difference the
        // tests find comes from these two calls or from the package writer.
        parse_vsdx_xml(p.bytes, p.name, doc);
        p.bytes = serialise_vsdx_xml(doc);
    }
    return parts;
}

pugi::xml_document plain_parse(const std::string& bytes) {
    pugi::xml_document doc;
    // parse_ws_pcdata keeps text nodes that hold only blanks, so blanks between markers that were
    // dropped or added show up as a difference in the trees compared below.
    const auto r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; a failed parse still returns a document to compare.
    EXPECT_TRUE(r) << r.description() << " at byte " << r.offset;
    return doc;
}

TEST(VsdxRealDrawings, EveryDrawingPassesThroughParseSerialiseAndWriteUnharmed) {
    KV_SHARED_DATA_OR_SKIP(shared);
    const std::string lacks_python = test::python_lacks();
    test::TempDir dir;
    for (const char* name : kDrawings) {
        SCOPED_TRACE(name);
        const fs::path drawing = shared / "vsdx" / name;
        const fs::path written = dir / name;
        const std::vector<PackagePart> parts = rewritten_pages(drawing);
        ASSERT_FALSE(parts.empty());
        write_package(drawing, written, parts);

        const test::ZipContents before = test::read_zip(drawing);
        const test::ZipContents after = test::read_zip(written);
        // Expected member order: each part that is not a page keeps its place from the source, and
        // the rewritten page parts follow at the end in the order read_page_parts gave them.
        std::vector<std::string> expected;
        for (const auto& m : before.members)
            if (!is_page_part_name(m.name)) expected.push_back(m.name);
        for (const auto& p : parts) expected.push_back(p.name);
        EXPECT_EQ(after.names(), expected);

        for (const auto& m : after.members) {
            const test::ZipMember* was = test::find(before.members, m.name);
            ASSERT_NE(was, nullptr) << m.name;
            // Every member of the written package, changed or not, is expected to be stored with
            // deflate.
            EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;
            // Parts that are not pages must come through byte for byte, with the same time stamp
            // and attributes.
            if (!is_page_part_name(m.name)) {
                EXPECT_EQ(m.bytes, was->bytes) << m.name;
                EXPECT_EQ(m.mtime, was->mtime) << m.name;
                EXPECT_EQ(m.attributes, was->attributes) << m.name;
                continue;
            }
            const std::string decl = R"(<?xml version="1.0" encoding="utf-8"?>)";
            EXPECT_EQ(m.bytes.substr(0, decl.size()), decl) << m.name;
            // The search starts at 1 so the declaration at the front is skipped; a second
            // declaration anywhere later fails the check.
            EXPECT_EQ(m.bytes.find("<?xml", 1), std::string::npos) << m.name;
            const pugi::xml_document old_tree = plain_parse(was->bytes);
            const pugi::xml_document new_tree = plain_parse(m.bytes);
            // Trees are compared instead of bytes, because the writer may change quoting and the
            // declaration while the nodes stay the same.
            EXPECT_EQ(test::xml_difference(old_tree.document_element(), new_tree.document_element()), "") << m.name;
        }
        EXPECT_EQ(after.comment, "Kelvane 5K");
        if (lacks_python.empty()) {
            // The python check runs only when python_lacks gave an empty reason; otherwise it is
            // left out for each drawing and reported once after the loop.
            EXPECT_EQ(test::check_with_python(drawing, written, true), "");
        }
    }
    // Skipping after the loop rather than before it lets our own checks run on every drawing
    // first; the skip only records why the outside check could not run.
    if (!lacks_python.empty())
        GTEST_SKIP() << "the drawings passed our own checks; python's zipfile could not check them: " << lacks_python;
}

TEST(VsdxRealDrawings, AWrittenDrawingConvertsToPdf) {
    if (test::kWindows)
        GTEST_SKIP() << "converts with LibreOffice through a POSIX shell command line; a Windows build has neither "
                        "(the Linux build runs this check)";
    KV_SHARED_DATA_OR_SKIP(shared);
    const fs::path soffice = "/usr/bin/soffice";
    // A fixed path; when it is absent the test skips rather than fails.
    if (!fs::exists(soffice)) GTEST_SKIP() << soffice << " not found; the conversion check needs LibreOffice";
    test::TempDir dir;
    const fs::path drawing = shared / "vsdx" / "test4_connectors.vsdx";
    write_package(drawing, dir / "connectors.vsdx", rewritten_pages(drawing));
    // A profile directory inside the temp dir keeps the conversion apart from the user's own
    // settings, and timeout 180 stops a converter that hangs.
    const std::string cmd = "timeout 180 " + soffice.string() + " -env:UserInstallation=file://" +
                            (dir / "profile").string() + " --headless --convert-to pdf --outdir '" +
                            dir.path().string() + "' '" + (dir / "connectors.vsdx").string() + "' >/dev/null 2>&1";
    // A nonzero status covers a failed conversion as well as the timeout; the command is printed
    // so it can be rerun by hand.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string pdf = test::read_file(dir / "connectors.pdf");
    // The output must begin with the PDF header and be more than 1000 bytes, so an empty or
    // truncated file fails.
    EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
    EXPECT_GT(pdf.size(), 1000u);
}

}  // namespace
}  // namespace kv
