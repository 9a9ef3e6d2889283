#include "platform/input/input.hpp"

namespace mivo::input {

// Out of line: the layer's table of functions is made here once.
InputLayer::~InputLayer() = default;

}  // namespace mivo::input
