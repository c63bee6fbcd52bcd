"""Per-await cost of C++ coroutines against the same loop written in Python.

Run: PYTHONPATH=python /usr/bin/python3 tests/python/aio_testmod/bench_await.py [n] [--quick]
(--quick: a few hundred awaits, one round, to see that it runs)
"""

import argparse
import asyncio
import time

from tavik_testing import aio_testmod as m


async def py_sleeps(n):
    for _ in range(n):
        await asyncio.sleep(0)
    return n


async def py_one_sleep():
    await asyncio.sleep(0)


async def py_nested_sleeps(n):
    for _ in range(n):
        await py_one_sleep()
    return n


async def py_futures(n):
    loop = asyncio.get_running_loop()
    for _ in range(n):
        fut = loop.create_future()
        loop.call_soon(fut.set_result, None)
        await fut
    return n


async def py_calls(n):
    for _ in range(n):
        await py_one_sleep()
    return n


async def guarded_calls(n):
    guard = m.host._atomicCancellable
    for _ in range(n):
        await guard(py_one_sleep())
    return n


CASES = [
    ("await asyncio.sleep(0)", py_sleeps, m.count_sleeps),
    ("await asyncio.sleep(0) via aio::wait", py_sleeps, m.count_generic_sleeps),
    ("await a fresh future", py_futures, m.count_futures),
    ("nested coroutine, one sleep(0)", py_nested_sleeps, m.count_nested_sleeps),
    # Cost of the cancellation guard around a Python coroutine (both columns Python callers).
    ("call vs guarded call (atomicCancellable)", py_calls, guarded_calls),
]


async def timed(fn, n, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        assert await asyncio.create_task(fn(n)) == n
        best = min(best, time.perf_counter() - t0)
    return best / n * 1e6


async def main(n, repeat):
    print(f"{'case':42} {'python us':>10} {'C++ us':>10} {'ratio':>7}")
    for name, py_fn, cpp_fn in CASES:
        py_t = await timed(py_fn, n, repeat)
        cpp_t = await timed(cpp_fn, n, repeat)
        print(f"{name:42} {py_t:10.3f} {cpp_t:10.3f} {cpp_t / py_t:7.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("n", type=int, nargs="?", default=100_000, help="awaits per measurement")
    parser.add_argument("--quick", action="store_true", help="a short run, to see that it runs")
    args = parser.parse_args()
    asyncio.run(main(300, 1) if args.quick else main(args.n, 5))
