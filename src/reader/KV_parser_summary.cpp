#include "KV_parser_summary.h"

#include <stdexcept>

namespace kv {

void sum_parser(const Lines&, std::string_view, SummaryCollectors&) {
    throw std::runtime_error("summary reading is not built yet");
}
SummaryTables build_summary_tables(SummaryCollectors&, std::string_view) {
    throw std::runtime_error("summary reading is not built yet");
}

}  // namespace kv
