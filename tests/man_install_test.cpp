// The standard install of this build, as a package or a system-wide install
// makes it: cmake --install with the prefix /usr into a temporary DESTDIR.
// It must hold exactly the programs in bin/ and their manual pages in
// share/man/man1/; the programs must run from there, loading nothing but
// the C library; man must find the pages through MANPATH; and the files
// listed in install_manifest.txt, which doc/install.md removes, must be
// exactly those. The manifest lists the paths without DESTDIR, as they
// would be on the machine: the test removes each under DESTDIR, never the
// path itself.
#include "driver.h"
#include "runtime_deps.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace driver;

namespace {

const std::string build_dir = SUITE_BUILD_DIR;
const std::string manifest = build_dir + "/install_manifest.txt";


std::vector<std::string> program_names()
{
    std::vector<std::string> v;
    std::istringstream list(SUITE_PROGRAM_LIST);
    for (std::string name; std::getline(list, name, ',');)
        v.push_back(name);
    return v;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// cmake --install writes install_manifest.txt into the build directory.
// That file belongs to whoever installed this build for real (doc/install.md
// removes an install with it), so it is put back as it was.
class KeepManifest {
public:
    KeepManifest() : existed_(access(manifest.c_str(), F_OK) == 0), saved_(existed_ ? read_file(manifest) : "") {}
    ~KeepManifest()
    {
        if (existed_)
            std::ofstream(manifest, std::ios::binary | std::ios::trunc) << saved_;
        else
            unlink(manifest.c_str());
    }
    KeepManifest(const KeepManifest &) = delete;
    KeepManifest &operator=(const KeepManifest &) = delete;

private:
    bool existed_;
    std::string saved_;
};

// Every file (not directory) under root, as paths relative to root, with
// its permission bits.
std::map<std::string, mode_t> files_under(const std::string &root)
{
    static std::map<std::string, mode_t> *found;
    static std::size_t skip;
    std::map<std::string, mode_t> result;
    found = &result;
    skip = root.size() + 1;
    nftw(
        root.c_str(),
        [](const char *path, const struct stat *st, int type, struct FTW *) {
            if (type != FTW_D && type != FTW_DP)
                (*found)[std::string(path).substr(skip)] = st->st_mode & 07777;
            return 0;
        },
        16, FTW_PHYS);
    return result;
}

TEST(ManInstall, HoldsTheProgramsAndTheirPagesAndRunsFromThere)
{
    const auto programs = program_names();
    ASSERT_FALSE(programs.empty());
    TempDir dest;
    KeepManifest keep;

    Options o;
    o.env["DESTDIR"] = dest.path();
    const auto install = run({SUITE_CMAKE, "--install", build_dir, "--prefix", "/usr"}, "", o);
    ASSERT_EQ(install.exit, exited(0)) << install.out << install.err;

    // Exactly the programs and the pages, with the modes of an install.
    std::map<std::string, mode_t> expected;
    for (const auto &name : programs) {
        expected["usr/bin/" + name] = 0755;
        expected["usr/share/man/man1/" + name + ".1"] = 0644;
    }
    EXPECT_EQ(files_under(dest.path()), expected);

    // The manifest lists each of them, as it would be without DESTDIR.
    std::set<std::string> listed, installed;
    std::istringstream lines(read_file(manifest));
    for (std::string line; std::getline(lines, line);)
        listed.insert(line);
    for (const auto &[path, mode] : expected)
        installed.insert("/" + path);
    EXPECT_EQ(listed, installed);

    // The programs run from there: they load nothing but the C library
    // (the same check as for bin/, through the i386 runner where there is
    // one), and one of them runs a dialogue.
    const std::string deps = runtime_deps::faults(dest.path() + "/usr/bin");
    EXPECT_TRUE(deps.empty()) << deps;
    // Nor do they name a library path (RPATH, RUNPATH) into the build.
    const std::string readelf = which("readelf");
    ASSERT_NE(readelf, "");
    for (const auto &name : programs) {
        const auto dyn = run({readelf, "-d", dest.path() + "/usr/bin/" + name});
        EXPECT_EQ(dyn.exit, exited(0)) << name << ": " << dyn.err;
        EXPECT_EQ(dyn.out.find("PATH)"), std::string::npos) << name << " names a library path:\n" << dyn.out;
    }
    const auto toggled = run({dest.path() + "/usr/bin/bit_toggle"}, "5\n");
    EXPECT_EQ(toggled.out, "\nEnter the num: 00000000 00000000 00000000 00000101 \n"
                           "00000000 00000000 00000000 00000100 \n");
    EXPECT_EQ(toggled.exit, exited(0));

    // man finds the pages through MANPATH: hdrview's as doc/install.md shows
    // it, then all of them at once.
    Options m;
    m.env["MANPATH"] = dest.path() + "/usr/share/man";
    const std::string man1 = dest.path() + "/usr/share/man/man1/";
    const std::string man = which("man");
    ASSERT_NE(man, "");
    const auto hdrview = run({man, "-w", "hdrview"}, "", m);
    EXPECT_EQ(hdrview.exit, exited(0)) << hdrview.err;
    EXPECT_EQ(hdrview.out, man1 + "hdrview.1\n");
    std::vector<std::string> every = {man, "-w"};
    std::string paths;
    for (const auto &name : programs) {
        every.push_back(name);
        paths += man1 + name + ".1\n";
    }
    const auto found = run(every, "", m);
    EXPECT_EQ(found.exit, exited(0)) << found.err;
    EXPECT_EQ(found.out, paths);

    // The removal of doc/install.md, under DESTDIR: every file that the manifest
    // lists goes, and nothing is left.
    for (const auto &path : listed) {
        if (path.rfind("/usr/", 0) == 0) {
            EXPECT_EQ(unlink((dest.path() + path).c_str()), 0) << path;
        }
    }
    EXPECT_EQ(files_under(dest.path()), (std::map<std::string, mode_t>{}));
}

} // namespace
