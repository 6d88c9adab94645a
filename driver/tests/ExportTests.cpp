/*
 * Lists the dynamic symbols that the built driver library defines, using nm, and compares the
 * whole set with one expected name, so an additional export fails the test as surely as a missing
 * one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The plug-in hands the audio server one thing by name: its factory.
TEST(DriverExports, OnlyTheFactoryIsExported)
{
    std::string command = std::string("nm -D --defined-only --format=posix '") + HUSHCASTER_DRIVER_LIBRARY + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string name(line);
        // In this output format the name comes first and ends at a space.
        name = name.substr(0, name.find(' '));
        exported.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(exported, (std::set<std::string>{"AudioCore_Create"}));
}

} // namespace
