// The application's side of the helper protocol, as a program of its own so
// that two-process tests can sign it (or not) like the application.
//
//   HushcasterHelperTestClient DOMAIN_DIR TRUST_DIR install PATH REVISION
//   HushcasterHelperTestClient DOMAIN_DIR TRUST_DIR version
//
// Prints one line: "ok=<0|1> revision=<text|-> message=<text|->",
// "version=<text>", or "error=<code>" and exits 0; 2 on bad usage, 3 when
// nothing came back in time.
#include "hushcaster/shared/DriverInstaller.h"
#include "hushcaster/shared/DriverInstallerProtocol.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

int main(int argc, char** argv)
{
    if (argc < 4 || (std::strcmp(argv[3], "install") == 0 && argc != 6)
        || (std::strcmp(argv[3], "version") == 0 && argc != 4))
        return 2;
    platform::XPCServiceDomain domain;
    domain.directory = argv[1];
    domain.owner = 0;
    domain.verifier = std::make_shared<platform::CodeVerifier>(platform::TrustStore::load(argv[2]));
    const char* const command = argv[3];

    auto connection = platform::XPCConnection::toService(domain, std::string(hushcaster::DriverInstaller::machServiceName),
        platform::XPCConnection::privileged);
    connection->setRemoteObjectInterface(hushcaster::DriverInstallerProtocol::interface());
    connection->setCodeSigningRequirement(hushcaster::DriverInstaller::helperRequirement());
    connection->resume();

    std::mutex mutex;
    std::condition_variable done;
    std::string line;
    auto finish = [&](std::string text) {
        std::lock_guard lock(mutex);
        if (line.empty())
            line = std::move(text);
        done.notify_all();
    };
    auto proxy = connection->remoteObjectProxyWithErrorHandler(
        [&](const platform::XPCError& error) { finish("error=" + std::to_string(error.code)); });
    if (!proxy)
        return 2;
    hushcaster::DriverInstallerProxy helper(proxy);
    if (std::strcmp(command, "install") == 0) {
        helper.installDriver(argv[4], std::strtoll(argv[5], nullptr, 10),
            [&](bool ok, std::optional<std::string> revision, std::optional<std::string> message) {
                finish(std::string("ok=") + (ok ? "1" : "0") + " revision=" + revision.value_or("-")
                    + " message=" + message.value_or("-"));
            });
    } else {
        helper.helperVersion([&](std::string version) { finish("version=" + version); });
    }
    std::unique_lock lock(mutex);
    const bool answered = done.wait_for(lock, std::chrono::seconds(60), [&] { return !line.empty(); });
    lock.unlock();
    connection->invalidate();
    if (!answered)
        return 3;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    ::_exit(0);
}
