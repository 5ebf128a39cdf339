"""An embedded vector database: one file, every record in memory, cosine
search by exhaustive scan."""

from typing import (
    Iterator, List, Optional, Protocol, SupportsFloat, SupportsIndex, Tuple, Union, final,
)

__all__ = ["Tamsorn"]

class _Vector(Protocol):
    """What a vector or query must offer: a sequence (anything indexable but
    a str or a mapping), read by iterating, whose items convert with
    float(): a list, tuple, range, bytes or numpy array, for example."""

    def __getitem__(self, __index: int) -> object: ...
    def __iter__(self) -> Iterator[Union[SupportsFloat, SupportsIndex]]: ...

@final
class Tamsorn:
    """One open database file, locked until the last reference goes.

    Raises RuntimeError when the file cannot be opened or another instance,
    in this or another process, holds it.
    """

    def __new__(cls, path: str) -> "Tamsorn": ...
    def insert(self, id: str, vector: _Vector, metadata: Optional[str] = None) -> None:
        """Stores a record; each item of `vector` becomes a 32-bit float.
        `metadata` is JSON text (ValueError when it is not one JSON value).
        An id stored again replaces the stored record."""
    def search(self, query: _Vector, k: SupportsIndex) -> List[Tuple[str, float, Optional[str]]]:
        """The k records most similar to `query` by cosine, best first, as
        (id, score, metadata text or None)."""
    def get(self, id: str) -> Optional[str]:
        """The compact JSON text of the record's metadata, or None."""
    def get_all(self) -> List[Tuple[str, Optional[str]]]:
        """Every record in memory as (id, metadata text or None)."""
    def delete(self, id: str) -> None:
        """Removes every record with `id`; an id not stored is no error."""
