#include "hcxmodel/TensorDecodeContext.h"

#include <stdexcept>

namespace hcx {
namespace {

thread_local std::optional<TensorDecodeContext::Region> tSlot;

} // namespace

std::optional<TensorDecodeContext::Region> TensorDecodeContext::current()
{
    return tSlot;
}

TensorDecodeContext::Scope::Scope(Region region)
{
    if (tSlot)
        throw std::logic_error("tensor decode context already in use");
    tSlot = region;
}

TensorDecodeContext::Scope::~Scope()
{
    tSlot.reset();
}

} // namespace hcx
