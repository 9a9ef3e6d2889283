// The shell's global object and its four facility additions: small wrappers over the page bridge for
// pages that reach the program through window.__MIVO__ rather than through the bridge module. The
// shell injects one script per part before a page's first script (see ./scripts); the program's own
// pages use the bridge module, and both share the page's one bridge (bridge() takes it from here).
import { Bridge, label_of, pick_transport, type BridgeHost, type Handler } from "../bridge";

export const GLOBAL_NAME = "__MIVO__";

export type Args = Record<string, unknown>;
export type Invoke = <T = unknown>(cmd: string, args?: Args) => Promise<T>;
export type CommandFn = (args?: Args) => Promise<unknown>;
export type CommandModule = Record<string, CommandFn>;
export type MockHandler = (cmd: string, args: Args) => unknown;

// The commands of the shell's facilities, as the permission catalogue names them.
export const COMMANDS = {
    app: ["version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener", "supports_multiple_windows", "app_show", "app_hide", "default_window_icon", "set_app_theme", "set_dock_visibility", "fetch_data_store_identifiers", "remove_data_store"],
    image: ["new", "from_bytes", "from_path", "rgba", "size"],
    menu: ["new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"],
    path: ["resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"],
    resources: ["close"],
    tray: ["new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"],
    webview: ["get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position", "set_webview_focus", "set_webview_zoom", "webview_hide", "webview_show", "set_webview_background_color", "clear_all_browsing_data", "reparent", "set_webview_auto_resize", "print"],
    window: ["get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize", "create", "center", "request_user_attention", "set_enabled", "set_resizable", "set_maximizable", "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize", "show", "hide", "close", "destroy", "set_decorations", "set_shadow", "set_effects", "set_always_on_top", "set_always_on_bottom", "set_visible_on_all_workspaces", "set_content_protected", "set_size", "set_min_size", "set_max_size", "set_size_constraints", "set_position", "set_fullscreen", "set_simple_fullscreen", "set_focus", "set_focusable", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events", "start_dragging", "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_overlay_icon", "set_badge_label", "set_icon", "set_title_bar_style", "set_theme", "toggle_maximize", "set_background_color"],
} as const;

/// "set_size" -> "setSize".
export function camel(name: string): string {
    return name.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
}

/// One function per command: module.setSize(args) calls "plugin:<facility>|set_size" with args, each
/// args first passed through `fill` (which adds what the caller may leave out).
export function command_module(invoke: Invoke, facility: string, commands: readonly string[], fill: (args: Args) => Args = (a) => a): CommandModule {
    const m: CommandModule = {};
    for (const c of commands) m[camel(c)] = (args: Args = {}) => invoke(`plugin:${facility}|${c}`, fill(args));
    return m;
}

class Size {
    constructor(
        public width: number,
        public height: number,
    ) {}
}
class Position {
    constructor(
        public x: number,
        public y: number,
    ) {}
}
export class LogicalSize extends Size {
    readonly type = "Logical";
    toPhysical(scale: number): PhysicalSize {
        return new PhysicalSize(Math.round(this.width * scale), Math.round(this.height * scale));
    }
}
export class PhysicalSize extends Size {
    readonly type = "Physical";
    toLogical(scale: number): LogicalSize {
        return new LogicalSize(this.width / scale, this.height / scale);
    }
}
export class LogicalPosition extends Position {
    readonly type = "Logical";
    toPhysical(scale: number): PhysicalPosition {
        return new PhysicalPosition(Math.round(this.x * scale), Math.round(this.y * scale));
    }
}
export class PhysicalPosition extends Position {
    readonly type = "Physical";
    toLogical(scale: number): LogicalPosition {
        return new LogicalPosition(this.x / scale, this.y / scale);
    }
}

export interface ShellGlobal {
    core: { invoke: Invoke; bridge(): Bridge; label: string | null };
    event: {
        listen<T = unknown>(event: string, handler: Handler<T>): Promise<() => void>;
        once<T = unknown>(event: string, handler: Handler<T>): Promise<() => void>;
        emit(event: string, payload?: unknown): Promise<void>;
        emitTo(label: string, event: string, payload?: unknown): Promise<void>;
    };
    app: CommandModule;
    image: CommandModule;
    menu: CommandModule;
    path: CommandModule;
    resources: CommandModule;
    tray: CommandModule;
    webview: CommandModule;
    window: CommandModule;
    webviewWindow: CommandModule;
    dpi: { LogicalSize: typeof LogicalSize; PhysicalSize: typeof PhysicalSize; LogicalPosition: typeof LogicalPosition; PhysicalPosition: typeof PhysicalPosition };
    mocks: { mockIPC(handler: MockHandler): void; clearMocks(): void };
    [facility: string]: unknown;
}

export interface GlobalHost extends BridgeHost {
    __MIVO__?: ShellGlobal;
}

/// Builds the shell's global object over a bridge made on first use by `make_bridge`.
export function make_shell_global(label: string | null, make_bridge: () => Bridge): ShellGlobal {
    let shared: Bridge | null = null;
    const page_bridge = (): Bridge => (shared ??= make_bridge());
    let mock: MockHandler | null = null;
    const invoke: Invoke = <T>(cmd: string, args: Args = {}): Promise<T> => {
        if (mock) {
            const handler = mock;
            return new Promise<T>((ok) => ok(handler(cmd, args) as T));
        }
        return page_bridge().invoke_any<T>(cmd, args);
    };
    // Window and web-view commands act on the page's own window unless told another label.
    const own = (args: Args): Args => ("label" in args || label === null ? args : { label, ...args });
    const window = command_module(invoke, "window", COMMANDS.window, own);
    const webview = command_module(invoke, "webview", COMMANDS.webview, own);
    return {
        core: { invoke, bridge: page_bridge, label },
        event: {
            listen: (event, handler) => Promise.resolve(page_bridge().listen(event, handler)),
            once: (event, handler) => Promise.resolve(page_bridge().once(event, handler)),
            emit: (event, payload = null) => Promise.resolve(page_bridge().emit(event, payload)),
            emitTo: (to, event, payload = null) => Promise.resolve(page_bridge().emit_to(to, event, payload)),
        },
        app: command_module(invoke, "app", COMMANDS.app),
        image: command_module(invoke, "image", COMMANDS.image),
        menu: command_module(invoke, "menu", COMMANDS.menu),
        path: command_module(invoke, "path", COMMANDS.path),
        resources: command_module(invoke, "resources", COMMANDS.resources),
        tray: command_module(invoke, "tray", COMMANDS.tray),
        webview,
        window,
        webviewWindow: { ...window, ...webview },
        dpi: { LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition },
        mocks: {
            mockIPC: (handler) => void (mock = handler),
            clearMocks: () => void (mock = null),
        },
    };
}

/// The shell's global script: defines window.__MIVO__ once (it cannot be replaced or deleted).
export function install_shell_global(host: GlobalHost): void {
    if (host.__MIVO__) return;
    const global = make_shell_global(label_of(host.location.search), () => new Bridge(pick_transport(host)));
    Object.defineProperty(host, GLOBAL_NAME, { value: global, enumerable: false, writable: false, configurable: false });
}

/// A facility's global script: adds its functions under `name`, only where the shell's object exists.
export function add_facility(host: GlobalHost, name: string, make: (invoke: Invoke, global: ShellGlobal) => unknown): void {
    const global = host.__MIVO__;
    if (!global || name in global) return;
    global[name] = make(global.core.invoke, global);
}

export type DialogKind = "info" | "warning" | "error";
export interface MessageOptions {
    title?: string;
    kind?: DialogKind;
    okLabel?: string;
    cancelLabel?: string;
}

/// "dialog": message, ask and confirm share the message command (ask and confirm answer whether the
/// person agreed); open and save show the file panels.
export function dialog_api(invoke: Invoke) {
    const message = (text: string, options: MessageOptions | string = {}, buttons = "Ok"): Promise<unknown> => {
        const o = typeof options === "string" ? { title: options } : options;
        return invoke("plugin:dialog|message", { message: text, title: o.title ?? null, kind: o.kind ?? "info", buttons, okLabel: o.okLabel ?? null, cancelLabel: o.cancelLabel ?? null });
    };
    const agreed = (answer: unknown): boolean => answer === true || answer === "Yes" || answer === "Ok";
    return {
        message: async (text: string, options?: MessageOptions | string): Promise<void> => void (await message(text, options)),
        ask: async (text: string, options?: MessageOptions | string): Promise<boolean> => agreed(await message(text, options, "YesNo")),
        confirm: async (text: string, options?: MessageOptions | string): Promise<boolean> => agreed(await message(text, options, "OkCancel")),
        open: (options: Args = {}) => invoke("plugin:dialog|open", { options }),
        save: (options: Args = {}) => invoke("plugin:dialog|save", { options }),
    };
}

/// "opener": addresses and files handed to the system.
export function opener_api(invoke: Invoke) {
    return {
        openUrl: (url: string, openWith?: string) => invoke<null>("plugin:opener|open_url", openWith === undefined ? { url } : { url, with: openWith }),
        openPath: (path: string, openWith?: string) => invoke<null>("plugin:opener|open_path", openWith === undefined ? { path } : { path, with: openWith }),
        revealItemInDir: (path: string) => invoke<null>("plugin:opener|reveal_item_in_dir", { path }),
    };
}

export type DownloadEvent = { event: "Started"; data: { contentLength: number | null } } | { event: "Progress"; data: { chunkLength: number } } | { event: "Finished" };

export interface FoundUpdate {
    version: string;
    currentVersion?: string;
    date?: string;
    body?: string;
    [key: string]: unknown;
}

/// "updater": check answers null or the found update, with its download and install steps; a
/// download's progress arrives as events on a channel of its own while the command runs.
export function updater_api(invoke: Invoke, global: Pick<ShellGlobal, "core">) {
    let next_channel = 1;
    const with_progress = async (cmd: string, on?: (e: DownloadEvent) => void, args: Args = {}): Promise<unknown> => {
        if (!on) return invoke(cmd, args);
        const channel = `mivo://updater-progress-${next_channel++}-${Date.now()}`;
        const stop = global.core.bridge().listen<DownloadEvent>(channel, (e) => on(e.payload));
        try {
            return await invoke(cmd, { ...args, onEvent: channel });
        } finally {
            stop();
        }
    };
    const install_options = (o?: { restartAfterInstall?: boolean }): Args => (o?.restartAfterInstall === undefined ? {} : { restartAfterInstall: o.restartAfterInstall });
    return {
        check: async (options: Args = {}) => {
            const found = await invoke<FoundUpdate | null>("plugin:updater|check", options);
            if (!found || typeof found !== "object") return null;
            return {
                ...found,
                download: (on?: (e: DownloadEvent) => void) => with_progress("plugin:updater|download", on).then(() => undefined),
                install: (o?: { restartAfterInstall?: boolean }) => invoke<null>("plugin:updater|install", install_options(o)).then(() => undefined),
                downloadAndInstall: (on?: (e: DownloadEvent) => void, o?: { restartAfterInstall?: boolean }) =>
                    with_progress("plugin:updater|download_and_install", on, install_options(o)).then(() => undefined),
            };
        },
    };
}

/// The window-state facility's flags.
export const StateFlags = { SIZE: 1, POSITION: 2, MAXIMIZED: 4, VISIBLE: 8, DECORATIONS: 16, FULLSCREEN: 32, ALL: 63 } as const;

/// "windowState": saves and restores windows' placement.
export function window_state_api(invoke: Invoke, global: Pick<ShellGlobal, "core">) {
    return {
        StateFlags,
        filename: () => invoke<string>("plugin:window-state|filename"),
        saveWindowState: (flags: number = StateFlags.ALL) => invoke<null>("plugin:window-state|save_window_state", { flags }),
        restoreState: (label: string | null = global.core.label, flags: number = StateFlags.ALL) => invoke<null>("plugin:window-state|restore_state", { label, flags }),
    };
}
