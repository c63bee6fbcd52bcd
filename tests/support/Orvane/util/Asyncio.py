"""Coroutine helpers."""
import asyncio


async def asyncWait(aws, *, timeout=None, return_when=asyncio.ALL_COMPLETED):
    """Wait for the awaitables in ``aws`` like ``asyncio.wait``, but accept bare coroutines
    and leave nothing running behind: tasks created here that are still pending when the
    wait ends (or when the caller is cancelled) are cancelled and reaped before returning.

    Returns ``(done, pending)`` as ``asyncio.wait`` does.
    """
    futures = []
    created = []
    for aw in aws:
        fut = asyncio.ensure_future(aw)
        futures.append(fut)
        if fut is not aw:
            created.append(fut)
    if not futures:
        return set(), set()
    try:
        done, pending = await asyncio.wait(futures, timeout=timeout, return_when=return_when)
    except BaseException:
        await _cancelAndReap([f for f in created if not f.done()])
        raise
    await _cancelAndReap([f for f in created if f in pending])
    return done, pending


async def _cancelAndReap(futures):
    # An Event.wait() task left pending would be destroyed pending when the loop closes.
    for fut in futures:
        fut.cancel()
    if futures:
        await asyncio.gather(*futures, return_exceptions=True)
