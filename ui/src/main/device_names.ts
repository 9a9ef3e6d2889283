// The names the device lists show. Two devices may carry the same name (two headsets of one make);
// each of those is shown with the part of its system id that differs from the others', cut at the
// id's own separators ("USB Headset (00)", "USB Headset (01)"), or with its place in the list when
// the ids tell nothing more.
export interface NamedDevice {
    uid: string;
    name: string;
}

const SEPARATOR = /[._\-:/\\{}#\s]/;
const LONGEST = 28;

function common_prefix(list: string[]): number {
    let n = 0;
    while (list.every((s) => n < s.length && s[n] === list[0]![n])) n++;
    return n;
}

function common_suffix(list: string[]): number {
    let n = 0;
    while (list.every((s) => n < s.length && s[s.length - 1 - n] === list[0]![list[0]!.length - 1 - n])) n++;
    return n;
}

/// The part of each id that differs from the others', widened to whole pieces between separators.
function distinct_parts(uids: string[]): string[] {
    const prefix = common_prefix(uids);
    const suffix = Math.min(common_suffix(uids), ...uids.map((u) => u.length - prefix));
    return uids.map((u) => {
        let start = prefix;
        let end = u.length - suffix;
        while (start > 0 && !SEPARATOR.test(u[start - 1]!)) start--;
        while (end < u.length && !SEPARATOR.test(u[end]!)) end++;
        const part = u.slice(start, end).replace(/^[._\-:/\\{}#\s]+|[._\-:/\\{}#\s]+$/g, "");
        return part.length > LONGEST ? `${part.slice(0, 12)}…${part.slice(-12)}` : part;
    });
}

/// uid → the name to show.
export function device_labels(devices: readonly NamedDevice[]): Map<string, string> {
    const out = new Map<string, string>();
    const groups = new Map<string, NamedDevice[]>();
    for (const d of devices) {
        const key = d.name.trim().toLowerCase();
        groups.set(key, [...(groups.get(key) ?? []), d]);
    }
    for (const group of groups.values()) {
        if (group.length === 1) {
            out.set(group[0]!.uid, group[0]!.name);
            continue;
        }
        const parts = distinct_parts(group.map((d) => d.uid));
        const usable = parts.every((p) => p !== "") && new Set(parts).size === parts.length;
        group.forEach((d, i) => out.set(d.uid, `${d.name} (${usable ? parts[i] : i + 1})`));
    }
    return out;
}
