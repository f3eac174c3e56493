"""The exception every failure of the boards or the library raises."""

from __future__ import annotations


class Error(Exception):
    """A step of an acquisition failed.

    Attributes:
        step: what was called or done, for example ``"Quenlix_Set_Clock"`` or ``"sampling"``.
        board: the board ID the step addressed, or -1 when it was not one board's step.
        code: the library's result code (negative), the event code of a ``"sampling"`` failure,
            or 0 when the failure has no code.
        detail: more words about it, when there are any.
        text: what the library says the code means (``Quenlix_ResultText``), or ``""``.
    """

    def __init__(self, step: str, board: int, code: int, detail: str, text: str,
                 message: str) -> None:
        super().__init__(message)
        self.step = step
        self.board = board
        self.code = code
        self.detail = detail
        self.text = text
