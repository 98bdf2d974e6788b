# The module also holds os, which it imports; it is not part of the
# interface, so the stub leaves it out.
from collections.abc import Iterable, Sequence
from typing import Any, Final, Self

from _typeshed import ConvertibleToInt, StrOrBytesPath, StrPath

BLANK: Final = 0

class Tokenizer:
    charset: str
    stoi: dict[str, int]
    itos: dict[int, str]
    # From the class (None and BLANK) unless from_labels recorded them.
    labels: tuple[str, ...] | None
    blank: int
    def __init__(self, charset: str) -> None: ...
    @classmethod
    def from_file(cls, path: StrOrBytesPath) -> Self: ...
    @classmethod
    def from_dataset(cls, root: StrPath) -> Self: ...
    @classmethod
    def from_labels(cls, labels: Iterable[str], *, blank: int = 0) -> Self: ...
    def __len__(self) -> int: ...
    @property
    def num_classes(self) -> int: ...
    def encode(self, text: Iterable[str]) -> list[int]: ...
    def can_encode(self, text: Iterable[str]) -> bool: ...
    # Each index goes through int(): ints, numpy integers, one-element
    # tensors, floats (truncated) and decimal strs all serve.
    def decode(self, indices: Iterable[ConvertibleToInt]) -> str: ...
    def decode_ctc(self, indices: Iterable[ConvertibleToInt]) -> str: ...
    # A 2-D integer buffer (batch, frames), or a sequence of index sequences.
    def decode_batch(self, indices: Any, lengths: Sequence[int] | None = None, *,
                     workers: int = 1) -> list[str]: ...
    def decode_ctc_batch(self, indices: Any, lengths: Sequence[int] | None = None, *,
                         workers: int = 1) -> list[str]: ...
    # A float32 or float64 array (a buffer, or an object with __dlpack__ on
    # the CPU) of natural-log probabilities, or of raw scores with
    # from_logits: (frames, classes) for one crop, (batch, frames, classes)
    # or a sequence of (frames, classes) crops for a batch.  With offsets,
    # each candidate is (text, log p, frames).
    def beam_search(self, log_probs: Any, beam_width: int = 10,
                    top_k: int | None = None, *, from_logits: bool = False,
                    offsets: bool = False,
                    keep_empty: bool = False) -> list[tuple[str, float]]: ...
    def beam_search_batch(self, log_probs: Any, lengths: Sequence[int] | None = None,
                          beam_width: int = 10, top_k: int | None = None, *,
                          workers: int = 1, from_logits: bool = False,
                          offsets: bool = False,
                          keep_empty: bool = False) -> list[list[tuple[str, float]]]: ...
