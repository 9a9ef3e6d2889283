// Fuzzes the speech model loader: any bytes either load or give the load's refusal sentence, and a
// model that loads scores one window of silence (the run a scan makes first) without crashing,
// giving a score or one of the scan's failure texts.
#include <cstdint>
#include <regex>
#include <string>

#include "capture/scan/speech_model.hpp"
#include "capture/scan/speech_scores.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mivo::capture;
    const SpeechModelOutcome model = load_speech_model_from({data, size});
    if (!model) {
        static const std::string prefix = "the speech model would not load: ";
        fuzz::check(fuzz::starts_with(model.error(), prefix) && model.error().size() > prefix.size());
        return 0;
    }
    // No samples at all: one window of zeros.
    auto scores = speech_scores({}, model);
    if (scores) {
        fuzz::check(scores->size() == 1 && (*scores)[0] >= 0 && (*scores)[0] <= 100);
        return 0;
    }
    static const std::regex other_count("the speech model answered [0-9]+ scores, not 521");
    const std::string& why = scores.error();
    fuzz::check(fuzz::starts_with(why, "the speech model failed: ") || std::regex_match(why, other_count) ||
                why == "the speech model gave no output" ||
                (fuzz::starts_with(why, "the output \"") && why.ends_with(", not 32-bit floats")));
    return 0;
}
