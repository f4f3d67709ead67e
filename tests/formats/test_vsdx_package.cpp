// VSDX packages: which members are page parts, reading them, and writing a
// new package from a template, on small packages made here.
#include <zip.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KV_vsdx_package.h"
#include "kv_test_support.h"
#include "vsdx_test_support.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Names are checked as whole strings against one rule. A name must start with "visio/pages/", be
// followed by a folder-free name of two or more characters, and end in one of four characters.
// Case matters.
TEST(VsdxPackage, TakesAsPagePartsTheMembersDirectlyInThePagesFolderEndingInOneOfFourCharacters) {
    struct Case {
        const char* name;
        bool page;
    };
    // Each case gives a member name and whether it counts as a page part.
    const Case cases[] = {
        {"visio/pages/page1.xml", true},
        {"visio/pages/pages.xml", true},
        {"visio/pages/notes.xmlx", true},  // the last character is x
        {"visio/pages/a.", true},
        {"visio/pages/ml", true},
        {"visio/pages/readme.txt", false},
        {"visio/pages/page1.xml.rels", false},
        {"visio/pages/_rels/page1.xml.rels", false},
        {"visio/pages/sub/page1.xml", false},
        {"visio/pages/x", false},  // one character: [^/]+ and the last class need two
        {"visio/pages/", false},
        {"visio/pages/page1.XML", false},
        {"Visio/pages/page1.xml", false},
        {"xvisio/pages/page1.xml", false},  // matched from the first character
        {"visio/masters/master1.xml", false},
        {"visio/pages/page1.xml/", false},
    };
    // The name is printed with each failure so that the failing case can be seen.
    for (const Case& c : cases) EXPECT_EQ(is_page_part_name(c.name), c.page) << c.name;
}

// The members are mixed so that page parts come between relationship parts, a non-page file and a
// stored member.
TEST(VsdxPackage, ReadsThePagePartsInArchiveOrderAndOneMemberByName) {
    TempDir dir;
    const fs::path pkg = dir / "drawing.vsdx";
    test::write_zip(pkg, {
                             {"[Content_Types].xml", "<Types/>"},
                             {"visio/pages/page2.xml", "<PageContents>two</PageContents>"},
                             {"visio/pages/_rels/page2.xml.rels", "<Relationships/>"},
                             {"visio/pages/readme.txt", "not a page"},
                             {"visio/pages/pages.xml", "<Pages/>", ZIP_CM_STORE},
                             {"visio/pages/notes.xmlx", "taken by its last character"},
                             {"visio/pages/page1.xml", "<PageContents>one</PageContents>"},
                         });
    // Page parts keep archive order: page2 comes before page1, so they are not sorted. The
    // relationship part and the readme are left out.
    const std::vector<PackagePart> parts = read_page_parts(pkg);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].name, "visio/pages/page2.xml");
    EXPECT_EQ(parts[0].bytes, "<PageContents>two</PageContents>");
    EXPECT_EQ(parts[1].name, "visio/pages/pages.xml");
    // The stored member comes back with the same bytes as the deflated ones.
    EXPECT_EQ(parts[1].bytes, "<Pages/>");
    EXPECT_EQ(parts[2].name, "visio/pages/notes.xmlx");
    EXPECT_EQ(parts[3].name, "visio/pages/page1.xml");
    EXPECT_EQ(parts[3].bytes, "<PageContents>one</PageContents>");

    // Any member can be read by name, not just page parts. A missing name gives nullopt rather
    // than an error.
    EXPECT_EQ(read_package_member(pkg, "visio/pages/_rels/page2.xml.rels"), "<Relationships/>");
    EXPECT_EQ(read_package_member(pkg, "visio/pages/page3.xml"), std::nullopt);

    // A package without pages has no page parts.
    test::write_zip(dir / "empty.vsdx", {{"[Content_Types].xml", "<Types/>"}});
    // A package with no page parts is read without error and gives an empty list.
    EXPECT_TRUE(read_page_parts(dir / "empty.vsdx").empty());
}

// Returns the PackageError message, or "no error" if reading succeeds.
std::string read_error(const fs::path& p) {
    try {
        read_page_parts(p);
    } catch (const PackageError& e) {
        return e.what();
    }
    return "no error";
}

TEST(VsdxPackage, AFileThatIsNotAPackageIsAClearError) {
    TempDir dir;
    test::write_file(dir / "notes.vsdx", "These are notes, not a drawing.\n");
    test::write_file(dir / "empty.vsdx", "");
    fs::create_directory(dir / "folder.vsdx");
    // A real package cut short: its central directory is gone.
    test::write_zip(dir / "whole.vsdx", {{"visio/pages/page1.xml", test::noise(4000)}});
    const std::string whole = test::read_file(dir / "whole.vsdx");
    test::write_file(dir / "cut.vsdx", whole.substr(0, whole.size() / 2));

    // The file as the system names it, with its own separators.
    const auto reading = [&](const char* name) { return "Cannot read the VSDX package " + (dir / name).string(); };
    // Each kind of failure has its own wording. The empty file is named as empty, and the cut
    // package reads like plain text, as not a ZIP archive.
    EXPECT_EQ(read_error(dir / "missing.vsdx"), reading("missing.vsdx") + ": the file does not exist");
    EXPECT_EQ(read_error(dir / "folder.vsdx"), reading("folder.vsdx") + ": it is a folder, not a file");
    EXPECT_EQ(read_error(dir / "empty.vsdx"), reading("empty.vsdx") + ": the file is empty; it is not a ZIP archive");
    EXPECT_EQ(read_error(dir / "notes.vsdx"), reading("notes.vsdx") + ": it is not a ZIP archive");
    EXPECT_EQ(read_error(dir / "cut.vsdx"), reading("cut.vsdx") + ": it is not a ZIP archive");
    // Reading one member opens the archive the same way, so it fails the same way.
    EXPECT_THROW(read_package_member(dir / "notes.vsdx", "visio/pages/page1.xml"), PackageError);

    // A member whose bytes were damaged after it was packed: its checksum fails.
    std::string damaged = test::read_file(dir / "whole.vsdx");
    // The name is 21 characters long, so this points just after the member name in its local
    // header. Then +100 lands well inside the 4000 noise bytes.
    const std::size_t data = damaged.find("visio/pages/page1.xml") + 21;
    // XOR with 0x55 changes the stored byte, so its checksum no longer matches.
    damaged[data + 100] = static_cast<char>(damaged[data + 100] ^ 0x55);
    test::write_file(dir / "damaged.vsdx", damaged);
    const std::string e = read_error(dir / "damaged.vsdx");
    const std::string want = reading("damaged.vsdx") + ": the member visio/pages/page1.xml is damaged (";
    // Only the prefix is compared, because the text in the parentheses comes from the ZIP library.
    EXPECT_EQ(e.substr(0, want.size()), want) << e;
}

// A template with the kinds of members a real one has: stored and deflated
// members, a binary one, an empty one, relationship parts, DOS and Unix
// attributes and dates of their own.
std::vector<test::ZipMember> template_members() {
    // DOS attributes 0x20 and 0x21 are the archive bit, and the archive bit with read-only. The
    // Unix entry keeps mode 0100644 in the upper 16 bits.
    return {
        {"[Content_Types].xml", "<Types/>", ZIP_CM_DEFLATE, test::local_time(2019, 3, 4, 5, 6, 8), ZIP_OPSYS_DOS, 0x20},
        {"visio/pages/page1.xml", "<PageContents>old one</PageContents>", ZIP_CM_DEFLATE,
         test::local_time(2019, 3, 4, 5, 6, 10)},
        {"docProps/thumbnail.emf", test::noise(3000), ZIP_CM_STORE, test::local_time(1980, 1, 1, 0, 0, 0),
         ZIP_OPSYS_DOS, 0x21},
        {"visio/pages/_rels/page1.xml.rels", "<Relationships/>", ZIP_CM_DEFLATE,
         test::local_time(2021, 12, 31, 23, 59, 58), ZIP_OPSYS_UNIX, 0100644u << 16},
        {"docProps/empty.xml", "", ZIP_CM_STORE, test::local_time(2020, 7, 1, 12, 0, 0)},
        {"visio/pages/pages.xml", "<Pages>old</Pages>", ZIP_CM_STORE, test::local_time(2019, 3, 4, 5, 6, 12)},
        {"visio/windows.xml", "<Windows/>", ZIP_CM_DEFLATE, test::local_time(2019, 3, 4, 5, 6, 14)},
    };
}

TEST(VsdxPackage, WritesTheTemplatesOtherMembersAsTheyWereAndThePagePartsLast) {
    TempDir dir;
    const auto members = template_members();
    test::write_zip(dir / "template.vsdx", members);
    test::write_file(dir / "diagram.vsdx", "an older diagram");
    const std::vector<PackagePart> parts = {
        {"visio/pages/pages.xml", "<Pages>new</Pages>"},
        {"visio/pages/page1.xml", "<PageContents>new one</PageContents>"},
    };
    // before and after bracket the write, so the times of the new parts can be checked.
    const std::time_t before = std::time(nullptr);
    write_package(dir / "template.vsdx", dir / "diagram.vsdx", parts);
    const std::time_t after = std::time(nullptr);

    const test::ZipContents out = test::read_zip(dir / "diagram.vsdx");
    // The new package carries this exact ten-byte archive comment.
    EXPECT_EQ(out.comment, "Kelvane 5K");
    EXPECT_EQ(out.comment.size(), 10u);
    // The expected order is the template's other members in their own order, then the parts in the
    // order they were given: pages.xml before page1.xml, which is not the template's order.
    std::vector<std::string> expected_names;
    for (const auto& m : members)
        if (m.name != "visio/pages/page1.xml" && m.name != "visio/pages/pages.xml") expected_names.push_back(m.name);
    expected_names.push_back("visio/pages/pages.xml");
    expected_names.push_back("visio/pages/page1.xml");
    ASSERT_EQ(out.names(), expected_names);

    for (const auto& got : out.members) {
        // Every member comes out deflated, including those the template stored.
        EXPECT_EQ(got.method, ZIP_CM_DEFLATE) << got.name;
        const auto* was = test::find(members, got.name);
        ASSERT_NE(was, nullptr);
        if (got.name == "visio/pages/page1.xml" || got.name == "visio/pages/pages.xml") {
            // parts[0] is pages.xml and parts[1] is page1.xml.
            EXPECT_EQ(got.bytes, got.name == "visio/pages/page1.xml" ? parts[1].bytes : parts[0].bytes);
            // DOS times count in steps of two seconds.
            EXPECT_GE(got.mtime, before - 2) << got.name;
            EXPECT_LE(got.mtime, after + 1) << got.name;
            continue;
        }
        // Untouched members keep their bytes, date, system and attributes.
        EXPECT_EQ(got.bytes, was->bytes) << got.name;
        EXPECT_EQ(got.mtime, was->mtime) << got.name;
        EXPECT_EQ(static_cast<int>(got.opsys), static_cast<int>(was->opsys)) << got.name;
        EXPECT_EQ(got.attributes, was->attributes) << got.name;
    }
    // The target is replaced without leaving any extra file in the folder.
    EXPECT_EQ(test::files_in(dir.path()), (std::vector<std::string>{"diagram.vsdx", "template.vsdx"}));

    // An independent reader agrees: every member's CRC, the raw DOS dates,
    // the Deflate method and the comment.
    KV_SKIP_WITHOUT_PYTHON();
    // An empty report means the independent reader found no difference.
    const std::string report = test::check_with_python(dir / "template.vsdx", dir / "diagram.vsdx", false);
    EXPECT_EQ(report, "");
}

TEST(VsdxPackage, ATemplateMayBeRewrittenInPlace) {
    TempDir dir;
    test::write_zip(dir / "drawing.vsdx", template_members());
    // Source and target are the same file. Because the result below is correct, the template must
    // be read before it is replaced.
    write_package(dir / "drawing.vsdx", dir / "drawing.vsdx", {{"visio/pages/page1.xml", "<PageContents/>"}});
    EXPECT_EQ(read_package_member(dir / "drawing.vsdx", "visio/pages/page1.xml"), "<PageContents/>");
    // The members that were not replaced survive the rewrite.
    EXPECT_EQ(read_package_member(dir / "drawing.vsdx", "docProps/thumbnail.emf"), template_members()[2].bytes);
}

// Returns the PackageError message, or "no error" if writing succeeds.
std::string write_error(const fs::path& source, const fs::path& target, const std::vector<PackagePart>& parts) {
    try {
        write_package(source, target, parts);
    } catch (const PackageError& e) {
        return e.what();
    }
    return "no error";
}

TEST(VsdxPackage, AFailedWriteLeavesTheTargetAsItWasAndNoTemporaryFile) {
    TempDir dir;
    test::write_zip(dir / "template.vsdx", template_members());
    test::write_file(dir / "notes.vsdx", "not a package");
    test::write_file(dir / "diagram.vsdx", "an older diagram");
    const auto reading = [](const fs::path& p) { return "Cannot read the VSDX package " + p.string(); };
    const auto writing = [](const fs::path& p) { return "Cannot write the VSDX package " + p.string(); };

    // Faults in the source are reported as reading errors that name the source. Faults in the
    // target are reported as writing errors that name the target.
    EXPECT_EQ(write_error(dir / "notes.vsdx", dir / "diagram.vsdx", {}),
              reading(dir / "notes.vsdx") + ": it is not a ZIP archive");
    EXPECT_EQ(write_error(dir / "missing.vsdx", dir / "diagram.vsdx", {}),
              reading(dir / "missing.vsdx") + ": the file does not exist");
    // Giving the same part twice fails when the second copy is added. The reason in parentheses
    // comes from the ZIP library.
    EXPECT_EQ(
        write_error(dir / "template.vsdx", dir / "diagram.vsdx",
                    {{"visio/pages/page1.xml", "<a/>"}, {"visio/pages/page1.xml", "<b/>"}}),
        writing(dir / "diagram.vsdx") + ": the member visio/pages/page1.xml cannot be added (file already exists)");
    EXPECT_EQ(write_error(dir / "template.vsdx", dir / "no-folder" / "diagram.vsdx", {}),
              writing(dir / "no-folder" / "diagram.vsdx") + ": no such file or folder when the new file was created");
    // None of the four failures touched the old diagram or left a file behind.
    EXPECT_EQ(test::read_file(dir / "diagram.vsdx"), "an older diagram");
    EXPECT_EQ(test::files_in(dir.path()), (std::vector<std::string>{"diagram.vsdx", "notes.vsdx", "template.vsdx"}));

    // A disk too small for the new package: the old diagram stays whole.
    const fs::path big_template = dir / "big.vsdx";
    // 256 KiB of noise cannot be packed into a 64 KiB disk.
    test::write_zip(big_template, {{"docProps/thumbnail.emf", test::noise(256 * 1024)},
                                   {"visio/pages/page1.xml", "<PageContents/>"}});
    // The check returns an empty string on success, or text that says what went wrong.
    KV_ON_SMALL_DISK(64 * 1024, [&](const fs::path& disk) -> std::string {
        test::write_file(disk / "diagram.vsdx", "an older diagram");
        const std::string e = write_error(big_template, disk / "diagram.vsdx", {{"visio/pages/page1.xml", "<a/>"}});
        const std::string want =
            "Cannot write the VSDX package " + (disk / "diagram.vsdx").string() + ": no space left on the device";
        if (e.substr(0, want.size()) != want) return "unexpected error: " + e;
        // The new package must not have been written over the old file.
        if (test::read_file(disk / "diagram.vsdx") != "an older diagram") return "the old diagram was changed";
        if (test::files_in(disk) != std::vector<std::string>{"diagram.vsdx"}) return "a temporary file was left";
        return "";
    });
}

}  // namespace
}  // namespace kv
