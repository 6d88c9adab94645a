#pragma once

#include "platform/system/AnswerGate.h"

#include <functional>
#include <memory>

namespace platform {

enum class AVAuthorizationStatus { notDetermined, restricted, denied, authorized };

// Permission to record from microphones.
//
// Threads: call from the main actor. The completion of requestAccess may run
// on any thread; callers hop back to their own executor.
class CaptureAuthorization {
public:
    virtual ~CaptureAuthorization() = default;
    virtual AVAuthorizationStatus authorizationStatus() const = 0;
    // Asks the user when the status is notDetermined; otherwise answers with
    // the status at once (granted exactly when authorized).
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

// A Linux desktop asks no permission of a native application before it
// records: always authorized. The completion runs on a thread of its own,
// as the platform's may, and never after this object is destroyed.
class SystemCaptureAuthorization final : public CaptureAuthorization {
public:
    ~SystemCaptureAuthorization() override;
    AVAuthorizationStatus authorizationStatus() const override { return AVAuthorizationStatus::authorized; }
    void requestAccess(std::function<void(bool granted)> completion) override;

private:
    std::shared_ptr<AnswerGate> answers_ = std::make_shared<AnswerGate>();
};

} // namespace platform
