// The event interface of the pages: listen, listen once, emit to every window, emit to one label.
// Handlers receive {event, id, payload}.
import { bridge, type Handler, type Unlisten } from "./bridge";

export type { BridgeEvent, Handler, Unlisten } from "./bridge";

export function listen<T = unknown>(event: string, handler: Handler<T>): Unlisten {
    return bridge().listen<T>(event, handler);
}

export function once<T = unknown>(event: string, handler: Handler<T>): Unlisten {
    return bridge().once<T>(event, handler);
}

export function emit(event: string, payload?: unknown): void {
    bridge().emit(event, payload);
}

export function emit_to(label: string, event: string, payload?: unknown): void {
    bridge().emit_to(label, event, payload);
}

/// The shell's own window events.
export const WindowEvent = {
    resized: "mivo://resize",
    moved: "mivo://move",
    close_requested: "mivo://close-requested",
    destroyed: "mivo://destroyed",
    focus: "mivo://focus",
    blur: "mivo://blur",
    scale_factor_changed: "mivo://scale-change",
    theme_changed: "mivo://theme-changed",
    window_created: "mivo://window-created",
    suspended: "mivo://suspended",
    resumed: "mivo://resumed",
    webview_created: "mivo://webview-created",
    drag_enter: "mivo://drag-enter",
    drag_over: "mivo://drag-over",
    drag_drop: "mivo://drag-drop",
    drag_leave: "mivo://drag-leave",
} as const;
