// Helpers shared by the workbook tests: a sink that keeps status lines, and
// a reader that opens workbooks with openpyxl (an independent reader) and
// returns what it found as JSON.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KV_status.h"
#include "kv_test_support.h"

namespace kv::test {

class LinesSink : public StatusSink {
public:
    std::vector<std::string> lines;
    std::vector<std::pair<std::size_t, Severity>> problems;  // line number, severity
    void gui_text(std::string_view text) override { lines.emplace_back(text); }
    void note_severity(Severity s) override { problems.emplace_back(lines.size() - 1, s); }
};

// Debian's python has openpyxl; the first python3 on PATH may not.
inline constexpr const char* kPython = "/usr/bin/python3";

// Runs tests/reports/xlsx_dump.py on the workbooks; the result maps each path
// (as given) to its sheets and properties. Fails the test when the reader
// cannot open a workbook. With `style_rows`, formats are read only in the
// first rows (the values of every row are read).
inline nlohmann::json read_workbooks(const std::vector<std::filesystem::path>& paths, int style_rows = -1) {
    std::string cmd = std::string(kPython) + " '" + (source_dir() / "tests/reports/xlsx_dump.py").string() + "'";
    if (style_rows >= 0) cmd += " --style-rows " + std::to_string(style_rows);
    for (const auto& p : paths) cmd += " '" + p.string() + "'";
    cmd += " 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        int status = ::pclose(pipe);
        if (status != 0) {
            ADD_FAILURE() << "reading the workbooks with openpyxl failed:\n" << out;
            return nlohmann::json::object();
        }
    } else {
        ADD_FAILURE() << "cannot run " << cmd;
        return nlohmann::json::object();
    }
    return nlohmann::json::parse(out);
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
