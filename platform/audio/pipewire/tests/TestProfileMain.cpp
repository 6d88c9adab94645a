// pipewire-test-profile SECONDS: how each graph cycle of PipeWire ran, by
// the daemon's own account (its profiler module), for SECONDS. A line per
// node and cycle, for every driver's graph:
//
//   AT DRIVER NODE WAKE RUN STATUS
//
// AT: when the driver signalled the cycle, in seconds from this program's
// start (on CLOCK_MONOTONIC, as pipewire-test-wakeups counts); DRIVER and
// NODE: node names; WAKE: how long after the cycle's signal the node's
// data thread woke, and RUN: how long it then ran, in milliseconds (-1: it
// never woke or never finished in the cycle). The driver's own line names
// it twice: its WAKE is how much later than a period after the previous
// cycle its timer began this one, its RUN how long the cycle took to
// finish; STATUS: "finished", or what the node was still doing when the
// next cycle began ("triggered": its thread had not woken yet, "awake": it
// was still running). The first line is the period of the graphs' cycles
// seen first ("period MS").
// A run of the call beside it tells a break from a data thread the machine
// woke late (a late WAKE) apart from one a node caused while on time.

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Run {
    pw_main_loop* loop = nullptr;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_proxy* profiler = nullptr;
    spa_hook profilerListener{};
    std::int64_t start = 0;
    bool periodSaid = false;
};

std::int64_t monotonicNanos()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Block {
    std::int32_t id = 0;
    const char* name = "";
    std::int64_t previous = 0, signal = 0, awake = 0, finish = 0;
    std::int32_t status = 0;
};

bool parse(const spa_pod* pod, Block& b)
{
    return spa_pod_parse_struct(pod, SPA_POD_Int(&b.id), SPA_POD_String(&b.name), SPA_POD_Long(&b.previous),
               SPA_POD_Long(&b.signal), SPA_POD_Long(&b.awake), SPA_POD_Long(&b.finish), SPA_POD_Int(&b.status))
        >= 0;
}

const char* statusName(std::int32_t status)
{
    switch (status) {
    case 1:
        return "triggered";
    case 2:
        return "awake";
    case 3:
        return "finished";
    case 4:
        return "inactive";
    default:
        return "not-triggered";
    }
}

void print(const Run& run, const Block& driver, const Block& node, std::int64_t periodNanos)
{
    if (&node == &driver) {
        // The driver's timer: how much later than a period after the last
        // cycle it began this one.
        const std::int64_t late = driver.previous > 0 ? driver.signal - driver.previous - periodNanos : 0;
        std::printf("%.6f %s %s %.3f %.3f %s\n", double(driver.signal - run.start) / 1e9, driver.name, driver.name,
            late > 0 ? double(late) / 1e6 : 0.0, driver.finish >= driver.signal ? double(driver.finish - driver.signal) / 1e6 : -1.0,
            statusName(driver.status));
        return;
    }
    // A node that did not wake or finish in the cycle has stamps of an
    // earlier one.
    const bool woke = node.awake >= node.signal && node.signal > 0;
    const bool finished = woke && node.finish >= node.awake;
    std::printf("%.6f %s %s %.3f %.3f %s\n", double(driver.signal - run.start) / 1e9, driver.name, node.name,
        woke ? double(node.awake - node.signal) / 1e6 : -1.0, finished ? double(node.finish - node.awake) / 1e6 : -1.0,
        statusName(node.status));
}

void onProfile(void* data, const spa_pod* pod)
{
    auto& run = *static_cast<Run*>(data);
    if (!spa_pod_is_struct(pod))
        return;
    const void* body = SPA_POD_BODY_CONST(pod);
    for (auto* object = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, SPA_POD_BODY_SIZE(pod), object);
         object = static_cast<const spa_pod*>(spa_pod_next(object))) {
        if (!spa_pod_is_object_type(object, SPA_TYPE_OBJECT_Profiler))
            continue;
        Block driver;
        bool haveDriver = false;
        std::int64_t periodNanos = 0;
        const auto* whole = reinterpret_cast<const spa_pod_object*>(object);
        for (const spa_pod_prop* prop = spa_pod_prop_first(&whole->body);
             spa_pod_prop_is_inside(&whole->body, whole->pod.size, prop); prop = spa_pod_prop_next(prop)) {
            if (prop->key == SPA_PROFILER_clock) {
                std::int32_t flags = 0, id = 0;
                const char* name = nullptr;
                std::int64_t nsec = 0, position = 0, duration = 0;
                spa_fraction rate{};
                if (spa_pod_parse_struct(&prop->value, SPA_POD_Int(&flags), SPA_POD_Int(&id), SPA_POD_String(&name),
                        SPA_POD_Long(&nsec), SPA_POD_Fraction(&rate), SPA_POD_Long(&position), SPA_POD_Long(&duration))
                        >= 0
                    && rate.denom > 0) {
                    periodNanos = std::int64_t(double(duration) * 1e9 * rate.num / rate.denom);
                    if (!run.periodSaid)
                        std::printf("period %.3f\n", double(periodNanos) / 1e6);
                    run.periodSaid = true;
                }
            } else if (prop->key == SPA_PROFILER_driverBlock) {
                haveDriver = parse(&prop->value, driver);
                if (haveDriver)
                    print(run, driver, driver, periodNanos);
            } else if (prop->key == SPA_PROFILER_followerBlock && haveDriver) {
                Block node;
                if (parse(&prop->value, node) && node.status != 4)
                    print(run, driver, node, periodNanos);
            }
        }
    }
}

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict*)
{
    auto& run = *static_cast<Run*>(data);
    if (run.profiler != nullptr || std::string(type) != PW_TYPE_INTERFACE_Profiler)
        return;
    static const pw_profiler_events events = {PW_VERSION_PROFILER_EVENTS, onProfile};
    run.profiler = static_cast<pw_proxy*>(pw_registry_bind(run.registry, id, type, PW_VERSION_PROFILER, 0));
    if (run.profiler != nullptr)
        pw_proxy_add_object_listener(run.profiler, &run.profilerListener, &events, &run);
}

void onTimeout(void* data, std::uint64_t)
{
    pw_main_loop_quit(static_cast<Run*>(data)->loop);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || std::atof(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: pipewire-test-profile SECONDS\n");
        return 2;
    }
    pw_init(&argc, &argv);
    Run run;
    run.start = monotonicNanos();
    run.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(run.loop);
    pw_context* context = pw_context_new(loop, nullptr, 0);
    // The profiler's messages need its module on this side too.
    if (context != nullptr)
        pw_context_load_module(context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
    pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (core == nullptr) {
        std::fprintf(stderr, "pipewire-test-profile: no PipeWire daemon answers\n");
        return 1;
    }
    static const pw_registry_events registryEvents = {.version = PW_VERSION_REGISTRY_EVENTS, .global = onGlobal};
    run.registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(run.registry, &run.registryListener, &registryEvents, &run);
    spa_source* timer = pw_loop_add_timer(loop, onTimeout, &run);
    const auto duration = std::int64_t(std::atof(argv[1]) * 1e9);
    timespec value{duration / 1'000'000'000, duration % 1'000'000'000};
    pw_loop_update_timer(loop, timer, &value, nullptr, false);
    pw_main_loop_run(run.loop);
    if (run.profiler == nullptr)
        std::fprintf(stderr, "pipewire-test-profile: the daemon has no profiler\n");
    std::fflush(stdout);
    if (run.profiler != nullptr)
        pw_proxy_destroy(run.profiler);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(run.registry));
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(run.loop);
    pw_deinit();
    return run.profiler != nullptr ? 0 : 1;
}
