// A small program that the process tests start as their child: it writes
// back the arguments it received, talks through its standard streams,
// starts a grandchild, or plays SES for the batch tests. One program built
// for the platform under test, so that the same children serve on Windows,
// where no shell and no /bin tools are there.
//
//   kv_test_child args A B ...       writes each argument followed by a NUL byte
//   kv_test_child talk CODE          reads a line, answers "got LINE" on standard
//                                    output and "oops" on standard error, reads
//                                    to the end of its input, writes "input
//                                    ended" and exits with CODE
//   kv_test_child print OUT ERR CODE writes OUT and ERR (each with a line feed)
//                                    to standard output and error, exits CODE
//   kv_test_child flood N            writes "first", a line of N letters x and
//                                    "last" (on standard error), each ended by
//                                    a line feed
//   kv_test_child sleep MS           sleeps MS milliseconds
//   kv_test_child spawn MS           starts "sleep MS" as a grandchild, writes
//                                    its process id and a line feed, sleeps MS
//   kv_test_child spawn-to FILE MS   the same, but writes its own process id and
//                                    the grandchild's (and a line feed) to FILE
//   kv_test_child env NAME           writes the value of NAME, or "(unset)"
//   kv_test_child handle VALUE       Windows: writes "inherited" when the handle
//                                    VALUE is a pipe that holds "secret", else
//                                    "not inherited"
//   kv_test_child FILE.inp           SES: see run_ses
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first
#include <tlhelp32.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

// The program's own name as it was started (argv[0]).
std::string g_program;

#ifdef _WIN32
std::string narrow(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring widen(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    return w;
}
#endif

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string getenv_text(const char* name) {
#ifdef _WIN32
    const wchar_t* v = _wgetenv(widen(name).c_str());
    return v ? narrow(v) : std::string();
#else
    const char* v = std::getenv(name);
    return v ? v : "";
#endif
}

FILE* open_file(const std::string& path, const char* mode) {
#ifdef _WIN32
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

long current_pid() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

// Starts this program again with `args`; its process id, or -1.
long start_self(const std::vector<std::string>& args) {
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
    for (const std::string& a : args) cmd += L" " + widen(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return -1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<long>(pi.dwProcessId);
#else
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>("/proc/self/exe")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    return pid;
#endif
}

// The process id of the process that started this one, or 0.
long parent_pid() {
#ifdef _WIN32
    const DWORD self = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    CloseHandle(snapshot);
    return static_cast<long>(parent);
#else
    return static_cast<long>(getppid());
#endif
}

// Ends the process that started this one, with `code` as its exit status
// on Windows (on POSIX by SIGKILL).
bool kill_parent(int code) {
#ifdef _WIN32
    const long parent = parent_pid();
    HANDLE process = parent ? OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(parent)) : nullptr;
    const bool ok = process && TerminateProcess(process, static_cast<UINT>(code));
    if (process) CloseHandle(process);
    return ok;
#else
    (void)code;
    return kill(getppid(), SIGKILL) == 0;
#endif
}

// The folder this program runs in, or an empty text.
std::string current_folder() {
#ifdef _WIN32
    std::wstring folder(GetCurrentDirectoryW(0, nullptr), L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    return narrow(folder.c_str());
#else
    std::vector<char> buf(4096);
    return getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
#endif
}

// Writes `text` to the file `path` whole; false when it cannot.
bool write_text(const std::string& path, const std::string& text) {
    FILE* f = open_file(path, "wb");
    if (!f) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && written;
}

// SES: makes the input's output file (a copy of the file named by
// KV_TEST_SES_OUTPUT, beside the input with the extension .OUT) and exits
// with 0, unless KV_TEST_SES_CASES holds a case for the input's stem (or
// the case "*", which is every stem's):
// "stem:action,action;stem:action", with the actions done in order:
//   sleep=MS        sleeps
//   status=N        exits with N once the output is written
//   exit=N          exits with N at once, without output
//   pid             writes this process's id to the input's path with .pid
//   parent-pid      writes its parent's id (the batch worker's) to the
//                   input's path with .worker
//   kill-parent=N   ends the process that started it (the batch worker)
// When KV_TEST_SES_RECORD names a folder, it first writes there how it was
// started: ses_args.txt (its name and its argument, a line each) and
// ses_cwd.txt (the folder it runs in).
int run_ses(const std::string& input) {
    const std::size_t dot = input.rfind('.');
    const std::string base = input.substr(0, dot);
    const std::size_t slash = base.find_last_of("/\\");
    const std::string stem = slash == std::string::npos ? base : base.substr(slash + 1);
    if (const std::string record = getenv_text("KV_TEST_SES_RECORD"); !record.empty()) {
        if (!write_text(record + "/ses_args.txt", g_program + "\n" + input + "\n") ||
            !write_text(record + "/ses_cwd.txt", current_folder() + "\n"))
            return 75;
    }
    int status = 0;
    const std::string cases = getenv_text("KV_TEST_SES_CASES");
    std::size_t at = 0;
    while (at < cases.size()) {
        std::size_t end = cases.find(';', at);
        if (end == std::string::npos) end = cases.size();
        const std::string one = cases.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = one.find(':');
        if (colon == std::string::npos || (one.substr(0, colon) != stem && one.substr(0, colon) != "*")) continue;
        std::string actions = one.substr(colon + 1) + ",";
        for (std::size_t a = 0, comma; (comma = actions.find(',', a)) != std::string::npos; a = comma + 1) {
            const std::string action = actions.substr(a, comma - a);
            const std::size_t eq = action.find('=');
            const std::string name = action.substr(0, eq);
            const long value = eq == std::string::npos ? 0 : std::strtol(action.c_str() + eq + 1, nullptr, 10);
            if (name == "sleep") {
                sleep_ms(value);
            } else if (name == "status") {
                status = static_cast<int>(value);
            } else if (name == "exit") {
                return static_cast<int>(value);
            } else if (name == "pid") {
                FILE* f = open_file(base + ".pid", "w");
                if (!f) return 70;
                std::fprintf(f, "%ld\n", current_pid());
                std::fclose(f);
            } else if (name == "parent-pid") {
                if (!write_text(base + ".worker", std::to_string(parent_pid()) + "\n")) return 70;
            } else if (name == "kill-parent") {
                if (!kill_parent(static_cast<int>(value))) return 71;
            } else if (!name.empty()) {
                std::fprintf(stderr, "kv_test_child: unknown SES action '%s'\n", action.c_str());
                return 72;
            }
        }
    }
    const std::string source = getenv_text("KV_TEST_SES_OUTPUT");
    FILE* in = open_file(source, "rb");
    FILE* out = open_file(base + ".OUT", "wb");
    if (!in || !out) {
        std::fprintf(stderr, "kv_test_child: cannot copy '%s' to '%s.OUT'\n", source.c_str(), base.c_str());
        return 73;
    }
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) std::fwrite(buf, 1, n, out);
    std::fclose(in);
    return std::fclose(out) == 0 ? status : 74;
}

int run(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0].size() > 4 && (args[0].substr(args[0].size() - 4) == ".inp"))
        return run_ses(args[0]);
    if (args.empty()) {
        std::fprintf(stderr, "kv_test_child: no mode given\n");
        return 64;
    }
    const std::string& mode = args[0];
    if (mode == "args") {
        for (std::size_t i = 1; i < args.size(); ++i) std::fwrite(args[i].c_str(), 1, args[i].size() + 1, stdout);
        return 0;
    }
    if (mode == "talk" && args.size() == 2) {
        std::string line;
        std::getline(std::cin, line);
        std::cout << "got " << line << std::endl;
        std::cerr << "oops" << std::endl;
        while (std::getline(std::cin, line)) {
        }
        std::cout << "input ended" << std::endl;
        return std::atoi(args[1].c_str());
    }
    if (mode == "print" && args.size() == 4) {
        std::fprintf(stdout, "%s\n", args[1].c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", args[2].c_str());
        return std::atoi(args[3].c_str());
    }
    if (mode == "flood" && args.size() == 2) {
        std::fputs("first\n", stdout);
        const std::string letters(std::strtoul(args[1].c_str(), nullptr, 10), 'x');
        std::fwrite(letters.data(), 1, letters.size(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
        std::fputs("last\n", stderr);
        return 0;
    }
    if (mode == "sleep" && args.size() == 2) {
        sleep_ms(std::atol(args[1].c_str()));
        return 0;
    }
    if (mode == "spawn" && args.size() == 2) {
        const long pid = start_self({"sleep", args[1]});
        if (pid <= 0) return 65;
        std::printf("%ld\n", pid);
        std::fflush(stdout);
        sleep_ms(std::atol(args[1].c_str()));
        return 0;
    }
    if (mode == "spawn-to" && args.size() == 3) {
        const long pid = start_self({"sleep", args[2]});
        if (pid <= 0) return 65;
        // Whole or not at all for a reader that waits for the file.
        FILE* f = open_file(args[1] + ".tmp", "w");
        if (!f) return 66;
        std::fprintf(f, "%ld %ld\n", current_pid(), pid);
        std::fclose(f);
#ifdef _WIN32
        if (_wrename(widen(args[1] + ".tmp").c_str(), widen(args[1]).c_str()) != 0) return 67;
#else
        if (std::rename((args[1] + ".tmp").c_str(), args[1].c_str()) != 0) return 67;
#endif
        sleep_ms(std::atol(args[2].c_str()));
        return 0;
    }
    if (mode == "env" && args.size() == 2) {
        const std::string name = args[1];
#ifdef _WIN32
        const bool set = _wgetenv(widen(name).c_str()) != nullptr;
#else
        const bool set = std::getenv(name.c_str()) != nullptr;
#endif
        std::printf("%s\n", set ? getenv_text(name.c_str()).c_str() : "(unset)");
        return 0;
    }
#ifdef _WIN32
    if (mode == "handle" && args.size() == 2) {
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(args[1].c_str(), nullptr, 10)));
        char buf[6] = {};
        DWORD n = 0;
        const bool inherited = PeekNamedPipe(h, buf, sizeof buf, &n, nullptr, nullptr) && n == sizeof buf &&
                               std::memcmp(buf, "secret", sizeof buf) == 0;
        std::printf("%s\n", inherited ? "inherited" : "not inherited");
        return 0;
    }
#endif
    std::fprintf(stderr, "kv_test_child: unknown mode or wrong arguments: %s\n", mode.c_str());
    return 64;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    // Text comes back byte for byte: no line-feed translation.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
    g_program = argc > 0 ? narrow(argv[0]) : "";
    return run(args);
}
#else
int main(int argc, char** argv) {
    g_program = argc > 0 ? argv[0] : "";
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
