"""Seeded benchmark data, shared by every contender.

Vectors are standard normal components rounded to three decimals.  Rounding
keeps the stored JSON exactly what tamsorn itself would write (a three-decimal
number is the shortest text of its 32-bit float) while letting the database
file be written quickly from a table of component texts, instead of
formatting hundreds of millions of floats one by one.

For a size N x D the data folder holds:
  vectors.npy   N x D float32, row i is the record with id record_id(i)
  queries.npy   Q x D float32
  queries.f32   the same queries as raw little-endian float32 (read without
                numpy by workers that must not load OpenBLAS)
  records.db    SQLite file in tamsorn's format: table records(key, value),
                value the compact JSON form of the record
  meta.json     what the folder was made from; a mismatch remakes it
"""

import json
import os
import sqlite3
import time

import numpy as np

FORMAT_VERSION = 2
SCALE = 1000            # components are multiples of 1 / SCALE
LIMIT = 8 * SCALE       # |component| stays below 8: far beyond any normal draw
INSERT_PREFIX = "~insert-"  # ids written by the insert benchmarks, sorted last

# The table as tamsorn's storage creates it (it refuses any other), so that
# the open, the scan and the inserts measured here run as on its own file.
SCHEMA = "CREATE TABLE records(key TEXT NOT NULL UNIQUE, value BLOB NOT NULL)"


def record_id(i):
    return "v%07d" % i


def record_index(record_id_text):
    return int(record_id_text[1:])


def _component_texts():
    """Text of every component value, indexed by its integer numerator + LIMIT.

    Python's repr of q / 1000 is the shortest decimal that reads back as the
    same number, with no exponent in this range: exactly the stored form of
    the 32-bit float nearest q / 1000.
    """
    texts = []
    for q in range(-LIMIT, LIMIT + 1):
        texts.append(b"0.0" if q == 0 else repr(q / SCALE).encode())
    return np.array(texts, dtype=object)


_TEXTS = None


def encode_record(rid, numerators):
    """The compact JSON value of a record without metadata or timestamp."""
    global _TEXTS
    if _TEXTS is None:
        _TEXTS = _component_texts()
    components = b",".join(_TEXTS[np.asarray(numerators) + LIMIT])
    return (b'{"id":' + json.dumps(rid).encode() + b',"vector":[' + components +
            b'],"metadata":null,"timestamp":null}')


def draw_numerators(rng, rows, dim):
    draws = rng.standard_normal((rows, dim), dtype=np.float32)
    return np.clip(np.rint(draws * SCALE), -LIMIT + 1, LIMIT - 1).astype(np.int32)


def to_floats(numerators):
    # Division of exact integers rounds once: the float32 nearest q / 1000,
    # the same float the decoder reads from the component's text.
    return numerators.astype(np.float32) / np.float32(SCALE)


def insert_numerators(seed, count, dim):
    """Vectors for the insert benchmarks, the same for tamsorn and sqlite."""
    rng = np.random.default_rng([seed, 2])
    return draw_numerators(rng, count, dim)


def _write_database(path, numerators, batch=20000):
    if os.path.exists(path):
        os.remove(path)
    connection = sqlite3.connect(path, isolation_level=None)
    connection.execute(SCHEMA)
    connection.execute("BEGIN")
    for start in range(0, len(numerators), batch):
        rows = []
        for i in range(start, min(start + batch, len(numerators))):
            rid = record_id(i)
            rows.append((rid, encode_record(rid, numerators[i])))
        connection.executemany(
            "INSERT INTO records (key, value) VALUES (?, ?)", rows)
    connection.execute("COMMIT")
    connection.close()


def remove_inserted(path):
    """Drops what an insert benchmark added, so the file can serve again."""
    connection = sqlite3.connect(path, isolation_level=None)
    connection.execute("DELETE FROM records WHERE key >= ?", (INSERT_PREFIX,))
    connection.close()


def prepare(folder, rows, dim, queries, seed):
    """Makes (or reuses) the data folder for one size; returns its paths."""
    meta = {"version": FORMAT_VERSION, "rows": rows, "dim": dim,
            "queries": queries, "seed": seed}
    paths = {name: os.path.join(folder, name) for name in
             ("vectors.npy", "queries.npy", "queries.f32", "records.db")}
    meta_path = os.path.join(folder, "meta.json")
    try:
        with open(meta_path) as f:
            if json.load(f) == meta and all(map(os.path.exists, paths.values())):
                remove_inserted(paths["records.db"])
                return paths
    except (OSError, ValueError):
        pass

    os.makedirs(folder, exist_ok=True)
    if os.path.exists(meta_path):
        os.remove(meta_path)
    started = time.time()
    rng = np.random.default_rng([seed, rows, dim])
    numerators = draw_numerators(rng, rows, dim)
    np.save(paths["vectors.npy"], to_floats(numerators))
    query_rng = np.random.default_rng([seed, 1, dim])
    query_vectors = to_floats(draw_numerators(query_rng, queries, dim))
    np.save(paths["queries.npy"], query_vectors)
    query_vectors.astype("<f4").tofile(paths["queries.f32"])
    _write_database(paths["records.db"], numerators)
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    print("  data for %d x %d made in %.1f s" % (rows, dim, time.time() - started),
          flush=True)
    return paths
