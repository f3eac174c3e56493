"""The exception every failure of the boards or the library raises."""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from .runs import Run


class Error(Exception):
    """A step of an acquisition failed.

    Attributes:
        step: what was called or done, for example ``"Quenlix_Set_Clock"`` or ``"sampling"``.
        board: the board ID the step addressed, or -1 when it was not one board's step.
        code: the library's result code (negative), the event code of a ``"sampling"`` failure,
            or 0 when the failure has no code.
        detail: more words about it, when there are any.
        text: what the library says the code means (``Quenlix_ResultText``), or ``""``.
        run: of Boards.acquire(), the quenlix.Run of the scans taken before the failure (its
            description says ``complete`` False and the ``failure``), or None when none were
            taken or the step took no scans.
    """

    def __init__(self, step: str, board: int, code: int, detail: str, text: str,
                 message: str) -> None:
        super().__init__(message)
        self.step = step
        self.board = board
        self.code = code
        self.detail = detail
        self.text = text
        self.run: Optional["Run"] = None


class BusyError(RuntimeError):
    """A call on a Boards while another is in progress on it (from another thread, or a
    stream() not yet ended): the message names the call in progress, `.call` too. Calls on
    one Boards take turns; nothing was sent to the boards."""

    def __init__(self, call: str, in_progress: str) -> None:
        super().__init__(f"{call}: {in_progress} is in progress on these boards (from another "
                         f"thread, or a stream not yet ended); calls on one handle take turns")
        self.call = in_progress


def closed_error() -> Error:
    """The error of a call on closed boards, or of a call that their close() stopped."""
    detail = "the boards are closed; open them again with quenlix.open()"
    return Error("closed", -1, 0, detail, "", "closed: " + detail)
