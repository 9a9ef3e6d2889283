// Waiting for an answer no longer than the moment it is still of use.

/// A promise's value if it settles within `ms`, else null (a failure is null too).
export function within<T>(p: Promise<T> | null | undefined, ms: number): Promise<T | null> {
    if (!p) return Promise.resolve(null);
    return new Promise((ok) => {
        const timer = setTimeout(() => ok(null), Math.max(0, ms));
        p.then(
            (v) => {
                clearTimeout(timer);
                ok(v);
            },
            () => {
                clearTimeout(timer);
                ok(null);
            },
        );
    });
}
