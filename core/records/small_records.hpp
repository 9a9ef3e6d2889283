// Kept only while capture/plugin/capture_plugin.cpp and capture/audio/meeting_apps.hpp still include
// it: the records it held stand in headers named for them (sound_sources.hpp, upload_reach.hpp,
// pill_pointer.hpp, key_hooks.hpp). New code includes those.
#pragma once
#include "core/records/sound_sources.hpp"
