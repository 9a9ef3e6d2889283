// The loudness of the assistant's voice during a spoken conversation, read from the remote track with
// the web view's audio graph: the root mean square of the latest samples.
import type { Meter } from "./conversation";

/// Root mean square of a block of samples (0 for an empty block; non-finite samples count as 0).
export function rms(block: ArrayLike<number>): number {
    if (block.length === 0) return 0;
    let sum = 0;
    for (let i = 0; i < block.length; i++) {
        const x = block[i]!;
        if (Number.isFinite(x)) sum += x * x;
    }
    return Math.sqrt(sum / block.length);
}

/// A meter on a media stream, or null where the web view has no audio graph.
export function web_meter(stream: unknown): Meter | null {
    const Ctx = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
    if (!Ctx || !stream) return null;
    const ctx = new Ctx();
    const source = ctx.createMediaStreamSource(stream as MediaStream);
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 1024;
    source.connect(analyser);
    const block = new Float32Array(analyser.fftSize);
    return {
        level: () => {
            analyser.getFloatTimeDomainData(block);
            return rms(block);
        },
        close: () => {
            source.disconnect();
            void ctx.close().catch(() => undefined);
        },
    };
}
