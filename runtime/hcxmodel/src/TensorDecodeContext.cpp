/*
 * Keeps one data region per thread for tensor decoding: a Scope sets it, current() returns a copy,
 * leaving the Scope clears it, and nesting throws.
 */
#include "hcxmodel/TensorDecodeContext.h"

#include <stdexcept>

namespace hcx {
namespace {

thread_local std::optional<TensorDecodeContext::Region> t_slot;

} // namespace

std::optional<TensorDecodeContext::Region> TensorDecodeContext::current()
{
    return t_slot;
}

TensorDecodeContext::Scope::Scope(Region region)
{
    if (t_slot)
        throw std::logic_error("tensor decode context already in use");
    t_slot = region;
}

TensorDecodeContext::Scope::~Scope()
{
    t_slot.reset();
}

} // namespace hcx
