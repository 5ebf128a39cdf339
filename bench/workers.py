"""One measurement per process, run by compare.py.

    workers.py NAME DATA_DIR K [OPTIONS as JSON]

prints one line of JSON.  Every contender runs in a process of its own, so
that one's threads (OpenMP, OpenBLAS) cannot spin while another is timed,
the resident memory of an open database is tamsorn's alone, and OpenBLAS's
environment can be changed for numpy only.  The tamsorn and sqlite workers
never import numpy, which would start OpenBLAS's threads.
"""

import array
import json
import os
import shutil
import subprocess
import sys
import time

BURNER = "while True:\n    pass\n"


def load_queries(data_dir, dim):
    values = array.array("f")
    with open(os.path.join(data_dir, "queries.f32"), "rb") as f:
        values.frombytes(f.read())
    flat = values.tolist()
    return [flat[i:i + dim] for i in range(0, len(flat), dim)]


def time_calls(call, arguments, warmup=3):
    """Per-call latencies in seconds, and what each call returned."""
    for argument in arguments[:warmup]:
        call(argument)
    latencies, answers = [], []
    for argument in arguments:
        started = time.perf_counter()
        answer = call(argument)
        latencies.append(time.perf_counter() - started)
        answers.append(answer)
    return latencies, answers


def time_searches(search, decode, queries, loaded):
    """Latencies (unloaded, and with one CPU-bound process when asked) and
    the top hits of each query as ([index], [score])."""
    latencies, answers = time_calls(search, queries)
    result = {"latency_s": latencies, "hits": [decode(a) for a in answers]}
    if loaded:
        burner = subprocess.Popen([sys.executable, "-c", BURNER])
        try:
            time.sleep(0.5)
            result["loaded_latency_s"] = time_calls(search, queries)[0]
        finally:
            burner.kill()
            burner.wait()
    return result


def resident_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


# ---------------------------------------------------------------- tamsorn


def tamsorn_search(data_dir, k, options):
    from tamsorn import Tamsorn
    import dataset

    queries = load_queries(data_dir, options["dim"])
    db = Tamsorn(os.path.join(data_dir, "records.db"))

    def decode(hits):
        return ([dataset.record_index(h[0]) for h in hits], [h[1] for h in hits])

    return time_searches(lambda q: db.search(q, k), decode, queries,
                         options.get("loaded", False))


def tamsorn_records(data_dir, k, options):
    """Open time and memory, get, get_all, and durable inserts timed in turn
    with the bare sqlite3 loop's, so that both meet the same machine."""
    from tamsorn import Tamsorn
    import dataset

    path = os.path.join(data_dir, "records.db")
    bare_path = os.path.join(data_dir, "bare-inserts.db")
    shutil.copyfile(path, bare_path)
    # Written back now, or the copy's first checkpoint would flush it all.
    with open(bare_path, "rb+") as copy:
        os.fsync(copy.fileno())
    rows = options["rows"]
    before = resident_bytes()
    started = time.perf_counter()
    db = Tamsorn(path)
    open_times = [time.perf_counter() - started]
    memory = resident_bytes() - before
    for _ in range(2):
        del db
        started = time.perf_counter()
        db = Tamsorn(path)
        open_times.append(time.perf_counter() - started)

    step = max(1, rows // options["gets"])
    ids = [dataset.record_id(i) for i in range(rows - 1, -1, -step)]
    get_times = time_calls(db.get, ids)[0]
    missing = time_calls(db.get, ["absent-%d" % i for i in range(len(ids))])[0]

    all_times = []
    for _ in range(3):
        started = time.perf_counter()
        listed = db.get_all()
        all_times.append(time.perf_counter() - started)

    bare_insert, close_bare = sqlite_upsert(bare_path, options["pragmas"])
    insert_times, bare_times = [], []
    try:
        for row in insert_rows(options):
            for insert, times in ((lambda r: db.insert(r[0], r[1]), insert_times),
                                  (bare_insert, bare_times)):
                started = time.perf_counter()
                insert(row)
                times.append(time.perf_counter() - started)
    finally:
        close_bare()
        os.remove(bare_path)
    return {"open_s": open_times, "memory_bytes": memory,
            "get_s": get_times, "get_missing_s": missing,
            "get_all_s": all_times, "get_all_rows": len(listed),
            "insert_s": insert_times, "bare_insert_s": bare_times}


def insert_rows(options):
    """(id, vector, stored value) for the insert benchmarks."""
    import dataset
    import numpy as np

    numerators = dataset.insert_numerators(options["seed"], options["inserts"],
                                           options["dim"])
    vectors = dataset.to_floats(numerators).tolist()
    rows = []
    for i, (vector, row) in enumerate(zip(vectors, numerators)):
        rid = "%s%06d" % (dataset.INSERT_PREFIX, i)
        rows.append((rid, vector, dataset.encode_record(rid, np.asarray(row))))
    return rows


# ----------------------------------------------------------------- sqlite


def sqlite_scan(data_dir, k, options):
    """The bare ordered read of every stored record that an open must do."""
    import sqlite3

    connection = sqlite3.connect(os.path.join(data_dir, "records.db"))
    times = []
    for _ in range(3):
        started = time.perf_counter()
        count = 0
        for _key, _value in connection.execute(
                "SELECT key, value FROM records ORDER BY key"):
            count += 1
        times.append(time.perf_counter() - started)
    return {"scan_s": times, "rows": count}


def sqlite_upsert(path, pragmas):
    """One durable transaction per record, as tamsorn's insert commits: the
    insert call, and the call that closes the connection."""
    import sqlite3

    connection = sqlite3.connect(path, isolation_level=None)
    for pragma in pragmas:
        connection.execute("PRAGMA " + pragma)

    def insert(row):
        rid, _, value = row
        connection.execute("BEGIN IMMEDIATE")
        connection.execute(
            "INSERT INTO records (key, value) VALUES (?, ?)"
            " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
            (rid, value))
        connection.execute("COMMIT")

    return insert, connection.close


# ------------------------------------------------------------------ peers


def _peer_data(data_dir):
    import numpy as np

    vectors = np.load(os.path.join(data_dir, "vectors.npy"))
    queries = np.load(os.path.join(data_dir, "queries.npy"))
    return vectors, list(queries)


def _normalised(vectors):
    import numpy as np

    norms = np.sqrt(np.einsum("ij,ij->i", vectors, vectors))
    norms[norms == 0] = 1
    return vectors / norms[:, None]


def _unit(query):
    import numpy as np

    norm = np.sqrt(np.dot(query, query))
    return query / norm if norm else query


def _top(scores, k):
    import numpy as np

    k = min(k, len(scores))
    best = np.argpartition(scores, len(scores) - k)[len(scores) - k:]
    return best[np.argsort(-scores[best], kind="stable")], scores


def _decode_top(answer):
    best, scores = answer
    return best.tolist(), scores[best].tolist()


def _blas_info():
    from threadpoolctl import threadpool_info

    return [{key: entry.get(key) for key in
             ("internal_api", "architecture", "version", "num_threads",
              "threading_layer", "filepath")}
            for entry in threadpool_info()]


def numpy_prenormalised(data_dir, k, options):
    """Unit rows stored once; a query is one matrix-vector product."""
    vectors, queries = _peer_data(data_dir)
    unit = _normalised(vectors)
    del vectors

    def search(query):
        return _top(unit @ _unit(query), k)

    result = time_searches(search, _decode_top, queries, options.get("loaded"))
    result["blas"] = _blas_info()
    return result


def numpy_full_cosine(data_dir, k, options):
    """Row norms computed per query, as tamsorn does: one Python thread per
    core over row blocks (einsum and a single-threaded OpenBLAS product
    release the interpreter lock), the fastest numpy form found here."""
    from concurrent.futures import ThreadPoolExecutor

    import numpy as np
    from threadpoolctl import threadpool_limits

    vectors, queries = _peer_data(data_dir)
    threads = os.cpu_count()
    bounds = np.linspace(0, len(vectors), threads + 1).astype(int)
    blocks = [vectors[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    pool = ThreadPoolExecutor(threads)

    def block_scores(block, query, query_norm):
        norms = np.sqrt(np.einsum("ij,ij->i", block, block)) * query_norm
        dots = block @ query
        return np.divide(dots, norms, out=np.zeros_like(dots), where=norms != 0)

    def search(query):
        query_norm = np.sqrt(np.dot(query, query))
        scores = np.concatenate(list(pool.map(
            lambda block: block_scores(block, query, query_norm), blocks)))
        return _top(scores, k)

    with threadpool_limits(1, user_api="blas"):
        result = time_searches(search, _decode_top, queries,
                               options.get("loaded"))
    result["blas"] = _blas_info()
    return result


def _faiss_search(index, k):
    def search(query):
        return index.search(_unit(query).reshape(1, -1), k)

    def decode(answer):
        scores, labels = answer
        return labels[0].tolist(), scores[0].tolist()

    return search, decode


def faiss_flat(data_dir, k, options):
    import faiss

    vectors, queries = _peer_data(data_dir)
    index = faiss.IndexFlatIP(vectors.shape[1])
    index.add(_normalised(vectors))
    del vectors
    search, decode = _faiss_search(index, k)
    return time_searches(search, decode, queries, options.get("loaded"))


def faiss_shards(data_dir, k, options):
    """FAISS searches one query on one thread; threaded shards split it."""
    import faiss

    vectors, queries = _peer_data(data_dir)
    dim = vectors.shape[1]
    index = faiss.IndexShards(dim, True, True)
    shards = [faiss.IndexFlatIP(dim) for _ in range(options["shards"])]
    for shard in shards:
        index.add_shard(shard)
    index.add(_normalised(vectors))
    del vectors
    search, decode = _faiss_search(index, k)
    result = time_searches(search, decode, queries, options.get("loaded"))
    result["shards"] = len(shards)
    return result


def hnswlib_bruteforce(data_dir, k, options):
    import hnswlib
    import numpy as np

    vectors, queries = _peer_data(data_dir)
    index = hnswlib.BFIndex(space="cosine", dim=vectors.shape[1])
    index.init_index(max_elements=len(vectors))
    index.add_items(vectors, np.arange(len(vectors)))
    del vectors

    def search(query):
        return index.knn_query(_unit(query).reshape(1, -1), k=k)

    def decode(answer):
        labels, distances = answer
        return labels[0].tolist(), (1 - distances[0]).tolist()

    return time_searches(search, decode, queries, options.get("loaded"))


WORKERS = {
    "tamsorn_search": tamsorn_search,
    "tamsorn_records": tamsorn_records,
    "sqlite_scan": sqlite_scan,
    "numpy_prenormalised": numpy_prenormalised,
    "numpy_full_cosine": numpy_full_cosine,
    "faiss_flat": faiss_flat,
    "faiss_shards": faiss_shards,
    "hnswlib_bruteforce": hnswlib_bruteforce,
}


def main():
    name, data_dir, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
    options = json.loads(sys.argv[4]) if len(sys.argv) > 4 else {}
    print(json.dumps(WORKERS[name](data_dir, k, options)))


if __name__ == "__main__":
    main()
