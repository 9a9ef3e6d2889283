// What the device lists and the other microphones' meters say when the program could not list the
// audio devices or open a microphone: the page's own sentence, never the program's text.
import { t } from "../core/text";
import { common_failure, common_sentence } from "./known_failures";

/// The sentence for a failure of "list_devices": whatever the sound system did, the lists are asked
/// again every two seconds.
export function devices_failure_text(text: string): string {
    const common = common_failure(text);
    return common ? common_sentence(common) : t("devicesNotListed");
}

/// The sentence for a microphone whose meter would not open: the system refused it to Mivo (its
/// text begins "permission denied: "), or it could not be opened.
export function meter_refusal_text(text: string): string {
    return text.trim().startsWith("permission denied: ") ? t("meterDenied") : t("meterFailed");
}
