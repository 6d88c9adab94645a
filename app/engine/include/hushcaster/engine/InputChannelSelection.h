#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace hushcaster {

// Which channels of a multi-channel microphone feed the pipeline; stored per
// device UID in the settings. A plain value.
class InputChannelSelection {
public:
    enum class Kind { mono, stereoPair, automatic };

    static InputChannelSelection mono(int channel) { return {Kind::mono, channel}; }
    static InputChannelSelection stereoPair(int firstChannel) { return {Kind::stereoPair, firstChannel}; }
    static InputChannelSelection automatic() { return {Kind::automatic, 0}; }

    Kind kind() const { return kind_; }
    // The channel (mono) or first channel (stereo pair); 0 for automatic.
    int index() const { return index_; }

    // The device channels feeding pipeline channels 0, 1, …; empty when the
    // device has no channel. Negative indices count as 0.
    std::vector<int> channelMap(int deviceChannelCount) const;

    // JSON: {"automatic":{}}, {"mono":{"_0":n}}, {"stereoPair":{"_0":n}}.
    std::string toJSON() const;
    // Throws DecodingError with the reason when the text is not such a value.
    static InputChannelSelection fromJSON(const std::string& json);

    class DecodingError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    friend bool operator==(const InputChannelSelection&, const InputChannelSelection&) = default;

private:
    InputChannelSelection(Kind kind, int index) : kind_(kind), index_(index) { }
    Kind kind_;
    int index_;
};

} // namespace hushcaster
