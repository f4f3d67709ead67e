// Feeds arbitrary bytes to the workbook reader: any input must end in a
// workbook or an XlsxError, never a crash, a hang or unbounded memory.
//
// An input that starts like a ZIP file is read as a whole workbook. Any other
// input is split at the first "\n--\n" into a worksheet part and a shared
// strings part, which the harness packs into a valid package, so that the
// fuzzer can reach the XML and cell readers without fighting ZIP checksums.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "KV_xlsx_reader.h"

namespace {

constexpr std::string_view kRootRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
constexpr std::string_view kWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="F" sheetId="1" r:id="rId1"/></sheets></workbook>)";
constexpr std::string_view kWorkbookRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";

// Packs the parts into ZIP bytes held in memory (stored, not compressed).
std::string pack(std::string_view sheet, std::string_view shared) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* za = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (!za) {
        if (buffer) zip_source_free(buffer);
        return {};
    }
    zip_source_keep(buffer);
    const std::pair<const char*, std::string_view> parts[] = {{"_rels/.rels", kRootRels},
                                                              {"xl/workbook.xml", kWorkbook},
                                                              {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                                                              {"xl/worksheets/sheet1.xml", sheet},
                                                              {"xl/sharedStrings.xml", shared}};
    for (const auto& [name, text] : parts) {
        zip_source_t* s = zip_source_buffer(za, text.data(), text.size(), 0);
        zip_int64_t index = s ? zip_file_add(za, name, s, ZIP_FL_OVERWRITE) : -1;
        if (index < 0) {
            if (s) zip_source_free(s);
            continue;
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    std::string out;
    if (zip_close(za) == 0 && zip_source_open(buffer) == 0) {
        char chunk[4096];
        for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;)
            out.append(chunk, static_cast<std::size_t>(n));
        zip_source_close(buffer);
    } else {
        zip_discard(za);
    }
    zip_source_free(buffer);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string packed;
    if (input.substr(0, 2) != "PK") {
        std::size_t cut = input.find("\n--\n");
        packed = pack(input.substr(0, cut), cut == std::string_view::npos ? std::string_view() : input.substr(cut + 4));
        if (packed.empty()) return 0;
        input = packed;
    }
    kv::XlsxLimits limits;
    limits.max_part_bytes = std::size_t{8} << 20;
    limits.max_total_bytes = std::size_t{32} << 20;
    try {
        kv::XlsxWorkbook wb = kv::read_xlsx_bytes(input, "fuzz", limits);
        for (const auto& s : wb.sheets) (void)s.at(s.rows() - 1, s.cols() - 1);
    } catch (const kv::XlsxError&) {
    }
    return 0;
}
