/*
 * Feeds hand-built process observations to the classifier and compares the whole classification,
 * then the activity derived from it. Most cases start from a recorder whose reads all succeed and
 * turn one or two of them into failed or vanished, so the expected row shows what those reads
 * contribute. A last test takes the activities through their raw values and back.
 */
#include "hushcaster/monitors/VirtualMicProcessClassifier.h"

#include "DemandPrinters.h"

#include <gtest/gtest.h>

#include <functional>

namespace hushcaster {
namespace {

using V = VirtualMicProcessClassifier;
using Res = V::Result;
using Activity = V::Activity;
using Obs = V::ProcessObservation;

// Recorders list device 12 and this one by default, so kOtherDevice, which leaves only 12, is
// enough to take a process out of the result.
constexpr V::AudioObjectID kTarget = 73;
constexpr std::int32_t kSelfPID = 100;
const std::string kSelfBundle = "zip.Vellik.Hushcaster";
constexpr std::int32_t kWho = 2003332927; // 'who?'
constexpr std::int32_t kEPERM = 1;
// Shared by recorder() and client(), so that an expected client equals the one built from an
// observation.
constexpr V::ProcessStartToken kToken{17, 5};

// A process recording from the target, every read successful.
Obs recorder(V::AudioObjectID id, std::int32_t pid = 512, bool running = true,
    std::optional<std::string> bundle = std::string("us.zoom.xos"))
{
    Obs o;
    o.objectID = id;
    o.pid = V::Read<std::int32_t>::value(pid);
    o.startToken = V::Read<V::ProcessStartToken>::value(kToken);
    // Two layers: the Read tells whether the lookup worked, the optional inside whether the
    // process has a bundle ID. A successful read of nullopt adds no failure, while a failed read
    // does, though both can give a client without a bundle.
    o.bundleID = V::Read<std::optional<std::string>>::value(std::move(bundle));
    o.inputDeviceIDs = V::Read<std::vector<V::AudioObjectID>>::value({12, kTarget});
    o.isRunningInput = V::Read<bool>::value(running);
    return o;
}

Obs with(Obs o, const std::function<void(Obs&)>& change)
{
    change(o);
    return o;
}

// A failure is expected as an object ID with its error code. The pid, token and running reads fail
// with 1, 3 and -50, which shows which read was reported; the bundle and device reads share kWho.
const auto kPidFailed = [](Obs& o) { o.pid = V::Read<std::int32_t>::failed(kEPERM); };
const auto kPidVanished = [](Obs& o) { o.pid = V::Read<std::int32_t>::vanished(); };
const auto kBundleFailed = [](Obs& o) { o.bundleID = V::Read<std::optional<std::string>>::failed(kWho); };
const auto kBundleVanished = [](Obs& o) { o.bundleID = V::Read<std::optional<std::string>>::vanished(); };
const auto kTokenFailed = [](Obs& o) { o.startToken = V::Read<V::ProcessStartToken>::failed(3); };
const auto kTokenVanished = [](Obs& o) { o.startToken = V::Read<V::ProcessStartToken>::vanished(); };
const auto kRunningFailed = [](Obs& o) { o.isRunningInput = V::Read<bool>::failed(-50); };
const auto kRunningVanished = [](Obs& o) { o.isRunningInput = V::Read<bool>::vanished(); };
const auto kDevicesFailed = [](Obs& o) { o.inputDeviceIDs = V::Read<std::vector<V::AudioObjectID>>::failed(kWho); };
const auto kDevicesVanished = [](Obs& o) { o.inputDeviceIDs = V::Read<std::vector<V::AudioObjectID>>::vanished(); };
const auto kOtherDevice = [](Obs& o) { o.inputDeviceIDs = V::Read<std::vector<V::AudioObjectID>>::value({12}); };

std::function<void(Obs&)> both(std::function<void(Obs&)> a, std::function<void(Obs&)> b)
{
    // Applies a before b, so b would win if both set the same read. The lambda holds its own
    // copies and can outlive the arguments.
    return [a, b](Obs& o) { a(o); b(o); };
}

// The defaults must match those of recorder(), or expected clients stop comparing equal. The
// bundle comes before the pid because more cases vary it.
V::Client client(V::AudioObjectID id, std::optional<std::string> bundle = std::string("us.zoom.xos"), std::int32_t pid = 512)
{
    return {id, pid, kToken, std::move(bundle)};
}

// The expected lists are, in order, the clients recording from the target, the clients that have
// it selected whether running or not, and the failures. A recording client therefore appears in
// both of the first two.
struct Case {
    const char* name;
    std::vector<Obs> observations;
    V::Classification expected;
    Activity activity;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}


class Classify : public testing::TestWithParam<Case> {};

TEST_P(Classify, MatchesExpectedClassification)
{
    const auto& c = GetParam();
    const auto got = V::classify(c.observations, kTarget, kSelfPID, kSelfBundle);
    // Also covered by the next comparison, but a mismatch here prints just the result.
    EXPECT_EQ(got.result, c.expected.result);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(V::activity(got), c.activity);
}

// Vanished and failed reads differ: a vanished one drops the process along with failures already
// noted for it, so a failed bundle followed by a vanished token leaves nothing. A failed one is
// kept and makes the result unavailable unless some client is recording. In the last case 90 and
// 93 fail, 91 is selected but idle and 92 records: the result is active, with both failures still
// listed in observation order. A failed device read counts even for the own pid.
const Case kCases[] = {
    {"NoObservations", {}, {Res::inactive, {}, {}, {}}, Activity::idle},
    {"Recorder", {recorder(91)}, {Res::active, {client(91)}, {client(91)}, {}}, Activity::active},
    {"SelectedButNotRunning", {recorder(91, 512, false)}, {Res::inactive, {}, {client(91)}, {}}, Activity::selected},
    {"OtherDeviceIsNotAClient", {with(recorder(91), kOtherDevice)}, {Res::inactive, {}, {}, {}}, Activity::idle},
    {"FailedDeviceReadCountsEvenWithoutTarget", {with(recorder(91), kDevicesFailed)},
        {Res::unavailable, {}, {}, {{91, kWho}}}, Activity::unknown},
    {"VanishedDeviceReadIsIgnored", {with(recorder(91), kDevicesVanished)}, {Res::inactive, {}, {}, {}}, Activity::idle},
    {"VanishedPidIsIgnored", {with(recorder(91), kPidVanished)}, {Res::inactive, {}, {}, {}}, Activity::idle},
    {"VanishedBundleDropsPendingPidFailure", {with(recorder(91), both(kPidFailed, kBundleVanished))},
        {Res::inactive, {}, {}, {}}, Activity::idle},
    {"VanishedTokenDropsPendingBundleFailure", {with(recorder(91), both(kBundleFailed, kTokenVanished))},
        {Res::inactive, {}, {}, {}}, Activity::idle},
    {"VanishedRunningInputIsIgnored", {with(recorder(91), both(kBundleFailed, kRunningVanished))},
        {Res::inactive, {}, {}, {}}, Activity::idle},
    {"OwnPidIsIgnored", {recorder(91, kSelfPID)}, {Res::inactive, {}, {}, {}}, Activity::idle},
    {"OwnBundleIsIgnored", {recorder(91, 512, true, kSelfBundle)}, {Res::inactive, {}, {}, {}}, Activity::idle},
    {"OwnBundleHidesFailedPid", {with(recorder(91, 512, true, kSelfBundle), kPidFailed)},
        {Res::inactive, {}, {}, {}}, Activity::idle},
    {"FailedDeviceReadOfOwnProcessStillCounts", {with(recorder(91, kSelfPID), kDevicesFailed)},
        {Res::unavailable, {}, {}, {{91, kWho}}}, Activity::unknown},
    {"FailedBundleReadRecorderIsBundlelessAndActive", {with(recorder(91), kBundleFailed)},
        {Res::active, {client(91, std::nullopt)}, {client(91, std::nullopt)}, {{91, kWho}}}, Activity::active},
    {"FailedBundleReadIdleMakesUnavailable", {with(recorder(91, 512, false), kBundleFailed)},
        {Res::unavailable, {}, {client(91, std::nullopt)}, {{91, kWho}}}, Activity::unknown},
    {"NoBundleStringIsAClient", {recorder(91, 512, true, std::nullopt)},
        {Res::active, {client(91, std::nullopt)}, {client(91, std::nullopt)}, {}}, Activity::active},
    {"FailedPidNeverMakesAClient", {with(recorder(91), kPidFailed)}, {Res::unavailable, {}, {}, {{91, kEPERM}}},
        Activity::unknown},
    {"FailedPidAndBundleGiveTwoFailures", {with(recorder(91), both(kPidFailed, kBundleFailed))},
        {Res::unavailable, {}, {}, {{91, kEPERM}, {91, kWho}}}, Activity::unknown},
    {"FailedTokenAfterFailedBundle", {with(recorder(91), both(kBundleFailed, kTokenFailed))},
        {Res::unavailable, {}, {}, {{91, kWho}, {91, 3}}}, Activity::unknown},
    {"FailedRunningInput", {with(recorder(91), kRunningFailed)}, {Res::unavailable, {}, {}, {{91, -50}}},
        Activity::unknown},
    {"ActiveClientOutweighsFailuresInObservationOrder",
        {with(recorder(90), kDevicesFailed), recorder(91, 600, false), recorder(92, 700, true, std::nullopt),
            with(recorder(93), kRunningFailed)},
        {Res::active, {client(92, std::nullopt, 700)}, {client(91, "us.zoom.xos", 600), client(92, std::nullopt, 700)},
            {{90, kWho}, {93, -50}}},
        Activity::active},
};

INSTANTIATE_TEST_SUITE_P(Table, Classify, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Activity, RawValuesRoundTripAndRejectOthers)
{
    // The values are listed by hand, so a new activity is not covered until it is added here.
    for (auto a : {Activity::unknown, Activity::idle, Activity::selected, Activity::active})
        EXPECT_EQ(V::activity(V::rawValue(a)), a);
    // The match is case-sensitive, and text that is not recognised gives nullopt, not
    // Activity::unknown, so callers can tell the two apart.
    EXPECT_EQ(V::activity("Active"), std::nullopt);
    EXPECT_EQ(V::activity(""), std::nullopt);
}

} // namespace
} // namespace hushcaster
