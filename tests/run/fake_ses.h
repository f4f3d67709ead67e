// A stand-in for the SES executable: a shell script that records the
// arguments and working folder it was started with, optionally writes an
// output file, and exits with a chosen status.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace kv::test {

inline std::filesystem::path write_fake_ses(const std::filesystem::path& dir, int exit_status,
                                            const std::string& name = "fake_ses",
                                            const std::string& output_to_copy = "") {
    std::filesystem::path exe = dir / name;
    std::ofstream f(exe);
    f << "#!/bin/sh\n"
      << "printf '%s\\n' \"$0\" \"$@\" > \"" << (dir / "ses_args.txt").string() << "\"\n"
      << "pwd > \"" << (dir / "ses_cwd.txt").string() << "\"\n"
      << "env > \"" << (dir / "ses_env.txt").string() << "\"\n"
      << "tr '\\0' '\\n' < /proc/$PPID/environ > \"" << (dir / "ses_parent_env.txt").string() << "\" 2>/dev/null\n";
    if (!output_to_copy.empty()) {
        // Writes <input stem>.OUT beside the input, as SES does.
        f << "out=\"${1%.*}.OUT\"\n"
          << "cp \"" << output_to_copy << "\" \"$out\"\n";
    }
    f << "exit " << exit_status << "\n";
    f.close();
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    return exe;
}

}  // namespace kv::test
