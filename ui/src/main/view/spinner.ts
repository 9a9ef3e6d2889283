// The spinner of a wait that may last minutes (a browser that could not be opened for the sign-in).
// It turns an eighth every two seconds, as a clock's hand moves, and a timer moves it: a CSS
// animation, even one in steps, keeps the web view's frame clock running between its steps (some
// fifteen wake-ups a second of the program's VBlankMonitor thread, and the web process's with it),
// while a turn set from a timer draws one frame and then nothing until the next turn.
import { el } from "./dom";

export const SPINNER_TURN_MS = 2000;

interface Turns {
    turn: number;
    timer: ReturnType<typeof setTimeout> | null;
}

/// Each page root's turn and timer.
const turns = new WeakMap<ParentNode, Turns>();

function reduced_motion(): boolean {
    return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function angle(t: Turns): string {
    return `transform: rotate(${t.turn * 45}deg)`;
}

/// One turn on every spinner the page shows; the timer ends once none is shown.
function step(root: ParentNode, t: Turns): void {
    t.timer = null;
    const shown = root.querySelectorAll<HTMLElement>(".spinner");
    if (shown.length === 0) return;
    t.turn = (t.turn + 1) % 8;
    for (const s of shown) s.setAttribute("style", angle(t));
    t.timer = setTimeout(() => step(root, t), SPINNER_TURN_MS);
}

/// A spinner at the current turn for the page drawn into `root`; the turns go on while one is shown.
export function spinner(root: ParentNode): HTMLElement {
    let t = turns.get(root);
    if (!t) turns.set(root, (t = { turn: 0, timer: null }));
    const own = t;
    if (own.timer === null && !reduced_motion()) own.timer = setTimeout(() => step(root, own), SPINNER_TURN_MS);
    return el("span", { class: "spinner", "aria-hidden": "true", style: angle(own) });
}
