// pipewire-test-node NAME MEDIA_CLASS CHANNELS [KEY=VALUE...]: another client
// of the session, making a virtual node with the properties it likes
// (as any program may), until it is ended (SIGTERM, SIGINT); prints "ready"
// and the node's global id once the daemon has published it.
#include "PipeWireTestSupport.h"

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv)
{
    const int channels = argc >= 4 ? std::atoi(argv[3]) : 0;
    if (argc < 4 || channels < 1 || channels > 64) {
        std::cerr << "usage: pipewire-test-node NAME MEDIA_CLASS CHANNELS [KEY=VALUE...]\n";
        return 2;
    }
    platform::testing::EndSignals end;
    platform::PipeWireObject::Properties properties;
    for (int i = 4; i < argc; ++i) {
        const std::string pair = argv[i];
        const auto equals = pair.find('=');
        if (equals == std::string::npos) {
            std::cerr << "pipewire-test-node: " << pair << " is no KEY=VALUE\n";
            return 2;
        }
        properties.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    }
    std::string error;
    auto connection = platform::PipeWireConnection::connect("pipewire-test-node", error);
    if (!connection) {
        std::cerr << "pipewire-test-node: " << error << "\n";
        return 1;
    }
    auto node = platform::PipeWireObject::createVirtualNode(*connection, argv[1], argv[1], argv[2], std::uint32_t(channels), 48000, properties, error);
    if (!node) {
        std::cerr << "pipewire-test-node: " << error << "\n";
        return 1;
    }
    std::cout << "ready " << node->globalID() << std::endl;
    end.wait();
    return 0;
}
