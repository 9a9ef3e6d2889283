// The account's dictation styles for the pill ("mivo://pill-styles"): fetched from the service and
// kept for the pill, or the kept list when the service cannot be reached; null when signed out.
import { set_style_record, style_record, type StyleRecord } from "../prefs/settings";
import type { Request } from "./dictation_ticket";

/// The styles in the service's answer ("/v1/me/dictation/settings"), each described in 120 characters
/// at most; null when it names no default or lists no style.
export function styles_of(answer: { defaultStyle?: unknown; styles?: unknown }, account: string): StyleRecord | null {
    const list = (Array.isArray(answer.styles) ? answer.styles : [])
        .map((x) => x as { id?: unknown; name?: unknown; about?: unknown; builtIn?: unknown })
        .filter((x) => typeof x.id === "string" && typeof x.name === "string")
        .map((x) => ({ id: x.id as string, name: x.name as string, about: (typeof x.about === "string" ? x.about : "").slice(0, 120), builtIn: x.builtIn === true }));
    return list.length && typeof answer.defaultStyle === "string" ? { account, defaultStyle: answer.defaultStyle, list } : null;
}

export interface PillStylesDeps {
    request: Request;
    /// The signed-in account id, or null.
    account(): string | null;
    emit(event: string, payload: unknown): void;
    report(place: string, e: unknown): void;
}

export class PillStyles {
    constructor(private readonly deps: PillStylesDeps) {}

    /// Sends the styles to the pill: fetched first when `fetch` is set or none are kept. When another
    /// account signed in while they were fetched, they are not sent.
    async send(fetch = true): Promise<void> {
        const account = this.deps.account();
        if (!account) {
            this.deps.emit("mivo://pill-styles", null);
            return;
        }
        let record: StyleRecord | null = style_record(account);
        if (fetch || !record) {
            try {
                const a = await this.deps.request<{ defaultStyle?: unknown; styles?: unknown }>("/v1/me/dictation/settings");
                const fetched = styles_of(a, account);
                if (fetched) {
                    record = fetched;
                    set_style_record(record);
                }
            } catch (e) {
                this.deps.report("dictation_styles", e);
            }
        }
        if (account !== this.deps.account()) return;
        this.deps.emit("mivo://pill-styles", record);
    }
}
