// The input workbook object behind the entries of dravel.h: the read
// primitives, the cell map, the form writers, unit conversion, the
// fixed-width text and iterations. Tests include this header; the program
// uses only dravel.h.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "KV_value.h"
#include "KV_xlsx_reader.h"

namespace kv {

// A workbook whose content cannot become an input file: a missing worksheet,
// a count cell that is empty or a text, a reference no form reads, and the like.
// The text names the worksheet and the cell.
class DravelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Cells as the input forms see them.
inline bool is_empty_cell(const Value& v) { return v.is_none(); }

namespace detail {

using Grid = BasicWorksheet<Value>;
using GridBook = BasicWorkbook<Value>;

// A stored cell value as a Value, and a whole workbook as grids of Values.
Value to_value(const CellValue& cell);
GridBook to_grids(const XlsxWorkbook& workbook);

// ---- Unit systems and conversion ----------------------------------------------------

enum class SesVersion { SI, IP, SI_TO_IP, IP_TO_SI };

// "SI", "IP", "SI_TO_IP" or "IP_TO_SI"; anything else is a DravelError.
SesVersion parse_ses_version(std::string_view text);
// True for the versions that write an IP input file.
inline bool writes_ip(SesVersion v) { return v == SesVersion::IP || v == SesVersion::SI_TO_IP; }

// One entry of a conversion list: "1" (copy), a factor key, "Thrust_2_cfm" or "air_density".
using UnitList = std::vector<std::string_view>;

// The factor table: a value in the SI unit times the factor is the value in the IP unit.
const std::map<std::string_view, double>& si_conversion();
// The per-block conversion lists; throws std::out_of_range for an unknown key.
const UnitList& form_si_2_ip(std::string_view block_key);

// Rounds `value` to as many significant digits as `original` shows (at 15
// significant digits) plus `additional`.
double round_to_sig_digits_from_original(double value, double original, int additional);
// Rounds to `decimals` places, correctly for the stored double.
double round_to_decimals(double value, int decimals);
// Jet fan thrust (N), velocity (m/s) and air density (kg/m3) to a flow in ft3/min.
double thrust_2_cfm(double thrust_N, double velocity_m_per_s, double density_kg_per_m3);
// Jet fan flow (ft3/min), velocity (ft/min) and air density (kg/m3) to a thrust in N.
double cfm_2_thrust(double airflow_cfm, double velocity_fpm, double density_kg_per_m3);
// Air density (kg/m3) from an air temperature in deg F and a barometric pressure in in Hg.
double ambient_density(double air_temperature_F, double barometric_pressure_inHg);

// A value that cannot be converted (a jet fan line with a zero velocity, for one).
// `field` is the position of the value in its line.
class ConversionError : public std::runtime_error {
public:
    ConversionError(std::size_t field, const std::string& what) : std::runtime_error(what), field_(field) {}
    std::size_t field() const { return field_; }

private:
    std::size_t field_;
};

// Converts the values of one line with its block's list, in the direction of
// `version` (SI_TO_IP or IP_TO_SI). `ambient` is the ambient density, needed
// by jet fan lines converted IP_TO_SI.
std::vector<Value> convert_input_units(const std::vector<Value>& row_list, const UnitList& units, SesVersion version,
                                       std::optional<double> ambient = std::nullopt);

// ---- Fixed-width text ---------------------------------------------------------------------

// A number in at most nine characters, always with a point or an exponent.
std::string format_numeric_entry(double v);
// A field: ten blanks when empty, a number's text or any other text padded to
// ten characters (longer texts are kept whole).
std::string format_entry(const Value& v);
// The text of a cell cut into `n` pieces of ten characters; ten blanks each
// when the cell does not hold a text.
std::vector<std::string> split_text_to_list(const Value& text_input, int num_cells_4_text);

// Pads or cuts a text to exactly `width` characters (counted as characters, not bytes).
std::string fit_text(std::string_view text, std::size_t width);
// Puts `text` over characters `start` to `start` + its length - 1 of `line`,
// padding the line with blanks first when it is shorter than `start`.
void splice_text(std::string& line, std::size_t start, std::string_view text);
// The first character of a UTF-8 text that Windows-1252 lacks: the character
// and its code ("U+03A9"); nothing when the whole text can be written.
std::optional<std::pair<std::string, std::string>> first_non_cp1252(std::string_view text);
// Writes a UTF-8 text as an SES input file: Windows-1252, the platform's line
// end, replacing the file whole or not at all. Throws DravelError naming the
// file and, for a character Windows-1252 lacks, the character and its line.
void write_input_text(const std::filesystem::path& path, std::string_view text);
// The bytes that write_input_text would write.
std::string encode_input_text(const std::filesystem::path& path, std::string_view text);
// Writes bytes prepared by encode_input_text.
void write_input_bytes(const std::filesystem::path& path, const std::string& bytes);

// ---- The workbook object --------------------------------------------------------------------

// Where one copied cell landed in the input text.
struct MapRecord {
    std::string sheet;
    int row = 0;  // counted from 0
    int col = 0;  // counted from 0
    int line = 0;
    int field = 0;
    int width = 1;
    bool operator==(const MapRecord&) const = default;
};

// One input line: exactly eight fields, each empty, a number or a text.
using InputLine = std::array<Value, 8>;

// One referenced column of the Iteration worksheet and where its cell landed.
struct IterationColumn {
    int col = 0;                     // column of the Iteration worksheet, from 0
    std::string heading;             // e.g. ='F01'!$D$26
    std::vector<MapRecord> targets;  // the places of the referenced cell
};

class Dravel {
public:
    // Opens the workbook and builds the whole input text. `save_path` is the
    // folder for iteration files, or the input file itself.
    Dravel(const std::filesystem::path& dravel_path, const std::filesystem::path& save_path,
           const std::string& ses_version);

    // A workbook already in memory, not built yet: tests call the read
    // primitives and single form writers on it; build() runs them all.
    static Dravel unbuilt(const XlsxWorkbook& workbook, const std::string& ses_version,
                          const std::filesystem::path& save_path = {});
    static Dravel unbuilt(GridBook grids, const std::string& ses_version, const std::filesystem::path& save_path = {});
    void build();

    // ---- Reading ----
    void read_in_dravel();
    const Grid& read_worksheet(std::string_view name) const;
    void rows_to_input_df(const Grid& grid, int start_row, int start_column, int columns_to_read,
                          int number_of_rows = 1, int column_to_text = 0, int num_cells_4_text = 0,
                          const UnitList* si_2_ip_units = nullptr);
    void columns_to_row_input(const Grid& grid, int start_row, int start_column, int rows_to_read, int row_to_text = 0,
                              int num_cells_4_text = 0, const UnitList* si_2_ip_units = nullptr);
    void create_map_df();

    // ---- Form writers, in the order of the input file ----
    void form_01();
    void form_01_variables();
    void form_02();
    void form_03();
    void form_04();
    void form_05();
    void form_06();
    void form_07();
    void form_07c();
    void form_07d();
    void form_08();
    void form_09();
    void form_10();
    void form_11();
    void form_12();
    void form_13();
    void form_14();
    void form_01_restart();

    // ---- Text and files ----
    void create_base_string();
    std::filesystem::path save_base_file_as_input(const std::filesystem::path& file_path) const;

    // ---- Iterations ----
    std::vector<std::string> create_iterations(std::string_view worksheet_name);
    void read_iteration(std::string_view worksheet_name);
    // The text and the path of the iteration file of row `index` (from 0).
    std::string iteration_text(std::size_t index) const;
    std::filesystem::path iteration_path(std::size_t index) const;
    std::vector<std::string> create_input_from_iteration();

    // ---- State ----
    SesVersion ses_version() const { return version_; }
    bool converting() const { return convert_; }
    const std::vector<InputLine>& input_df() const { return input_df_; }
    const std::vector<MapRecord>& map_list() const { return map_list_; }
    // The records of one cell (usually one); empty when no form read it.
    const std::vector<MapRecord>* map_lookup(std::string_view sheet, int row, int col) const;
    const std::string& base_string() const { return base_string_; }
    std::optional<double> ambient_density_value() const { return ambient_density_; }
    const std::vector<IterationColumn>& iteration_columns() const { return iteration_columns_; }

private:
    Dravel(SesVersion version, std::filesystem::path save_path, std::filesystem::path dravel_path);

    struct FormCounts {
        Value train_performance_option, environmental_control_load, sections, vent_sections, unsteady_heat_sources,
            number_of_fan_types, environment_control_zones, reading_options, ambient_air_temperature,
            ambient_barometric_pressure, cooling_pipes, restart_file_name;
    };

    // Values of steering cells. count(): a whole number that must be there;
    // steer(): a number or nothing (an empty cell), never a text.
    int count(const Grid& grid, int row, int col, std::string_view what) const;
    std::optional<double> steer(const Grid& grid, int row, int col, std::string_view what) const;
    int f01_count(const Value& v, int row, std::string_view what) const;
    std::optional<double> f01_steer(const Value& v, int row, std::string_view what) const;

    std::vector<Value> convert_line(const Grid& grid, const std::vector<std::pair<int, int>>& cells,
                                    const std::vector<Value>& line, const UnitList& units) const;
    // Failures name the workbook, the worksheet and the cell.
    [[noreturn]] void fail_at(std::string_view sheet, int row, int col, const std::string& text) const;
    [[noreturn]] void fail(const std::string& text) const;
    // The field text of one iteration value, checked for what an input file can hold.
    std::string iteration_entry(const Grid& ws, int row, int col) const;
    // A copied text must fit on its input line: no line breaks.
    void check_cell_text(const Grid& grid, int row, int col, const Value& v) const;
    void append_line(std::vector<Value> values);
    // Calls f(row) for each group row of a scan from `start_row`.
    template <class F>
    void scan(const Grid& grid, int start_row, F&& f);

    SesVersion version_ = SesVersion::SI;
    bool convert_ = false;
    std::filesystem::path save_path_;
    std::filesystem::path dravel_path_;
    GridBook workbook_;
    std::vector<InputLine> input_df_;
    std::vector<MapRecord> map_list_;
    std::map<std::tuple<std::string, int, int>, std::vector<MapRecord>> map_df_;
    FormCounts counts_;
    std::optional<double> ambient_density_;
    std::string ambient_problem_;
    std::string base_string_;
    std::vector<IterationColumn> iteration_columns_;
    std::vector<std::pair<int, std::string>> iteration_rows_;  // (row, file name)
    std::string iteration_sheet_;
};

}  // namespace detail
}  // namespace kv
