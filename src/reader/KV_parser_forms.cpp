#include "KV_parser_forms.h"

#include <stdexcept>

namespace kv {

const Regex& input_pattern(std::string_view key) {
    throw std::out_of_range("input-verification pattern '" + std::string(key) + "' is not built yet");
}
const std::vector<std::string>& input_pattern_keys() {
    static const std::vector<std::string> none;
    return none;
}
Form3Facts get_titles_and_form3(const Lines&, std::size_t, std::string_view) {
    throw std::runtime_error("form 3 reading is not built yet");
}
std::optional<Table> get_form4(const Lines&, std::size_t) {
    throw std::runtime_error("form 4 reading is not built yet");
}
Form5Facts get_form5(const Lines&, std::size_t) { throw std::runtime_error("form 5 reading is not built yet"); }
std::vector<Records> get_form7c(const Lines&, std::size_t) {
    throw std::runtime_error("form 7C reading is not built yet");
}
std::optional<Table> get_jet_fan_data(const std::vector<Records>&, const std::map<std::int64_t, std::int64_t>&) {
    throw std::runtime_error("form 7C reading is not built yet");
}
std::pair<std::optional<Table>, std::optional<Table>> get_form8fs(const Lines&, std::size_t) {
    throw std::runtime_error("form 8F reading is not built yet");
}
std::optional<Table> get_form9(const Lines&, std::size_t) {
    throw std::runtime_error("form 9 reading is not built yet");
}

}  // namespace kv
