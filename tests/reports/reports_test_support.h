// Helpers shared by the workbook tests: a sink that keeps status lines, and
// a reader that opens workbooks with openpyxl (an independent reader) and
// returns what it found as JSON.
#pragma once

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KV_status.h"
#include "kv_test_python.h"
#include "kv_test_support.h"

namespace kv::test {

class LinesSink : public StatusSink {
public:
    std::vector<std::string> lines;
    std::vector<std::pair<std::size_t, Severity>> problems;  // line number, severity
    void gui_text(std::string_view text) override { lines.emplace_back(text); }
    void note_severity(Severity s) override { problems.emplace_back(lines.size() - 1, s); }
};

// Skips a test that reads its workbooks back when Debian's python with
// openpyxl cannot be run here (a Windows system without Wine).
#define KV_SKIP_WITHOUT_OPENPYXL()                                                                \
    if (const std::string kv_lacks_ = ::kv::test::python_lacks({"openpyxl"}); !kv_lacks_.empty()) \
    GTEST_SKIP() << "reads the workbooks back with openpyxl: " << kv_lacks_

// Runs tests/reports/xlsx_dump.py on the workbooks; the result maps each path
// (as path.string() gives it) to its sheets and properties. Fails the test
// when the reader cannot open a workbook. With `style_rows`, formats are read
// only in the first rows (the values of every row are read).
inline nlohmann::json read_workbooks(const std::vector<std::filesystem::path>& paths, int style_rows = -1) {
    std::vector<PythonArg> args;
    if (style_rows >= 0) args.insert(args.end(), {"--style-rows", std::to_string(style_rows)});
    const std::size_t first = args.size();
    args.insert(args.end(), paths.begin(), paths.end());
    const PythonRun run = run_python(source_dir() / "tests/reports/xlsx_dump.py", args);
    if (!run.ok()) {
        ADD_FAILURE() << "reading the workbooks with openpyxl failed: " << run.describe();
        return nlohmann::json::object();
    }
    nlohmann::json dumped;
    try {
        dumped = nlohmann::json::parse(run.output);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "xlsx_dump.py gave no JSON (" << e.what() << "):\n" << run.output;
        return nlohmann::json::object();
    }
    // The script keys each workbook by the name it was given, which under
    // Wine is the Unix name of the path.
    nlohmann::json all = nlohmann::json::object();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& given = run.arguments[first + i];
        if (dumped.contains(given)) all[paths[i].string()] = dumped[given];
    }
    return all;
}

inline nlohmann::json read_workbook(const std::filesystem::path& path, int style_rows = -1) {
    nlohmann::json all = read_workbooks({path}, style_rows);
    return all.contains(path.string()) ? all[path.string()] : nlohmann::json::object();
}

// The sheet of that name, or null.
inline nlohmann::json sheet(const nlohmann::json& workbook, std::string_view name) {
    if (!workbook.contains("sheets")) return nullptr;
    for (const auto& s : workbook["sheets"])
        if (s["name"] == name) return s;
    return nullptr;
}

inline std::vector<std::string> sheet_names(const nlohmann::json& workbook) {
    std::vector<std::string> names;
    if (workbook.contains("sheets"))
        for (const auto& s : workbook["sheets"]) names.push_back(s["name"]);
    return names;
}

// The stored value of a cell (null when the cell is empty).
inline nlohmann::json value(const nlohmann::json& sheet, const std::string& ref) {
    if (sheet.is_null() || !sheet["cells"].contains(ref)) return nullptr;
    return sheet["cells"][ref]["v"];
}

// Everything the reader says about a cell (null when it has neither value nor format).
inline nlohmann::json cell(const nlohmann::json& sheet, const std::string& ref) {
    if (sheet.is_null() || !sheet["cells"].contains(ref)) return nullptr;
    return sheet["cells"][ref];
}

inline std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kv::test
