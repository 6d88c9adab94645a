#pragma once

#include <functional>
#include <mutex>

namespace platform {

// How the application shows itself: regular (an icon in the dock and an
// application menu), accessory (menu bar only), prohibited (no interface).
enum class ActivationPolicy { regular, accessory, prohibited };

// The application object, which exists once the user interface has started.
// Threads: main actor.
class Application {
public:
    virtual ~Application() = default;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    virtual ActivationPolicy activationPolicy() const = 0;
};

// Where code finds the shared application object: empty until the user
// interface has made it. Threads: main actor.
class SharedApplication {
public:
    Application* get() const { return application_; }
    // The application object starts (or, with null, ends); it must outlive its
    // registration.
    void set(Application* application) { application_ = application; }

private:
    Application* application_ = nullptr;
};

// An application object that only keeps its policy and tells a listener
// (Linux has no dock: the desktop shell decides what the policy means).
class PlainApplication final : public Application {
public:
    explicit PlainApplication(std::function<void(ActivationPolicy)> onChange = {}) : onChange_(std::move(onChange)) {}
    void setActivationPolicy(ActivationPolicy policy) override
    {
        policy_ = policy;
        if (onChange_)
            onChange_(policy);
    }
    ActivationPolicy activationPolicy() const override { return policy_; }

private:
    ActivationPolicy policy_ = ActivationPolicy::regular;
    std::function<void(ActivationPolicy)> onChange_;
};

} // namespace platform
