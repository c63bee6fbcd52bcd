"""Asynchronous console input (only ``ainput``, as the scenario suite uses it)."""
import asyncio
import sys
import threading

__all__ = ["ainput"]


async def ainput(prompt: str = "") -> str:
    """Write ``prompt`` to the console and return the next line entered, without its line
    break, without blocking the event loop. Raises ``EOFError`` at the end of the input."""
    # Looked up at call time: the runner swaps these when it suspends its capture.
    stdout, stdin = sys.stdout, sys.stdin
    stdout.write(prompt)
    stdout.flush()

    loop = asyncio.get_running_loop()
    future = loop.create_future()

    def deliver(line, error):
        if future.done():
            return
        if error is not None:
            future.set_exception(error)
        elif line == "":
            future.set_exception(EOFError("end of console input"))
        else:
            future.set_result(line[:-1] if line.endswith("\n") else line)

    def read():
        try:
            line, error = stdin.readline(), None
        except Exception as exc:  # handed to the awaiting coroutine
            line, error = None, exc
        try:
            loop.call_soon_threadsafe(deliver, line, error)
        except RuntimeError:
            pass  # the loop has closed meanwhile; nobody is waiting any more

    # A daemon thread, not the loop's executor: a read that never returns must not keep
    # the interpreter from exiting (executor threads are joined at exit).
    threading.Thread(target=read, name="ainput", daemon=True).start()
    return await future
