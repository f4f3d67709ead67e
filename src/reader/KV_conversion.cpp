/*
 * Converts the result tables of one read file between SI and IP units in place.
 * convert_output_units checks conversion_is_possible and then runs convert_column over every
 * column of every table, scaling by an IP-to-SI factor or applying the temperature formula. After
 * an average dry-bulb column is converted, average_to_zero zeroes it against SA's airflows. The
 * version fact is rewritten last, and the new value bars a second conversion.
 */
#include "KV_conversion.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "KV_constants.h"
#include "KV_paths.h"

namespace kv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view kDegC =
    "\xC2\xB0"
    "C";
constexpr std::string_view kDegF =
    "\xC2\xB0"
    "F";

std::string file_name_of(const Meta& meta) {
    std::optional<std::string> path = meta_text(meta, "file_path");
    return path ? utf8_filename(path_from_utf8(*path)) : std::string();
}

// Converts one column in place; false when the column is left as it is.
bool convert_column(Column& c, bool to_si) {
    std::optional<UnitLabels> units = column_units(c.name());
    // Columns without units, with equal SI and IP labels, or holding text keep their values.
    if (!units || units->si == units->ip || c.is_text()) return false;
    if (to_si) {
        // Fahrenheit to Celsius: 68 becomes (68 - 32) / 1.8 = 20.
        if (units->ip == kDegF) {
            c.to_real();
            for (double& v : c.values<double>()) v = (v - 32) / 1.8;
            return true;
        }
        std::optional<double> factor = ip_to_si_factor(units->ip);
        // A unit without a factor, such as the humidity labels, leaves the column as it is.
        if (!factor) return false;
        c.to_real();
        for (double& v : c.values<double>()) v *= *factor;
        return true;
    }
    // Celsius to Fahrenheit: 20 becomes 20 * 1.8 + 32 = 68.
    if (units->si == kDegC) {
        c.to_real();
        for (double& v : c.values<double>()) v = v * 1.8 + 32;
        return true;
    }
    std::optional<double> factor = ip_to_si_factor(units->ip);
    if (!factor) return false;
    c.to_real();
    // Dividing undoes the IP-to-SI factor: 4.71947 m^3/s over 0.471947 gives 10 kcfm.
    for (double& v : c.values<double>()) v /= *factor;
    return true;
}

}  // namespace

bool conversion_is_possible(std::string_view conversion, const Meta& meta) {
    std::optional<std::string> version = meta_text(meta, "ses_version");
    // A file without a ses_version fact cannot be converted either way.
    if (!version) return false;
    return (conversion == "IP_TO_SI" && *version == "IP") || (conversion == "SI_TO_IP" && *version == "SI");
}

void average_to_zero(const Data& data, Table& st, std::string_view column) {
    std::string_view airflow_name =
        column == "Average_Positive_Dry_Bulb" ? "Average_Positive_Airflow" : "Average_Negative_Airflow";
    Column& target = st.column(column);
    target.to_real();
    std::vector<double>& values = target.values<double>();

    const Table* sa = data.get("SA");
    if (!sa || !sa->has_column(airflow_name)) {
        // No summary row to tell the direction: the averages mean nothing.
        for (double& v : values) v = kNaN;
        return;
    }
    std::vector<const Column*> keys = {&st.level("Time"), &st.level("Segment")};
    std::vector<std::size_t> at = lookup_rows(*sa, keys);
    const Column& airflow = sa->column(airflow_name);
    for (std::size_t r = 0; r < values.size(); ++r) {
        if (at[r] == kNoRow) {
            values[r] = kNaN;
            continue;
        }
        // A missing airflow counts as flow in that direction.
        double flow = airflow.real(at[r]);
        // Any nonzero flow keeps the value, and zero flow sets it to 0. A value that is already
        // NaN stays NaN, since NaN times 0 is NaN. Only the comparison with zero matters, so the
        // result is the same whether or not SA's columns have been converted yet.
        values[r] *= (flow != 0.0 || std::isnan(flow)) ? 1.0 : 0.0;
    }
}

void convert_output_units(std::string_view conversion, Data& data, Meta& meta, StatusSink* gui) {
    const std::string name = file_name_of(meta);
    if (!conversion_is_possible(conversion, meta)) {
        run_msg(gui, "Cannot convert file " + name + " because it is already in that unit.", Severity::Warning);
        return;
    }
    const bool to_si = conversion == "IP_TO_SI";
    run_msg(gui, "Converting data from " + name + " to " + (to_si ? "SI" : "IP"));
    for (auto& [code, table] : data) {
        for (Column& c : table.columns()) {
            if (!convert_column(c, to_si)) continue;
            const std::string& n = c.name();
            if (n == "Average_Positive_Dry_Bulb" || n == "Average_Negative_Dry_Bulb") {
                std::string column = n;  // the reference may move while the table is worked on
                average_to_zero(data, table, column);
            }
        }
    }
    // Neither new text is "IP" or "SI", so conversion_is_possible refuses a second call on this
    // data, while unit_label still treats "IP from SI" as IP.
    meta.set("ses_version", Fact(Value(to_si ? "SI from IP" : "IP from SI")));
}

}  // namespace kv
