// The line icons of the pages, taken from the open Lucide set when the pages are built.
import i0 from "lucide-static/dist/esm/icons/arrow-right-left.js";
import i1 from "lucide-static/dist/esm/icons/arrow-up.js";
import i2 from "lucide-static/dist/esm/icons/audio-lines.js";
import i3 from "lucide-static/dist/esm/icons/bell.js";
import i4 from "lucide-static/dist/esm/icons/calendar.js";
import i5 from "lucide-static/dist/esm/icons/calendar-clock.js";
import i6 from "lucide-static/dist/esm/icons/camera.js";
import i7 from "lucide-static/dist/esm/icons/check.js";
import i8 from "lucide-static/dist/esm/icons/chevron-down.js";
import i9 from "lucide-static/dist/esm/icons/chevron-up.js";
import i10 from "lucide-static/dist/esm/icons/clock.js";
import i11 from "lucide-static/dist/esm/icons/copy.js";
import i12 from "lucide-static/dist/esm/icons/credit-card.js";
import i13 from "lucide-static/dist/esm/icons/delete.js";
import i14 from "lucide-static/dist/esm/icons/download.js";
import i15 from "lucide-static/dist/esm/icons/ellipsis.js";
import i16 from "lucide-static/dist/esm/icons/file-down.js";
import i17 from "lucide-static/dist/esm/icons/file-plus.js";
import i18 from "lucide-static/dist/esm/icons/file-text.js";
import i19 from "lucide-static/dist/esm/icons/flag.js";
import i20 from "lucide-static/dist/esm/icons/folder.js";
import i21 from "lucide-static/dist/esm/icons/globe.js";
import i22 from "lucide-static/dist/esm/icons/grip.js";
import i23 from "lucide-static/dist/esm/icons/images.js";
import i24 from "lucide-static/dist/esm/icons/info.js";
import i25 from "lucide-static/dist/esm/icons/key-round.js";
import i26 from "lucide-static/dist/esm/icons/laptop.js";
import i27 from "lucide-static/dist/esm/icons/lightbulb.js";
import i28 from "lucide-static/dist/esm/icons/link.js";
import i29 from "lucide-static/dist/esm/icons/lock.js";
import i30 from "lucide-static/dist/esm/icons/log-out.js";
import i31 from "lucide-static/dist/esm/icons/mail.js";
import i32 from "lucide-static/dist/esm/icons/merge.js";
import i33 from "lucide-static/dist/esm/icons/message-square.js";
import i34 from "lucide-static/dist/esm/icons/mic.js";
import i35 from "lucide-static/dist/esm/icons/mic-off.js";
import i36 from "lucide-static/dist/esm/icons/monitor.js";
import i37 from "lucide-static/dist/esm/icons/monitor-smartphone.js";
import i38 from "lucide-static/dist/esm/icons/moon.js";
import i39 from "lucide-static/dist/esm/icons/paperclip.js";
import i40 from "lucide-static/dist/esm/icons/phone.js";
import i41 from "lucide-static/dist/esm/icons/play.js";
import i42 from "lucide-static/dist/esm/icons/plus.js";
import i43 from "lucide-static/dist/esm/icons/qr-code.js";
import i44 from "lucide-static/dist/esm/icons/receipt.js";
import i45 from "lucide-static/dist/esm/icons/refresh-cw.js";
import i46 from "lucide-static/dist/esm/icons/search.js";
import i47 from "lucide-static/dist/esm/icons/share-2.js";
import i48 from "lucide-static/dist/esm/icons/shield.js";
import i49 from "lucide-static/dist/esm/icons/sliders-horizontal.js";
import i50 from "lucide-static/dist/esm/icons/sparkles.js";
import i51 from "lucide-static/dist/esm/icons/square.js";
import i52 from "lucide-static/dist/esm/icons/sun.js";
import i53 from "lucide-static/dist/esm/icons/tag.js";
import i54 from "lucide-static/dist/esm/icons/toggle-right.js";
import i55 from "lucide-static/dist/esm/icons/trash.js";
import i56 from "lucide-static/dist/esm/icons/undo-2.js";
import i57 from "lucide-static/dist/esm/icons/user.js";
import i58 from "lucide-static/dist/esm/icons/users.js";
import i59 from "lucide-static/dist/esm/icons/volume-2.js";
import i60 from "lucide-static/dist/esm/icons/volume-x.js";
import i61 from "lucide-static/dist/esm/icons/watch.js";
import i62 from "lucide-static/dist/esm/icons/wifi-off.js";
import i63 from "lucide-static/dist/esm/icons/x.js";
import i64 from "lucide-static/dist/esm/icons/pause.js";

const SOURCES: Readonly<Record<string, string>> = {
    "arrow-right-left": i0,
    "arrow-up": i1,
    "audio-lines": i2,
    "bell": i3,
    "calendar": i4,
    "calendar-clock": i5,
    "camera": i6,
    "check": i7,
    "chevron-down": i8,
    "chevron-up": i9,
    "clock": i10,
    "copy": i11,
    "credit-card": i12,
    "delete": i13,
    "download": i14,
    "ellipsis": i15,
    "file-down": i16,
    "file-plus": i17,
    "file-text": i18,
    "flag": i19,
    "folder": i20,
    "globe": i21,
    "grip": i22,
    "images": i23,
    "info": i24,
    "key-round": i25,
    "laptop": i26,
    "lightbulb": i27,
    "link": i28,
    "lock": i29,
    "log-out": i30,
    "mail": i31,
    "merge": i32,
    "message-square": i33,
    "mic": i34,
    "mic-off": i35,
    "monitor": i36,
    "monitor-smartphone": i37,
    "moon": i38,
    "paperclip": i39,
    "phone": i40,
    "play": i41,
    "plus": i42,
    "qr-code": i43,
    "receipt": i44,
    "refresh-cw": i45,
    "search": i46,
    "share-2": i47,
    "shield": i48,
    "sliders-horizontal": i49,
    "sparkles": i50,
    "square": i51,
    "sun": i52,
    "tag": i53,
    "toggle-right": i54,
    "trash": i55,
    "undo-2": i56,
    "user": i57,
    "users": i58,
    "volume-2": i59,
    "volume-x": i60,
    "watch": i61,
    "wifi-off": i62,
    "x": i63,
    "pause": i64,
};

export type IconName = keyof typeof SOURCES;
export const ICON_NAMES: readonly string[] = Object.keys(SOURCES);

/// The icon's SVG text at the given size (20 pixels unless given), stroked in the text colour.
export function icon(name: string, size = 20): string {
    const svg = SOURCES[name];
    if (svg === undefined) return "";
    return svg
        .trim()
        .replace(/\s+/g, " ")
        .replace(/ width="24"/, ` width="${size}"`)
        .replace(/ height="24"/, ` height="${size}"`)
        .replace(/ class="[^"]*"/, ` class="icon icon-${name}" aria-hidden="true"`);
}

const LINE = 'fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"';

/// A pencil, 15 pixels.
export function pencil_icon(size = 15): string {
    return `<svg class="icon icon-pencil" aria-hidden="true" width="${size}" height="${size}" viewBox="0 0 24 24" ${LINE}><path d="M17 3l4 4L8 20H4v-4L17 3z"/><path d="M14 6l4 4"/></svg>`;
}

/// Meetings (people) glyph, 22 pixels.
export function meetings_icon(size = 22): string {
    return `<svg class="icon icon-meetings" aria-hidden="true" width="${size}" height="${size}" viewBox="0 0 24 24" ${LINE}><circle cx="9" cy="8" r="3.5"/><path d="M2.5 20c0-3.6 2.9-6 6.5-6s6.5 2.4 6.5 6"/><circle cx="17" cy="9" r="2.5"/><path d="M16.5 14.2c2.9.2 5 2.3 5 5.3"/></svg>`;
}

/// A circular skip arrow with the number of seconds in it, 26 pixels, mirrored for "back".
export function skip_icon(seconds: number, back: boolean, size = 26): string {
    const flip = back ? ' transform="translate(24 0) scale(-1 1)"' : "";
    return `<svg class="icon icon-skip" aria-hidden="true" width="${size}" height="${size}" viewBox="0 0 24 24"><g ${LINE}${flip}><path d="M20 12a8 8 0 1 1-2.34-5.66"/><path d="M20 3v4h-4"/></g><text x="12" y="15.5" text-anchor="middle" font-size="8" font-weight="600" fill="currentColor">${Math.trunc(seconds)}</text></svg>`;
}
