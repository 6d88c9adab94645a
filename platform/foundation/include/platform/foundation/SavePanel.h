#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class ModalResponse { OK, cancel };

struct SavePanelOptions {
    std::vector<std::string> allowedContentTypes; // e.g. "zip"
    std::string nameFieldStringValue;             // the proposed file name
    std::string message;                          // shown above the file browser
};

// A modeless "save as" panel. begin() shows it and returns at once; the
// completion runs once, on a thread of the implementation's choosing, with the
// user's answer and, after OK, the chosen file. Call from the main actor.
class SavePanel {
public:
    using Completion = std::function<void(ModalResponse, std::optional<std::filesystem::path>)>;
    virtual ~SavePanel() = default;
    virtual void begin(const SavePanelOptions& options, Completion completion) = 0;
};

// A panel without a window: it answers every begin() at once with the answer
// it was given (cancel unless told otherwise) and keeps the options it was
// shown. Used until the application has its own dialog, and by tests.
class ScriptedSavePanel final : public SavePanel {
public:
    void answer(ModalResponse response, std::optional<std::filesystem::path> url = std::nullopt);
    void begin(const SavePanelOptions& options, Completion completion) override;
    std::vector<SavePanelOptions> shown() const;

private:
    mutable std::mutex mutex_;
    ModalResponse response_ = ModalResponse::cancel;
    std::optional<std::filesystem::path> url_;
    std::vector<SavePanelOptions> shown_;
};

} // namespace platform
