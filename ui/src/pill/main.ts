// The dictation pill page.
import { bridge, styles_ready, t } from "../core";
import { orb_motion, orb_step, trigger_label, type OrbMode } from "../prefs";
import { PillController } from "./controller";
import { draw } from "./draw";

const root = document.body;
const trigger = (): string => trigger_label(t("rightKey")) ?? "Ctrl + Win";

const pill = new PillController({
    bridge: bridge(),
    draw: (view, state, actions, tip) => {
        draw(root, view, state, actions, tip, trigger());
        orb_loop();
    },
    measure: () => {
        const box = root.querySelector(".shape")?.getBoundingClientRect();
        return { width: box?.width ?? 0, height: box?.height ?? 0 };
    },
    locate: (x, y) => document.elementFromPoint(x, y),
    frame: (fn) => requestAnimationFrame(() => fn()),
});

window.addEventListener("storage", (e) => pill.on_storage(e.key));

// The orb's motion: one animation-frame loop while an orb is drawn.
let motion = orb_motion();
let looping = false;
const reduced = matchMedia("(prefers-reduced-motion: reduce)");

function orb_mode(): OrbMode {
    const c = pill.state.conversation;
    if (!c || c.state === "connecting" || c.state === "heard") return "still";
    return c.state === "speaking" ? "talk" : "listen";
}

function orb_loop(): void {
    if (looping) return;
    looping = true;
    const step = (now: number): void => {
        const dots = root.querySelector<SVGGElement>(".orb .dots");
        if (!dots || reduced.matches) {
            dots?.removeAttribute("transform");
            looping = false;
            motion = orb_motion();
            return;
        }
        if (pill.poke > 0) {
            motion.poke = pill.poke;
            pill.poke = 0;
        }
        motion = orb_step(motion, orb_mode(), now, pill.hey_level);
        dots.setAttribute("transform", `rotate(${motion.angle.toFixed(2)} 11 11) translate(11 11) scale(${motion.scale.toFixed(4)}) translate(-11 -11)`);
        requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
}

void styles_ready().then(() => pill.start());
