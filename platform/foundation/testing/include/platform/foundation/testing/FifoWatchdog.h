#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace platform::testing {

// For a test that reads a path which may be a FIFO: should the read wait
// for a writer, a writer comes and goes after 20 s, so that the test fails
// (waited() is true once it ends) instead of hanging. Ends with the scope.
class FifoWatchdog {
public:
    explicit FifoWatchdog(std::filesystem::path path)
        : path_(std::move(path))
        , thread_([this] {
            std::unique_lock lock(mutex_);
            if (done_.wait_for(lock, std::chrono::seconds(20), [this] { return finished_; }))
                return;
            waited_ = true;
            lock.unlock();
            if (int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                ::close(fd);
        })
    {
    }
    ~FifoWatchdog() { end(); }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    // Ends the watch; true when the read had to be set free.
    bool waited()
    {
        end();
        return waited_;
    }

private:
    void end()
    {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    bool waited_ = false;
    std::thread thread_;
};

} // namespace platform::testing
