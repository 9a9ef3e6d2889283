// The dot sphere of the pill's orb and its motion.

export interface OrbDot {
    x: number;
    y: number;
    r: number;
    opacity: number;
}

export const ORB_BOX = 22;
export const ORB_RADIUS = 8.8;
export const ORB_HALO = ORB_RADIUS * 1.15;

/// The n dots of the sphere (a golden-angle spiral), tilted by 0.5 radians, in a 22-pixel box.
export function orb_dots(n = 28): OrbDot[] {
    const dots: OrbDot[] = [];
    const tilt = 0.5;
    for (let k = 0; k < n; k++) {
        const s = 1 - (2 * (k + 0.5)) / n;
        const r = Math.sqrt(1 - s * s);
        const angle = 2.39996 * k;
        const x = Math.cos(angle) * r;
        const z = Math.sin(angle) * r;
        const y = s * Math.cos(tilt) - z * Math.sin(tilt);
        const depth = (s * Math.sin(tilt) + z * Math.cos(tilt) + 1) / 2;
        dots.push({ x: 11 + ORB_RADIUS * x, y: 11 - ORB_RADIUS * y, r: 0.75 * (0.5 + depth), opacity: 0.5 + 0.5 * depth });
    }
    return dots;
}

export type OrbMode = "listen" | "talk" | "still";

const MODES = {
    listen: { breath: 0.03, period: 3600, turn: 30_000 },
    talk: { breath: 0.06, period: 840, turn: 14_000 },
} as const;

export interface OrbMotion {
    boost: number;
    poke: number;
    phase: number;
    angle: number;
    scale: number;
    last: number | null;
}

export function orb_motion(): OrbMotion {
    return { boost: 0, poke: 0, phase: 0, angle: 0, scale: 1, last: null };
}

/// One animation frame at time `now` (ms); `level` is the last talk level and when it arrived.
export function orb_step(m: OrbMotion, mode: OrbMode, now: number, level: { value: number; at: number } | null): OrbMotion {
    const dt = m.last === null ? 16 : Math.min(100, now - m.last);
    if (mode === "still") return { ...m, last: now, scale: 1 };
    const p = MODES[mode];
    const target = mode === "talk" && level && now - level.at <= 300 ? Math.min(1, Math.max(0, level.value / 0.2)) : 0;
    const boost = m.boost + (target - m.boost) * Math.min(1, dt / 90);
    const poke = Math.max(0, m.poke - dt / 550);
    const phase = (m.phase + dt / p.period) % 1;
    const angle = (m.angle + ((360 * dt) / p.turn) * (1 + 7 * poke)) % 360;
    const scale = 1 + p.breath * (0.5 - 0.5 * Math.cos(2 * Math.PI * phase)) + 0.14 * boost + 0.12 * poke;
    return { boost, poke, phase, angle, scale, last: now };
}
