// Every program of a directory loads the C library and nothing else. The
// dynamic loader that each program names lists what it would load, as ldd
// does; for an i386 program on a host that runs them under emulation, the
// loader runs behind the i386 runner too (command_line puts it there).
#pragma once

#include "driver.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace runtime_deps {

// The loader that an ELF program names ("" when it names none).
inline std::string interpreter_of(const std::string &path)
{
    const auto r = driver::run({driver::which("readelf"), "-l", path});
    static constexpr std::string_view mark = "Requesting program interpreter: ";
    for (const auto &line : driver::lines(r.out)) {
        const std::size_t at = line.find(mark);
        const std::size_t end = line.rfind(']');
        if (at != std::string::npos && end != std::string::npos && end > at + mark.size())
            return line.substr(at + mark.size(), end - at - mark.size());
    }
    return "";
}

// What a program loads besides itself, the C library, the loader and the
// kernel's own (linux-vdso, linux-gate): the lines of the loader's list
// that name anything else.
inline bool allowed(const std::string &line)
{
    for (const char *name : {"linux-vdso", "linux-gate", "ld-linux", "libc.so.6"})
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}

// The faults of the programs in dir, a line or a few for each program that
// loads more than the C library, or whose loader cannot list what it
// loads; "" when there are none.
inline std::string faults(const std::string &dir)
{
    std::vector<std::string> programs;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string path = dir + "/" + e->d_name;
            struct stat st {};
            if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(path.c_str(), X_OK) == 0)
                programs.push_back(e->d_name);
        }
        closedir(d);
    }
    if (programs.empty())
        return "no programs in " + dir + "\n";
    std::sort(programs.begin(), programs.end());
    std::string report;
    for (const auto &name : programs) {
        const std::string path = dir + "/" + name;
        const std::string loader = interpreter_of(path);
        if (loader.empty()) {
            report += name + " names no dynamic loader\n";
            continue;
        }
        const auto listed = driver::run(driver::command_line({loader, "--list", path}));
        if (listed.exit != driver::exited(0)) {
            report += name + ": the loader failed\n" + listed.err;
            continue;
        }
        std::string extra;
        for (const auto &line : driver::lines(listed.out))
            if (!allowed(line))
                extra += line + "\n";
        if (!extra.empty())
            report += name + " loads more than libc:\n" + extra;
    }
    return report;
}

} // namespace runtime_deps
