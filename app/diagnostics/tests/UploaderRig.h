#pragma once

#include "hushcaster/diagnostics/LogUploader.h"

#include "TestSupport.h"

#include "platform/dispatch/Clocks.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Task.h"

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
    platform::VirtualClocks clocks{at(2026, 3, 4, 5, 6, 7, 89)};
    DiagLogger logger{{scratch / "Logs", &clocks, sink}};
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
    platform::SystemScheduler scheduler;
    platform::SerialQueue mainActor{"test.main"};
    platform::ConcurrentQueue pool{2};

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
        return LogUploader({logger, env, sink, bundle, processInfo, host, controls, installation, *session, savePanel,
            pool.at(platform::Priority::utility), clocks, uploadURL});
    }

    // Runs an operation as a task on the main actor and waits for its result
    // (or rethrows its exception). The task must end on the main actor.
    template <class T>
    T run(const std::function<platform::Task<T>()>& operation)
    {
        std::promise<T> done;
        auto result = done.get_future();
        platform::spawn(mainActor, scheduler, [&]() -> platform::Task<void> {
            try {
                T value = co_await operation();
                EXPECT_TRUE(mainActor.isCurrent()) << "the operation ended off the main actor";
                done.set_value(std::move(value));
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("operation did not complete");
        return result.get();
    }

    std::optional<std::string> upload(LogUploader& u, bool lastFiveMinutes)
    {
        return run<std::optional<std::string>>([&] { return u.upload(lastFiveMinutes); });
    }
    bool exportArchive(LogUploader& u, bool lastFiveMinutes)
    {
        return run<bool>([&] { return u.exportArchive(lastFiveMinutes); });
    }
};

} // namespace hushcaster::test
