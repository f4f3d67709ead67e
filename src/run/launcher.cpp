// The kelvane command on Linux: starts the program beside it
// (kelvane-program) in its place, with the C library's memory setting for
// large files in the environment, so that the program starts only once
// (it would otherwise start itself again to get the setting).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "KV_memory.h"

int main(int, char** argv) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path folder = ec ? fs::path(argv[0]).parent_path() : self.parent_path();
    const fs::path program = folder / "kelvane-program";
    kv::exec_with_big_pages(program.c_str(), argv, true);
    std::fprintf(stderr,
                 "kelvane: cannot start %s: %s. That program belongs in the same folder as this command; "
                 "build or install Kelvane again.\n",
                 program.c_str(), std::strerror(errno));
    return 1;
}
