// pipewire-test-microphone NAME DESCRIPTION WAV: plugs a microphone into
// PipeWire that plays WAV (its first channel, looped) until it is ended
// (SIGTERM, SIGINT); prints "ready" once it is linked.
#include "PipeWireTestSupport.h"

#include "platform/audio/Wav.h"

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: pipewire-test-microphone NAME DESCRIPTION WAV\n";
        return 2;
    }
    platform::testing::EndSignals end;
    try {
        const platform::WavAudio wav = platform::readWav(argv[3]);
        std::vector<float> samples;
        for (std::size_t f = 0; f < wav.frames(); ++f)
            samples.push_back(wav.samples[f * wav.channels]);
        std::string error;
        auto connection = platform::PipeWireConnection::connect("pipewire-test-microphone", error);
        if (!connection) {
            std::cerr << "pipewire-test-microphone: " << error << "\n";
            return 1;
        }
        {
            platform::testing::TestMicrophone microphone(*connection, argv[1], argv[2], samples);
            std::cout << "ready" << std::endl;
            end.wait();
        }
    } catch (const std::exception& e) {
        std::cerr << "pipewire-test-microphone: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
