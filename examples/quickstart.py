"""A first session with tamsorn: open a database, store a few records with
metadata, search, fetch, delete and list them.

Run it with `make demo`, which builds the module and runs this file with
Debian's interpreter; after a build, also with

    PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py

Or install the module with pip into a virtual environment made from
Debian's interpreter, as the README shows, and run it with that
environment's interpreter:

    /usr/bin/python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation .
    .venv/bin/python examples/quickstart.py
"""

import json
import os
import tempfile

from tamsorn import Tamsorn

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "quickstart.db")
    db = Tamsorn(path)
    print(f"opened {path}")

    # Each record: an id, a vector of floats, and optional JSON metadata.
    fruit = {
        "apple": ([0.9, 0.1, 0.0], {"colour": "red", "price": 0.5}),
        "banana": ([0.8, 0.3, 0.1], {"colour": "yellow", "price": 0.25}),
        "cherry": ([0.7, 0.0, 0.6], {"colour": "red", "price": 3}),
        "kiwi": ([0.1, 0.9, 0.2], None),
    }
    for name, (vector, metadata) in fruit.items():
        db.insert(name, vector, None if metadata is None else json.dumps(metadata))
        print(f"inserted {name}")

    query = [1.0, 0.2, 0.0]
    print(f"\nthe 3 records most similar to {query}:")
    for name, score, metadata in db.search(query, 3):
        print(f"  {name:8} score {score:.4f}  metadata {metadata}")

    print(f"\nget('cherry') -> {db.get('cherry')}")
    print(f"get('kiwi')   -> {db.get('kiwi')}  (stored without metadata)")
    print(f"get('mango')  -> {db.get('mango')}  (no such record)")

    try:
        db.insert("mango", [0.5, 0.5, 0.5], "{not json}")
    except ValueError as error:
        print(f"\ninsert with bad metadata raises ValueError: {error}")

    db.delete("banana")
    print("\ndeleted banana; every record now:")
    for name, metadata in db.get_all():
        print(f"  {name:8} {metadata}")

    # Records persist: drop the instance (which closes the file and its
    # lock) and open the file again.
    del db
    db = Tamsorn(path)
    print(f"\nafter reopening: {[name for name, _ in db.get_all()]}")
    del db
