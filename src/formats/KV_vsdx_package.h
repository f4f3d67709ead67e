// VSDX packages (ZIP archives in the Open Packaging Conventions): reading
// the page parts of a template and writing a new package that keeps every
// other member of the template as it was and carries new page parts.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// One member of a package: its name in the archive and its bytes.
struct PackagePart {
    std::string name;
    std::string bytes;
};

// A package that cannot be read or written, or a part that is not XML. The
// text names the file (or part) and the cause.
class PackageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The fixed ASCII text of every written package's archive comment (10 bytes).
inline constexpr std::string_view kPackageComment = "Kelvane 5K";

// True for the members that are taken as page parts: a name that starts with
// "visio/pages/", has no further "/", and whose rest has at least two
// characters and ends in one of ".", "x", "m", "l". So the pages
// visio/pages/page1.xml and the page index visio/pages/pages.xml are taken,
// and so is visio/pages/notes.xmlx; visio/pages/readme.txt and the
// relationship part visio/pages/_rels/page1.xml.rels are not.
bool is_page_part_name(std::string_view name);

// The page parts of a package (see is_page_part_name), in archive order, with
// their bytes. Throws PackageError naming the file and the cause when it
// cannot be opened, is not a ZIP archive, or a page part cannot be unpacked.
std::vector<PackagePart> read_page_parts(const std::filesystem::path& package);

// One member's bytes, or nothing when the package has no such member.
// Throws PackageError as read_page_parts() does.
std::optional<std::string> read_package_member(const std::filesystem::path& package, std::string_view name);

// Writes `target`: every member of `source` whose name is not among `parts`,
// in archive order, with its bytes and its member record (name, date and
// time, external attributes), compressed with Deflate whatever its
// compression was; then each of `parts` in order, Deflate, stamped with the
// current local date and time. The archive comment is kPackageComment.
//
// The archive is built in memory and handed whole to the atomic-file helper,
// so the target is replaced only when the new package is complete; on any
// failure the target is untouched, no temporary file is left, and
// PackageError says why, with the path. The source is opened read-only, so
// several processes may read one template at once; it may be the target.
void write_package(const std::filesystem::path& source, const std::filesystem::path& target,
                   const std::vector<PackagePart>& parts);

}  // namespace kv
