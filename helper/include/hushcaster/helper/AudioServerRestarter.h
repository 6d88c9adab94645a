#pragma once

#include <string>
#include <vector>

namespace hushcaster {

// Restarts the audio server so that it loads the newly installed driver.
// Threads: any; blocks until the restart request has finished.
class AudioServerRestarter {
public:
    virtual ~AudioServerRestarter() = default;
    // True only when the restart was done.
    virtual bool restart() = 0;
};

// "/usr/bin/killall coreaudiod": the program run directly (no shell, an empty
// environment) and waited for; true only when it started and exited with
// status 0 (it exits non-zero when no such process runs). The service
// launcher keeps the audio server alive, so ending it restarts it.
class KillallAudioServerRestarter final : public AudioServerRestarter {
public:
    KillallAudioServerRestarter() = default;
    // Another program and arguments, for a system whose audio server is
    // restarted another way.
    KillallAudioServerRestarter(std::string program, std::vector<std::string> arguments);
    bool restart() override;

private:
    std::string program_ = "/usr/bin/killall";
    std::vector<std::string> arguments_{"coreaudiod"};
};

} // namespace hushcaster
