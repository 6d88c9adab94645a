/*
 * Shows a desktop notification by running an external command-line program, one child process for
 * each request. If the child cannot be started, the completion hears so at once on the caller's
 * thread. Otherwise a detached thread waits for the child to exit and passes the result through
 * answers_, which the destructor closes. The settings and permission questions are answered
 * immediately with yes, without asking anyone.
 */
#include "platform/system/UserNotificationCenter.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

FreedesktopNotificationCenter::FreedesktopNotificationCenter(std::string applicationName, std::string program)
    : applicationName_(std::move(applicationName)), program_(std::move(program))
{
}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter()
{
    // Waiting threads are detached, so some may still be running here; each holds its own copy of
    // answers_ and touches no other member.
    answers_->close();
}

void FreedesktopNotificationCenter::getNotificationSettings(std::function<void(UNAuthorizationStatus)> completion)
{
    completion(UNAuthorizationStatus::authorized);
}

void FreedesktopNotificationCenter::requestAuthorization(UNAuthorizationOptions,
    std::function<void(bool granted, Error error)> completion)
{
    completion(true, std::nullopt);
}

void FreedesktopNotificationCenter::add(UNNotificationRequest request, std::function<void(Error error)> completion)
{
    std::vector<std::string> args{program_, "--app-name=" + applicationName_};
    if (request.defaultSound)
        args.push_back("--hint=string:sound-name:message-new-instant");
    // Ends the options, so a title or body that starts with a dash is taken as text.
    args.push_back("--");
    args.push_back(request.title);
    args.push_back(request.body);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        // posix_spawnp returns its error code, so the text comes from rc and not from errno.
        completion(program_ + " could not be started: " + std::strerror(rc));
        return;
    }
    std::thread([pid, program = program_, answers = answers_, completion = std::move(completion)] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        answers->deliver([&] { completion(succeeded ? Error() : Error(program + " failed")); });
    }).detach();
}

} // namespace platform
