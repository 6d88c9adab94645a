// Stand-ins for the pipeline's reconfiguration and retirement until they land.

#include "hushcaster/controller/AppState.h"

namespace hushcaster {

void AppState::handleVirtualMicDemand(Demand demand)
{
    if (demand == virtualMicDemand_)
        return;
    setVirtualMicDemand(demand);
    applyNeuralGate();
}

std::shared_ptr<AppState::AudioEngineStopTransaction> AppState::beginEngineStop(
    std::shared_ptr<PipelineEngine>, std::string)
{
    return nullptr;
}

} // namespace hushcaster
