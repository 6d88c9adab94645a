#pragma once

#include <string>

namespace hushcaster {

// The application's outside addresses. Each is made once, on first use, and
// readable from any thread.
namespace AppLinks {
// The maker's web site: an https URL with no path.
const std::string& website();
// website() + "/api/diagnostics/logs/upload".
const std::string& diagnosticsUpload();
// The support mailbox as a mailto URL.
const std::string& supportMail();
} // namespace AppLinks

} // namespace hushcaster
