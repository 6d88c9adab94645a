#pragma once

namespace hushcaster {

// One visitor out of several lambdas, for std::visit over an error's cases.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

} // namespace hushcaster
