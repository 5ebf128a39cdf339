"""A pure-Python model of a tamsorn database, as its users are told it works.

The model keeps the list that the engine keeps: records in insert order,
duplicates of an id included, until a delete of that id or a reopen; the file
keeps only the newest record of each id, and a reopen lists those in
ascending byte order of the ids. Metadata is held as the canonical text that
the methods hand back; the text "null" reads back as absent after a reopen.

Scores are computed as the engine computes them, in float32 with eight lane
sums, so a search answer can be compared exactly. Every float32 step is done
in double precision and then rounded: for +, *, / and sqrt a double result
rounded to float32 equals the float32 result (53 >= 2 * 24 + 2 bits).
"""

import math
import struct

_F32 = struct.Struct("<f")


def f32(x):
    """The float32 nearest x, ties to even."""
    return _F32.unpack(_F32.pack(x))[0]


def _reduce_lanes(lanes):
    left = f32(f32(f32(lanes[0] + lanes[1]) + lanes[2]) + lanes[3])
    right = f32(f32(f32(lanes[4] + lanes[5]) + lanes[6]) + lanes[7])
    return f32(left + right)


def _cosine_sums(a, b):
    """The blocked sums of x*y, x*x and y*y over the paired components.

    Whole blocks of eight pair by position; then each vector's tail (what
    follows its own last whole block) pairs from its start.
    """
    terms = (lambda x, y: x * y, lambda x, y: x * x, lambda x, y: y * y)
    lanes = [[0.0] * 8 for _ in terms]
    for block in range(min(len(a) // 8, len(b) // 8)):
        for lane in range(8):
            x, y = a[8 * block + lane], b[8 * block + lane]
            for sums, term in zip(lanes, terms):
                sums[lane] = f32(sums[lane] + f32(term(x, y)))
    totals = [_reduce_lanes(sums) for sums in lanes]
    tail_a, tail_b = 8 * (len(a) // 8), 8 * (len(b) // 8)
    for p in range(min(len(a) % 8, len(b) % 8)):
        x, y = a[tail_a + p], b[tail_b + p]
        totals = [f32(t + f32(term(x, y))) for t, term in zip(totals, terms)]
    return totals


def cosine(a, b):
    dot, squares_a, squares_b = _cosine_sums(a, b)
    if squares_a == 0.0 or squares_b == 0.0:
        return 0.0
    norms = f32(f32(math.sqrt(squares_a)) * f32(math.sqrt(squares_b)))
    return f32(dot / norms)


class Model:
    """Records as (id, float32 vector tuple, metadata text or None)."""

    def __init__(self):
        self.records = []
        self.stored = {}

    def insert(self, id_, vector, metadata_text):
        record = (id_, tuple(f32(x) for x in vector), metadata_text)
        self.records.append(record)
        self.stored[id_] = record

    def delete(self, id_):
        if self.stored.pop(id_, None) is not None:
            self.records = [r for r in self.records if r[0] != id_]

    def reopen(self):
        def reloaded(record):
            id_, vector, metadata_text = record
            return (id_, vector, None if metadata_text == "null" else metadata_text)

        ordered = sorted(self.stored.values(), key=lambda r: r[0].encode())
        self.records = [reloaded(r) for r in ordered]
        self.stored = {r[0]: r for r in self.records}

    def snapshot(self):
        return tuple(self.records)


def get(records, id_):
    for record_id, _, metadata_text in reversed(records):
        if record_id == id_:
            return metadata_text
    return None


def get_all(records):
    return [(id_, metadata_text) for id_, _, metadata_text in records]


def search(records, query, k):
    query = [f32(x) for x in query]
    hits = [(id_, cosine(query, vector), metadata_text)
            for id_, vector, metadata_text in records]
    hits.sort(key=lambda hit: -hit[1])  # stable: ties keep list order
    return hits[:k]
