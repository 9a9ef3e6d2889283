// The pill card's two reports: "mivo://pill-copy" (copy the card's text to the clipboard as a plain
// copy the user made) and "mivo://pill-card-closed"; each ends in `dictation_after`.
#pragma once
#include <memory>

#include "dictation/delivery/deliver.hpp"

namespace mivo::dictation {

void on_pill_copy(DeliveryHost& host, const Emit& emit, const json::Value& payload);
void on_pill_close(DeliveryHost& host, const Emit& emit, const json::Value& payload);

}  // namespace mivo::dictation
