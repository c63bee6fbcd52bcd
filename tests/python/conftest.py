"""Fixtures shared by the bridge and the client tests."""
import asyncio

import pytest_asyncio


@pytest_asyncio.fixture
async def loop_reports():
    """What the loop reports to its exception handler during the test."""
    loop = asyncio.get_running_loop()
    reports = []
    previous = loop.get_exception_handler()
    loop.set_exception_handler(lambda _, context: reports.append(context))
    yield reports
    loop.set_exception_handler(previous)
