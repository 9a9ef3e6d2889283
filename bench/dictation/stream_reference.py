#!/usr/bin/python3
"""The reference client of bench_dictation_stream: the same exchange as the program's dictation stream
with the first engine, done by python-websockets against the same local peer, so that the peer's and
the loopback's share of the times is seen in the same run.

Per run: connect, send the configuration, send the backlog of 100 ms frames at once, wait, send the
finalize request and read until the "<fin>" token. Prints one JSON line per run with the monotonic
instants (ns) of the connect start, the finalize send and the answer.

Usage: stream_reference.py PORT RUNS BACKLOG WAIT_MS
"""
import asyncio
import json
import sys
import time

import websockets


async def one(port, backlog, wait_ms):
    frame = bytes(3200)
    t_ticket = time.monotonic_ns()
    async with websockets.connect("ws://127.0.0.1:%d/stream" % port, max_size=None, ping_interval=None,
                                  compression=None) as ws:
        await ws.send('{"audio_format":"pcm_s16le","model":"stt-rt-v6","num_channels":1,"sample_rate":16000}')
        for _ in range(backlog):
            await ws.send(frame)
        await asyncio.sleep(wait_ms / 1000.0)
        t_release = time.monotonic_ns()
        await ws.send('{"type":"finalize"}')
        while True:
            message = await ws.recv()
            if isinstance(message, str) and "<fin>" in message:
                break
        t_final = time.monotonic_ns()
    return {"ticket": t_ticket, "release": t_release, "final": t_final}


async def main():
    port, runs, backlog, wait_ms = (int(a) for a in sys.argv[1:5])
    for _ in range(runs):
        print(json.dumps(await one(port, backlog, wait_ms)), flush=True)


asyncio.run(main())
