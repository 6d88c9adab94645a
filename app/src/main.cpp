// The menu-bar application's program: the composition lives in the entry
// library (hushcaster/entry/Application.h), which the tests link too. The
// same main serves the test entry (hushcaster-under-test), which links its
// own test run in place of NoTestRun.cpp.

#include "hushcaster/entry/Application.h"

int main(int argc, char** argv)
{
    return hushcaster::runApplication(argc, argv, {hushcaster::testRunOptions(), hushcaster::makeTestRun});
}
