// The signed-in session and the person's further accounts, kept in local storage.
import { read, remove, write } from "../core/storage";

export interface User {
    id: string;
    [key: string]: unknown;
}

export interface Session {
    token: string;
    user: User;
    unverified?: boolean;
}

function parse(text: string | null): unknown {
    if (text === null) return null;
    try {
        return JSON.parse(text);
    } catch {
        return null;
    }
}

function is_user(v: unknown): v is User {
    return typeof v === "object" && v !== null && typeof (v as { id?: unknown }).id === "string" && (v as User).id.length > 0;
}

/// The stored session. The older two-key form ("mivo.token", "mivo.user") is moved over, marked
/// unverified, when three reads of it agree.
export function load_session(): Session | null {
    const v = parse(read("mivo.session"));
    if (typeof v === "object" && v !== null) {
        const s = v as Partial<Session>;
        if (typeof s.token === "string" && s.token.length > 0 && is_user(s.user)) return { token: s.token, user: s.user, ...(s.unverified ? { unverified: true } : {}) };
    }
    const reads = [0, 1, 2].map(() => `${read("mivo.token")}\u0000${read("mivo.user")}`);
    if (reads[0] !== reads[1] || reads[1] !== reads[2]) return null;
    const token = read("mivo.token");
    const user = parse(read("mivo.user"));
    if (!token || !is_user(user)) return null;
    const moved: Session = { token, user, unverified: true };
    if (write("mivo.session", JSON.stringify(moved))) {
        remove("mivo.token");
        remove("mivo.user");
    }
    return moved;
}

export function store_session(s: Session): boolean {
    return write("mivo.session", JSON.stringify(s));
}

/// Account id -> token of the person's further accounts.
export function account_keys(): Record<string, string> {
    const v = parse(read("mivo.account-keys"));
    if (typeof v !== "object" || v === null || Array.isArray(v)) return {};
    const out: Record<string, string> = {};
    for (const [k, t] of Object.entries(v as Record<string, unknown>)) if (typeof t === "string" && t.length > 0) out[k] = t;
    return out;
}

export function set_account_keys(keys: Record<string, string>): void {
    if (Object.keys(keys).length === 0) remove("mivo.account-keys");
    else write("mivo.account-keys", JSON.stringify(keys));
}

/// Ends the session: the session, the cached profiles, the account keys and the region go.
export function clear_session(): void {
    for (const k of ["mivo.session", "mivo.me", "mivo.account-keys", "mivo.region"]) remove(k);
}

/// Meeting id -> the account that recorded it (at most 400, oldest dropped first).
export function parked_owners(): Record<string, string> {
    const v = parse(read("mivo.parked-owner"));
    if (typeof v !== "object" || v === null || Array.isArray(v)) return {};
    const out: Record<string, string> = {};
    for (const [k, a] of Object.entries(v as Record<string, unknown>)) if (typeof a === "string") out[k] = a;
    return out;
}

export function note_owner(meeting: string, account: string): void {
    const all = parked_owners();
    delete all[meeting];
    all[meeting] = account;
    const keys = Object.keys(all);
    for (const k of keys.slice(0, Math.max(0, keys.length - 400))) delete all[k];
    write("mivo.parked-owner", JSON.stringify(all));
}

export function forget_owner(meeting: string): void {
    const all = parked_owners();
    if (!(meeting in all)) return;
    delete all[meeting];
    write("mivo.parked-owner", JSON.stringify(all));
}
