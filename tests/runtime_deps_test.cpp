// Each program of this build's bin/ needs nothing but the C library at
// run time; and the check sees a program that needs more.
#include "runtime_deps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(RuntimeDeps, EveryProgramLoadsTheCLibraryAlone)
{
    ASSERT_NE(driver::which("readelf"), "") << "readelf (binutils) is not installed";
    const std::string faults = runtime_deps::faults(driver::bin_dir());
    EXPECT_TRUE(faults.empty()) << faults;
}

// readelf itself loads libz (and more), a script names no loader, and a
// directory without programs is no pass.
TEST(RuntimeDeps, ReportsWhatLoadsMore)
{
    const std::string readelf = driver::which("readelf");
    ASSERT_NE(readelf, "");
    driver::TempDir dir;
    EXPECT_EQ(runtime_deps::faults(dir.path()), "no programs in " + dir.path() + "\n");

    ASSERT_EQ(symlink(readelf.c_str(), dir.file("readelf").c_str()), 0);
    dir.write("script", "#!/bin/sh\n");
    ASSERT_EQ(chmod(dir.file("script").c_str(), 0755), 0);
    const std::string faults = runtime_deps::faults(dir.path());
    EXPECT_EQ(faults.rfind("readelf loads more than libc:\n", 0), 0u) << faults;
    EXPECT_NE(faults.find("libz.so.1 => "), std::string::npos) << faults;
    EXPECT_EQ(faults.find("libc.so.6"), std::string::npos) << faults;
    EXPECT_NE(faults.find("\nscript names no dynamic loader\n"), std::string::npos) << faults;
}

} // namespace
