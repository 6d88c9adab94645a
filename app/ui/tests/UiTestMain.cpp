// GoogleTest main for the widget tests: one QApplication on the offscreen
// platform (unless the caller chose another), animations off, and a home of
// the tests' own: Qt keeps state there (the file dialog's QtProject.conf),
// and the user's own home is never written.

#include "hushcaster/ui/SpringAnimator.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hushcaster-ui-tests-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("ui tests: no home of their own");
        return 1;
    }
    const std::filesystem::path home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        ::unsetenv(variable);

    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        hushcaster::Animations::setEnabled(false);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}
