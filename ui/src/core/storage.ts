// Guarded access to the pages' shared local storage: a failure reads as absent, a failed write answers false.

export interface Store {
    getItem(key: string): string | null;
    setItem(key: string, value: string): void;
    removeItem(key: string): void;
}

let store: Store | null = null;

function current(): Store | null {
    if (store) return store;
    try {
        return typeof localStorage === "undefined" ? null : localStorage;
    } catch {
        return null;
    }
}

/// Replaces the storage (tests).
export function use_store(s: Store | null): void {
    store = s;
}

export function read(key: string): string | null {
    try {
        return current()?.getItem(key) ?? null;
    } catch {
        return null;
    }
}

export function write(key: string, value: string): boolean {
    try {
        const s = current();
        if (!s) return false;
        s.setItem(key, value);
        return true;
    } catch {
        return false;
    }
}

export function remove(key: string): boolean {
    try {
        const s = current();
        if (!s) return false;
        s.removeItem(key);
        return true;
    } catch {
        return false;
    }
}
