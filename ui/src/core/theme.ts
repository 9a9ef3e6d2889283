// The colour theme stored by the main page under "theme": "system", "light" or "dark"; "system"
// follows the system's preference, anything else reads as dark.
export type Theme = "light" | "dark";

export function resolve_theme(stored: string | null, system_light: boolean): Theme {
    if (stored === "light") return "light";
    if (stored === "system") return system_light ? "light" : "dark";
    return "dark";
}

export function apply_theme(root: HTMLElement, theme: Theme): void {
    root.dataset.theme = theme;
    root.style.colorScheme = theme;
}
