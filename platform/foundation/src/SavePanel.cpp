/*
 * Plays a save dialog without showing one: begin records its options and at once passes completion
 * the response and path last set by answer.
 */
#include "platform/foundation/SavePanel.h"

namespace platform {

void ScriptedSavePanel::answer(ModalResponse response, std::optional<std::filesystem::path> url)
{
    std::lock_guard lock(mutex_);
    response_ = response;
    url_ = std::move(url);
}

void ScriptedSavePanel::begin(const SavePanelOptions& options, Completion completion)
{
    ModalResponse response;
    std::optional<std::filesystem::path> url;
    {
        // The lock ends before completion runs, so the callback may use this panel again.
        std::lock_guard lock(mutex_);
        shown_.push_back(options);
        response = response_;
        url = url_;
    }
    completion(response, std::move(url));
}

std::vector<SavePanelOptions> ScriptedSavePanel::shown() const
{
    std::lock_guard lock(mutex_);
    return shown_;
}

} // namespace platform
