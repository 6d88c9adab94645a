#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace hushcaster {

// The change signal of an observable object ("objectWillChange"): it fires
// before a published property is assigned, also when the new value equals
// the old one; subscribers re-read the properties afterwards (a user
// interface schedules a repaint). Plain C++, so the controller stays free of
// any user-interface toolkit; a toolkit binds to it with connect().
//
// Threads: the owner's (the main actor). A subscriber may connect or
// disconnect subscribers while the signal fires: one disconnected during the
// firing is not called any more, one connected during it is called from the
// next firing on.
class ChangeSignal {
public:
    using Token = std::uint64_t;

    Token connect(std::function<void()> subscriber)
    {
        subscribers_.push_back({++lastToken_, std::make_shared<std::function<void()>>(std::move(subscriber))});
        return lastToken_;
    }
    void disconnect(Token token)
    {
        std::erase_if(subscribers_, [token](const Entry& e) { return e.token == token; });
    }
    void send()
    {
        auto snapshot = subscribers_;
        for (const auto& entry : snapshot) {
            bool stillConnected = false;
            for (const auto& e : subscribers_)
                stillConnected = stillConnected || e.token == entry.token;
            if (stillConnected)
                (*entry.fn)();
        }
    }

private:
    struct Entry {
        Token token;
        std::shared_ptr<std::function<void()>> fn;
    };
    std::vector<Entry> subscribers_;
    Token lastToken_ = 0;
};

} // namespace hushcaster
