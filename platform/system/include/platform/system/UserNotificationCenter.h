#pragma once

#include "platform/system/AnswerGate.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

enum class UNAuthorizationStatus { notDetermined, denied, authorized, provisional, ephemeral };

// What the application asks permission for.
struct UNAuthorizationOptions {
    bool alert = false;
    bool sound = false;
};

// One notification delivered at once (no trigger).
struct UNNotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
    bool defaultSound = false;
};

// The system's user-notification service.
//
// Threads: call from the main actor. Every completion may run on any thread,
// at once or later; callers hop back to their own executor.
class UserNotificationCenter {
public:
    using Error = std::optional<std::string>; // none: success

    virtual ~UserNotificationCenter() = default;
    virtual void getNotificationSettings(std::function<void(UNAuthorizationStatus)> completion) = 0;
    virtual void requestAuthorization(UNAuthorizationOptions options,
        std::function<void(bool granted, Error error)> completion) = 0;
    virtual void add(UNNotificationRequest request, std::function<void(Error error)> completion) = 0;
};

// Desktop notifications through the freedesktop notification service, by
// running `notify-send` (found on PATH) with the title and body as separate
// arguments: no shell reads them. A Linux desktop asks no permission of an
// application, so the status is authorized. add() completes on a thread of
// its own once notify-send has ended, with an error when it could not be
// started or failed; never after the centre is destroyed (an answer that
// comes later is dropped: what it would reach may be gone).
class FreedesktopNotificationCenter final : public UserNotificationCenter {
public:
    explicit FreedesktopNotificationCenter(std::string applicationName, std::string program = "notify-send");
    ~FreedesktopNotificationCenter() override;

    void getNotificationSettings(std::function<void(UNAuthorizationStatus)> completion) override;
    void requestAuthorization(UNAuthorizationOptions options,
        std::function<void(bool granted, Error error)> completion) override;
    void add(UNNotificationRequest request, std::function<void(Error error)> completion) override;

private:
    std::string applicationName_;
    std::string program_;
    std::shared_ptr<AnswerGate> answers_ = std::make_shared<AnswerGate>();
};

} // namespace platform
