// libFuzzer target for the output reader: any input must end in results or
// in a ReaderError; every other exception, crash or hang is a finding.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "KV_log.h"
#include "KV_parser.h"
#include "KV_parser_detail.h"
#include "KV_status.h"

namespace {

struct Quiet : kv::StatusSink {
    void gui_text(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Quiet quiet;
    static std::ostream nowhere(nullptr);
    static const bool muted = [] {
        kv::set_log_stream(&nowhere);
        return true;
    }();
    (void)muted;
    // The first byte also picks a conversion, so that it runs on odd tables too.
    std::string_view conversion =
        size > 0 && data[0] % 3 == 1 ? "IP_TO_SI" : (size > 0 && data[0] % 3 == 2 ? "SI_TO_IP" : "");
    std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        kv::detail::parse_bytes(std::move(bytes), {"fuzz.OUT", "fuzz.OUT", ""}, &quiet, conversion);
    } catch (const kv::ReaderError&) {
    }
    return 0;
}
