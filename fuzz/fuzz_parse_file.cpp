// libFuzzer target for the output reader: any input must end in results or
// in a ReaderError; every other exception, crash or hang is a finding. Each
// input is read twice, in one part and with its prints split at every time
// line that allows it, and the two readings must agree to the last bit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <optional>
#include <ostream>
#include <variant>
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

bool same_column(const kv::Column& a, const kv::Column& b) {
    if (a.name() != b.name() || a.dtype() != b.dtype() || a.size() != b.size()) return false;
    if (a.is_text()) return a.text_data() == b.text_data();
    for (std::size_t r = 0; r < a.size(); ++r) {
        if (a.is_real()) {
            const double x = a.real(r), y = b.real(r);
            if (std::isnan(x) != std::isnan(y) || (!std::isnan(x) && std::memcmp(&x, &y, sizeof x) != 0)) return false;
        } else if (a.integer(r) != b.integer(r)) {
            return false;
        }
    }
    return true;
}

bool same_table(const kv::Table& a, const kv::Table& b) {
    if (a.index().size() != b.index().size() || a.columns().size() != b.columns().size()) return false;
    for (std::size_t k = 0; k < a.index().size(); ++k)
        if (!same_column(a.index()[k], b.index()[k])) return false;
    for (std::size_t k = 0; k < a.columns().size(); ++k)
        if (!same_column(a.columns()[k], b.columns()[k])) return false;
    return true;
}

// The results, or the text of the ReaderError that ended the read.
using Reading = std::variant<kv::Results, std::string>;

Reading read(const std::string& bytes, std::string_view conversion, unsigned threads) {
    static Quiet quiet;
    kv::detail::ReaderThreads use(threads, 1);
    try {
        return kv::detail::parse_bytes(bytes, {"fuzz.OUT", "fuzz.OUT", ""}, &quiet, conversion);
    } catch (const kv::ReaderError& e) {
        return std::string(e.what());
    }
}

bool same_reading(const Reading& a, const Reading& b) {
    if (a.index() != b.index()) return false;
    if (const auto* text = std::get_if<std::string>(&a)) return *text == std::get<std::string>(b);
    const kv::Results& x = std::get<kv::Results>(a);
    const kv::Results& y = std::get<kv::Results>(b);
    if (x.notes.complete != y.notes.complete || x.notes.warnings != y.notes.warnings) return false;
    if (x.data.size() != y.data.size()) return false;
    for (const auto& [code, table] : x.data) {
        const kv::Table* other = y.data.get(code);
        if (other == nullptr || !same_table(table, *other)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::ostream nowhere(nullptr);
    static const bool muted = [] {
        kv::set_log_stream(&nowhere);
        return true;
    }();
    (void)muted;
    // The first byte also picks a conversion, so that it runs on odd tables too.
    std::string_view conversion =
        size > 0 && data[0] % 3 == 1 ? "IP_TO_SI" : (size > 0 && data[0] % 3 == 2 ? "SI_TO_IP" : "");
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const Reading one = read(bytes, conversion, 1);
    const Reading many = read(bytes, conversion, 16);
    if (!same_reading(one, many)) {
        std::fprintf(stderr, "the reading in parts differs from the reading in one part\n");
        std::abort();
    }
    return 0;
}
