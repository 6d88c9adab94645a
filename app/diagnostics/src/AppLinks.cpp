/*
 * Keeps each address in a function-local static, which C++ initialises once even when threads race
 * to the first call.
 */
#include "hushcaster/diagnostics/AppLinks.h"

#include <initializer_list>

namespace hushcaster::AppLinks {

const std::string& website()
{
    static const std::string url = "https://vellik.zip";
    return url;
}

const std::string& diagnosticsUpload()
{
    static const std::string url = [] {
        std::string u = website();
        // Each component brings its own leading slash, so website() must not end in one.
        for (const char* component : {"api", "diagnostics", "logs", "upload"})
            u += std::string("/") + component;
        return u;
    }();
    return url;
}

const std::string& supportMail()
{
    static const std::string url = "mailto:support@vellik.zip";
    return url;
}

} // namespace hushcaster::AppLinks
