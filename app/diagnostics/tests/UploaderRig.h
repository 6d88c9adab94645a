#pragma once

#include "hushcaster/diagnostics/LogUploader.h"

#include "TestSupport.h"

#include "platform/dispatch/SerialQueue.h"

#include <unistd.h>

#include <future>

namespace hushcaster::test {

inline const std::string kPlatformUUID = "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4";
// SHA-256 of "hushcaster/v1/zip.Vellik.Hushcaster/" + kPlatformUUID, computed
// independently with Python's hashlib.
inline const std::string kMachineID = "ac9b5954c11af0a75fe629811ec75f98464d8fbb468180c34a17f46700439144";

// Everything a LogUploader needs, on fixed sources, a scratch log folder and
// a private temporary folder inside the scratch folder.
struct UploaderRig {
    ScratchFolder scratch;
    platform::MapEnvironment env;
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    std::chrono::system_clock::time_point now = at(2026, 3, 4, 5, 6, 7, 89);
    DiagLogger logger{{scratch / "Logs", [this] { return now; }, sink}};
    FakeProcessInfo processInfo;
    FakeHost host{"Ana\xE2\x80\x99s MacBook"};
    FakeSystemControls controls;
    FakePlatformUUID uuid{kPlatformUUID};
    InstallationIdentifier installation{"zip.Vellik.Hushcaster", uuid, processInfo};
    platform::CurlURLSession curl{{.allowPlainHTTP = true}};
    platform::URLSession* session = &curl;
    platform::ScriptedSavePanel savePanel;
    platform::Bundle bundle{"zip.Vellik.Hushcaster",
        {{"CFBundleShortVersionString", std::string("1.4.2")}, {"CFBundleVersion", std::string("87")}}};
    std::string uploadURL = "http://127.0.0.1:9/unused";
    // Last, so that they stop before anything their work refers to.
    platform::SerialQueue mainActor{"test.main"};
    platform::SerialQueue utility{"test.utility"};

    UploaderRig()
    {
        fs::create_directories(scratch / "tmp");
        env.set("TMPDIR", (scratch / "tmp").string());
        controls.values["hw.model"] = std::string("Standard PC (Q35 + ICH9, 2009)\0", 31);
        controls.values["machdep.cpu.brand_string"] = std::string("Intel(R) Xeon(R) Processor\0", 27);
    }

    fs::path temporaryFolder() const { return scratch / "tmp" / ("hushcaster-" + std::to_string(::geteuid())); }

    LogUploader uploader()
    {
        return LogUploader({logger, env, sink, bundle, processInfo, host, controls, installation, *session,
            savePanel, mainActor, utility, uploadURL, [this] { return now; }});
    }

    // Starts an operation on the main actor and waits for its completion,
    // which must also run on the main actor.
    template <class T>
    T run(const std::function<void(std::function<void(T)>)>& start)
    {
        std::promise<T> done;
        auto result = done.get_future();
        mainActor.post([&] {
            start([&](T value) {
                EXPECT_TRUE(mainActor.isCurrent()) << "completion off the main actor";
                done.set_value(std::move(value));
            });
        });
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("operation did not complete");
        return result.get();
    }

    LogUploader::Outcome<std::optional<std::string>> upload(LogUploader& u, bool lastFiveMinutes)
    {
        return run<LogUploader::Outcome<std::optional<std::string>>>(
            [&](auto done) { u.upload(lastFiveMinutes, done); });
    }
    LogUploader::Outcome<bool> exportArchive(LogUploader& u, bool lastFiveMinutes)
    {
        return run<LogUploader::Outcome<bool>>([&](auto done) { u.exportArchive(lastFiveMinutes, done); });
    }
};

} // namespace hushcaster::test
