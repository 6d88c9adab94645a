#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hushcaster {

// Decides, from one snapshot of the audio process objects, whether another
// process records from the target device (the virtual microphone).
//
// Pure: it calls nothing and keeps no state. The demand source reads the
// properties and runs classify() on its own queue.
struct VirtualMicProcessClassifier {
    VirtualMicProcessClassifier() = delete;

    using AudioObjectID = std::uint32_t;

    // The outcome of reading one property: a value, a failure with the status
    // the platform gave (a CoreAudio status or an errno value), or the object
    // no longer exists.
    template <class T>
    class Read {
    public:
        struct Failed {
            std::int32_t status;
            friend bool operator==(const Failed&, const Failed&) = default;
        };
        struct Vanished {
            friend bool operator==(const Vanished&, const Vanished&) = default;
        };

        static Read value(T v) { return Read(std::in_place_index<0>, std::move(v)); }
        static Read failed(std::int32_t status) { return Read(std::in_place_index<1>, Failed{status}); }
        static Read vanished() { return Read(std::in_place_index<2>, Vanished{}); }

        // The value when the read succeeded, else null.
        const T* valueIf() const { return std::get_if<0>(&outcome_); }
        // The status when the read failed, else nullopt.
        std::optional<std::int32_t> failedStatus() const
        {
            if (auto f = std::get_if<1>(&outcome_))
                return f->status;
            return std::nullopt;
        }
        bool isVanished() const { return outcome_.index() == 2; }

        friend bool operator==(const Read&, const Read&) = default;

    private:
        template <std::size_t I, class U>
        Read(std::in_place_index_t<I> i, U&& u) : outcome_(i, std::forward<U>(u)) {}
        std::variant<T, Failed, Vanished> outcome_;
    };

    // The start time of a process: with the process identifier it tells a
    // process from a later one that reuses the identifier.
    struct ProcessStartToken {
        std::uint64_t seconds = 0;
        std::uint64_t microseconds = 0; // 0 ... 999,999
        friend bool operator==(const ProcessStartToken&, const ProcessStartToken&) = default;
    };
    struct ProcessStartTokenHash {
        std::size_t operator()(const ProcessStartToken& t) const noexcept
        {
            return std::size_t(t.seconds * 1000003u ^ t.microseconds);
        }
    };

    // One process object as read by the demand source.
    struct ProcessObservation {
        AudioObjectID objectID = 0;
        Read<std::int32_t> pid = Read<std::int32_t>::vanished();
        Read<ProcessStartToken> startToken = Read<ProcessStartToken>::vanished();
        Read<std::optional<std::string>> bundleID = Read<std::optional<std::string>>::vanished();
        Read<std::vector<AudioObjectID>> inputDeviceIDs = Read<std::vector<AudioObjectID>>::vanished();
        Read<bool> isRunningInput = Read<bool>::vanished();
        friend bool operator==(const ProcessObservation&, const ProcessObservation&) = default;
    };

    // A read that failed; objectID is absent when the failure concerns no
    // single process (the process list, the target device, a stopped source).
    struct FailedRead {
        std::optional<AudioObjectID> objectID;
        std::int32_t status = 0;
        friend bool operator==(const FailedRead&, const FailedRead&) = default;
    };

    // A process that has the target among its input devices.
    struct Client {
        AudioObjectID objectID = 0;
        std::int32_t pid = 0;
        ProcessStartToken startToken;
        std::optional<std::string> bundleID;
        friend bool operator==(const Client&, const Client&) = default;
    };

    enum class Result { active, inactive, unavailable };

    // Every active client is also a selected client; clients and failures keep
    // the order of the observations.
    struct Classification {
        Result result = Result::inactive;
        std::vector<Client> activeClients;
        std::vector<Client> selectedClients;
        std::vector<FailedRead> failedReads;
        friend bool operator==(const Classification&, const Classification&) = default;
    };

    // What a report shows about the target's use.
    enum class Activity { unknown, idle, selected, active };
    static const char* rawValue(Activity activity);
    // nullopt for any string that is not a raw value.
    static std::optional<Activity> activity(std::string_view rawValue);
    // active -> active; inactive -> selected with selected clients, else idle;
    // unavailable -> unknown.
    static Activity activity(const Classification& classification);

    // selfPID and selfBundleID identify this application, whose own process
    // object never counts.
    static Classification classify(const std::vector<ProcessObservation>& observations,
        AudioObjectID targetDeviceID, std::int32_t selfPID, const std::string& selfBundleID);
};

} // namespace hushcaster
