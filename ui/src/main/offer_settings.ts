// The call-offer settings of the settings screen: the switch that turns call offers on or off, and the
// meeting applications whose calls are not offered (muted from a call's card), each of which can be
// offered again. A change takes effect at once: the poller looks again and shows or hides its bar.
import { t } from "../core/text";
import { muted_apps, offers_on, on_muted_change, set_muted, set_offers_on, type MutedApp } from "../prefs/settings";

export interface OfferSettingsDeps {
    /// Looks for calls again now (the offer poller's poll).
    poll(): Promise<void>;
    report(place: string, e: unknown): void;
    changed(): void;
}

export class OfferSettings {
    /// The text for a setting that storage refused to hold; null when the last change was stored.
    error: string | null = null;

    constructor(private readonly deps: OfferSettingsDeps) {
        // An application muted from a call's card shows in the list at once.
        on_muted_change(() => deps.changed());
    }

    get on(): boolean {
        return offers_on();
    }

    get muted(): MutedApp[] {
        return muted_apps();
    }

    switch(on: boolean): void {
        set_offers_on(on);
        this.stored(offers_on() === on, "the offers switch could not be stored");
    }

    /// Offers the application's calls again.
    unmute(app: MutedApp): void {
        this.stored(set_muted(app.id, app.name, false), "the muted application could not be removed");
    }

    private stored(ok: boolean, why: string): void {
        this.error = ok ? null : t("settingNotStored");
        if (!ok) this.deps.report("settings_store", why);
        this.deps.changed();
        void this.deps.poll();
    }
}
