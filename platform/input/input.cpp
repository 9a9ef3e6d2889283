#include "platform/input/input.hpp"

#include <mutex>

namespace mivo::input {
namespace {

std::mutex& slot_lock() {
    static std::mutex m;
    return m;
}
std::shared_ptr<InputLayer>& slot() {
    static std::shared_ptr<InputLayer> s;
    return s;
}

}  // namespace

void install_layer(std::shared_ptr<InputLayer> l) {
    std::lock_guard g(slot_lock());
    slot() = std::move(l);
}

std::shared_ptr<InputLayer> installed_layer() {
    std::lock_guard g(slot_lock());
    return slot();
}

}  // namespace mivo::input
