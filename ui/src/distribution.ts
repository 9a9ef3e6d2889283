// Which distribution this copy is: "store" when the injected global says so, else "direct".
export type Distribution = "store" | "direct";

export function distribution_of(global: unknown): Distribution {
    return global === "store" ? "store" : "direct";
}

const injected: unknown =
    typeof window === "undefined" ? undefined : (window as unknown as { __MIVO_DISTRIBUTION__?: unknown }).__MIVO_DISTRIBUTION__;

export const distribution: Distribution = distribution_of(injected);
export const is_store: boolean = distribution === "store";
