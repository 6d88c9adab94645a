/*
 * Answers capture requests with "granted" from a detached thread, through a gate that the
 * destructor closes.
 */
#include "platform/system/CaptureAuthorization.h"

#include <thread>

namespace platform {

SystemCaptureAuthorization::~SystemCaptureAuthorization()
{
    answers_->close();
}

void SystemCaptureAuthorization::requestAccess(std::function<void(bool granted)> completion)
{
    // The thread shares ownership of the gate, so it may outlive this object.
    std::thread([answers = answers_, completion = std::move(completion)] {
        answers->deliver([&] { completion(true); });
    }).detach();
}

} // namespace platform
