// HushcasterDriverHelper: the privileged daemon that installs the virtual
// microphone's driver. The service launcher starts it on the first connection
// to its service and hands it the listening socket as descriptor 3.
//
//   HushcasterDriverHelper [--root DIR]
//
// --root installs under DIR instead of "/"; only the launch-daemon definition
// passes it. The trust anchors are those fixed when the helper was built.
#include "hushcaster/helper/ListenerDelegate.h"

#include "platform/foundation/Crypto.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kListeningSocket = 3;

} // namespace

int main(int argc, char** argv)
{
    // A client that hangs up mid-reply must cost the helper a failed write,
    // never its life.
    ::signal(SIGPIPE, SIG_IGN);
    auto environment = std::make_shared<hushcaster::InstallerEnvironment>();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc && argv[i + 1][0] == '/') {
            environment->location.root = argv[++i];
        } else {
            std::fprintf(stderr, "usage: HushcasterDriverHelper [--root DIR]\n");
            return 2;
        }
    }
    environment->files = std::make_shared<hushcaster::SystemFileOperations>();
    // Without its anchors the helper still answers, and every check fails.
    environment->verifier = std::make_shared<platform::CodeVerifier>(platform::TrustStore::load(HUSHCASTER_TRUST_DIR));
    environment->restarter = std::make_shared<hushcaster::KillallAudioServerRestarter>();
    environment->info = hushcaster::helperInfoDictionary();
    environment->makeUUID = platform::randomUUIDString;

    static hushcaster::ListenerDelegate delegate(environment);
    static auto listener = platform::XPCListener::adopt(kListeningSocket, environment->verifier);
    if (!listener) {
        std::fprintf(stderr, "HushcasterDriverHelper: no listening socket handed over\n");
        return 1;
    }
    listener->setDelegate([](const std::shared_ptr<platform::XPCConnection>& connection) {
        return delegate.shouldAcceptNewConnection(connection);
    });
    listener->resume();
    while (true)
        ::pause();
    return 0;
}
