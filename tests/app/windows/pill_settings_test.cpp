// The language and microphone the pill or the main page announce are kept by the dictation engine for
// the next dictations; payloads the pill would never send change nothing. (The microphone's way to the
// next press is followed end to end in the pages' browser tests.)
#include <gtest/gtest.h>

#include "app/windows/windows_desktop.hpp"
#include "dictation/engine/commands.hpp"
#include "windows_fixture.hpp"

namespace mivo::app {
namespace {

TEST(PillSettings, TheAnnouncedLanguageHoldsForTheNextDictations) {
    testing::DeskApp t;
    auto engine = std::make_shared<dictation::EngineSlot>();
    windows::WindowsDesktop desktop(nullptr, engine);
    desktop.listen_pill_settings(*t.app);
    auto& dictate = *engine->get().dictate;
    struct Row {
        nlohmann::json payload;
        std::optional<std::string> kept;
    } rows[] = {
        {{{"code", "de"}}, "de"},
        {{{"code", "auto"}}, "auto"},
        {{{"code", "xx"}}, "auto"},  // not a language the pill offers
        {{{"code", 7}}, "auto"},
        {nlohmann::json::array(), "auto"},
        {{{"code", "hu"}}, "hu"},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(t.app->emit("mivo://pill-language", row.payload));
        t.app->run_pending();
        EXPECT_EQ(dictate.language(), row.kept) << row.payload.dump();
    }
}

}  // namespace
}  // namespace mivo::app
