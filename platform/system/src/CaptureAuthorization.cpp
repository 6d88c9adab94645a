#include "platform/system/CaptureAuthorization.h"

#include <thread>

namespace platform {

void SystemCaptureAuthorization::requestAccess(std::function<void(bool granted)> completion)
{
    std::thread([completion = std::move(completion)] { completion(true); }).detach();
}

} // namespace platform
