/*
 * Maps each Activation to its name or to the Tensor method that transforms the values in place.
 */
#include "tessel/Params.h"

namespace tessel {

const char* activation_name(Activation activation)
{
    switch (activation) {
    case Activation::ReLU: return "ReLU";
    case Activation::Sigmoid: return "Sigmoid";
    case Activation::SiLU: return "SiLU";
    case Activation::Tanh: return "Tanh";
    case Activation::Linear: return "Linear";
    }
    // Reached by a number outside the enum, such as 7; apply leaves the tensor unchanged then,
    // matching this name.
    return "Linear";
}

void apply(Activation activation, Tensor& tensor)
{
    switch (activation) {
    case Activation::ReLU: tensor.relu(); break;
    case Activation::Sigmoid: tensor.sigmoid(); break;
    case Activation::SiLU: tensor.silu(); break;
    case Activation::Tanh: tensor.tanh(); break;
    case Activation::Linear: break;
    }
}

} // namespace tessel
