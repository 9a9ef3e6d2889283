/*
 * Remembers in memory which recordings were pushed live, as a short queue of ids behind one mutex.
 * The list starts empty in each run of the program.
 */
#include "service/client/live_list.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace mivo::service {
namespace {

constexpr std::size_t kKept = 20;

struct LiveList {
    std::mutex lock;
    std::deque<std::string> ids;  // oldest first
};

// Built on first use; the language makes that first use safe across threads.
LiveList& live_list() {
    static LiveList list;
    return list;
}

}  // namespace

void mark_live_recording(std::string_view recording_id) {
    auto& list = live_list();
    std::lock_guard lk(list.lock);
    // An id already listed keeps its place in the queue, so marking it again adds nothing and
    // pushes no other id out.
    if (std::find(list.ids.begin(), list.ids.end(), recording_id) != list.ids.end()) return;
    list.ids.emplace_back(recording_id);
    while (list.ids.size() > kKept) list.ids.pop_front();
}

void forget_live_recording(std::string_view recording_id) {
    auto& list = live_list();
    std::lock_guard lk(list.lock);
    std::erase(list.ids, recording_id);
}

bool was_pushed_live(std::string_view recording_id) {
    auto& list = live_list();
    std::lock_guard lk(list.lock);
    return std::find(list.ids.begin(), list.ids.end(), recording_id) != list.ids.end();
}

}  // namespace mivo::service
