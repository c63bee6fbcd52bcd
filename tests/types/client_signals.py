"""Declared kinds of the client's change signals, for mypy --strict (type-checked, not run):
the client emits them without arguments, so a listener that needs one is refused."""
from TavikClient import TavikClient


def listen(client: TavikClient) -> None:
    def onChange() -> None:
        pass

    def onChangeTo(connected: bool) -> None:
        pass

    client.sigConnectedChanged.connect(onChange)
    client.sigConnectedChanged.connect(lambda: None)
    client.sigConnectedChanged.connect(onChangeTo)  # type: ignore[arg-type]
    client.sigHomedChanged.disconnect(onChange)
