#!/usr/bin/python3
"""tamsorn against the tools a user would pick instead.

For each size it makes the same seeded data for every contender, measures
the memory-bandwidth floor (bench/bandwidth), then runs each contender in a
process of its own (bench/workers.py): tamsorn's search from Python, numpy,
FAISS and hnswlib searches, and tamsorn's open, memory, get, get_all and
insert against the bare sqlite3 equivalents.  Every contender's top hits are
checked against tamsorn's.  It writes a markdown report and a plot.

Run with Debian's interpreter, which has numpy, FAISS, hnswlib and
matplotlib from Debian packages (make bench-deps installs them):

    /usr/bin/python3 bench/compare.py           # the four full sizes
    /usr/bin/python3 bench/compare.py --quick   # small sizes, to try it out
"""

import argparse
import datetime
import glob
import json
import os
import subprocess
import sys
import time

import numpy as np

import dataset
import report

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

FULL_SIZES = [(100_000, 128), (100_000, 384), (1_000_000, 128), (1_000_000, 384)]
QUICK_SIZES = [(10_000, 128), (10_000, 384)]
K = 10
# Passes of bench/bandwidth whose median is the floor.
FLOOR_PASSES = 21
# Float32 cosines of a few hundred terms, summed in different orders by
# different libraries, differ by a few units in the sixth decimal.
SCORE_TOLERANCE = 2e-5

# The pragmas tamsorn's storage sets on its connection, so that the bare
# insert loop commits with the same durability.
STORAGE_PRAGMAS = ["locking_mode=EXCLUSIVE", "journal_mode=WAL",
                   "synchronous=FULL", "journal_size_limit=67108864"]

# Peers, in the order of the report: (worker, label).  FAISS shards are
# measured with 7 and 8 shards and the faster one reported.
PEERS = [
    ("numpy_prenormalised", "numpy, pre-normalised"),
    ("numpy_full_cosine", "numpy, full cosine"),
    ("faiss_flat", "FAISS IndexFlatIP"),
    ("faiss_shards", "FAISS IndexFlatIP, threaded shards"),
    ("hnswlib_bruteforce", "hnswlib BFIndex"),
]
SHARD_COUNTS = [7, 8]
# tamsorn's pool is measured with one CPU-bound process beside it at its
# default size (one thread per core) and at these sizes, set through the
# pool's own environment variable.
POOL_SIZES = [7]
# Variables that make older OpenBLAS builds pick a safe kernel on this CPU;
# unset for numpy only, so that it runs the kernel it would pick itself.
OPENBLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and few queries, to try it out")
    parser.add_argument("--sizes", help="e.g. 100000x128,1000000x384")
    parser.add_argument("--queries", type=int,
                        help="queries per size (default 200, 100 at 1M rows)")
    parser.add_argument("--seed", type=int, default=20261212)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data-dir",
                        help="where the data is kept between runs "
                             "(default BUILD_DIR/bench-data)")
    parser.add_argument("--output", help="markdown report (default "
                        "bench/RESULTS.md, or BUILD_DIR/quick for --quick)")
    parser.add_argument("--plot", help="latency plot (default beside the report,"
                        " latency.png)")
    parser.add_argument("--note", default="",
                        help="a sentence on how the run was taken, for the report")
    parser.add_argument("--skip", default="",
                        help="comma-separated workers not to run")
    args = parser.parse_args()
    if args.sizes:
        args.sizes = [tuple(map(int, s.split("x"))) for s in args.sizes.split(",")]
    else:
        args.sizes = QUICK_SIZES if args.quick else FULL_SIZES
    args.build_dir = os.path.abspath(args.build_dir)
    args.data_dir = args.data_dir or os.path.join(args.build_dir, "bench-data")
    if not args.output:
        folder = os.path.join(args.build_dir, "quick") if args.quick else HERE
        args.output = os.path.join(folder, "RESULTS.md")
    args.plot = args.plot or os.path.join(os.path.dirname(args.output),
                                          "latency.png")
    args.skip = set(filter(None, args.skip.split(",")))
    return args


def query_count(args, rows):
    if args.queries:
        return args.queries
    if args.quick:
        return 30
    return 100 if rows >= 1_000_000 else 200


def run_worker(args, name, data_dir, options, environment=None):
    env = dict(environment or os.environ)
    python_dirs = [os.path.join(args.build_dir, "python"), HERE]
    env["PYTHONPATH"] = os.pathsep.join(
        python_dirs + [p for p in [env.get("PYTHONPATH")] if p])
    command = [sys.executable, os.path.join(HERE, "workers.py"), name,
               data_dir, str(K), json.dumps(options)]
    started = time.time()
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        print("  %s failed:\n%s" % (name, done.stderr.strip()), flush=True)
        return None
    print("  %-22s %5.1f s" % (name, time.time() - started), flush=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def bandwidth_floor(args, nbytes):
    helper = os.path.join(args.build_dir, "bench", "bandwidth")
    done = subprocess.run([helper, str(nbytes), str(FLOOR_PASSES)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def tamsorn_built(args):
    return bool(glob.glob(os.path.join(args.build_dir, "python", "tamsorn*.so")))


def cosines(rows, query):
    """Cosine of each row with the query, in float64."""
    rows, query = np.asarray(rows, np.float64), np.asarray(query, np.float64)
    norms = np.sqrt(np.einsum("ij,ij->i", rows, rows)) * np.linalg.norm(query)
    return np.divide(rows @ query, norms, out=np.zeros(len(rows)),
                     where=norms != 0)


def exact_hits(vectors, queries, k):
    """Top k by cosine in float64: the yardstick when tamsorn is absent."""
    hits = []
    for query in queries:
        scores = np.concatenate([
            cosines(vectors[start:start + 100_000], query)
            for start in range(0, len(vectors), 100_000)])
        best = np.argsort(-scores, kind="stable")[:k]
        hits.append((best.tolist(), scores[best].tolist()))
    return hits


def agreement(hits, reference, vectors, queries):
    """How many queries return the reference's top k.  A query agrees when
    every score a contender reports is within the tolerance of the exact
    cosine of the id it names, and of the reference's score at that place:
    ids then differ only among near ties, which the order of summation may
    break either way.  Identical counts the queries with the very same ids
    in the same order."""
    agreeing, identical, worst = 0, 0, 0.0
    for query, (ids, scores), (ref_ids, ref_scores) in zip(queries, hits,
                                                           reference):
        if len(ids) != len(ref_ids):
            continue
        exact = cosines(vectors[ids], query)
        gaps = [abs(a - b) for a, b in zip(scores, ref_scores)]
        gaps += [abs(a - b) for a, b in zip(scores, exact)]
        worst = max([worst] + gaps)
        if all(g <= SCORE_TOLERANCE for g in gaps):
            agreeing += 1
            identical += ids == ref_ids
    return {"agree": agreeing, "identical": identical, "queries": len(hits),
            "worst_score_gap": worst}


def measure_size(args, rows, dim):
    print("%d x %d" % (rows, dim), flush=True)
    data_dir = os.path.join(args.data_dir, "%dx%d" % (rows, dim))
    queries = query_count(args, rows)
    paths = dataset.prepare(data_dir, rows, dim, queries, args.seed)
    subprocess.run(["cat", paths["records.db"]], stdout=subprocess.DEVNULL,
                   check=True)  # the page cache holds the file for everyone
    result = {"rows": rows, "dim": dim, "queries": queries,
              "cpus": os.cpu_count(),
              "floor": bandwidth_floor(args, rows * dim * 4), "search": {}}
    floor = result["floor"]
    print("  floor %.3f ms (%s loads, %d threads, %.0f %% on huge pages)" % (
        floor["median_s"] * 1e3, floor["loads"], floor["threads"],
        100 * min(1, floor["huge_page_bytes"] / floor["bytes"])), flush=True)

    options = {"rows": rows, "dim": dim, "seed": args.seed, "gets": 2000,
               "inserts": 20 if args.quick else 1000}
    if tamsorn_built(args):
        runs = [("tamsorn_search", dict(options, loaded=True)),
                ("tamsorn_records", dict(options, pragmas=STORAGE_PRAGMAS)),
                ("sqlite_scan", options)]
        for name, worker_options in runs:
            if name in args.skip:
                continue
            measured = run_worker(args, name, data_dir, worker_options)
            if name == "tamsorn_records":
                dataset.remove_inserted(paths["records.db"])
            if name == "tamsorn_search" and measured:
                result["search"]["tamsorn"] = measured
            elif measured:
                result[name] = measured
        result["pool_sizes"] = {}
        for threads in POOL_SIZES:
            measured = run_worker(args, "tamsorn_search", data_dir,
                                  dict(options, loaded=True),
                                  dict(os.environ, RAYON_NUM_THREADS=str(threads)))
            if measured:
                measured.pop("hits")
                result["pool_sizes"][threads] = measured
    else:
        print("  tamsorn is not built in %s: peers only" % args.build_dir)

    numpy_env = {k: v for k, v in os.environ.items()
                 if k not in OPENBLAS_OVERRIDES}
    for name, _ in PEERS:
        if name in args.skip:
            continue
        if name == "faiss_shards":
            candidates = [run_worker(args, name, data_dir,
                                     dict(options, shards=count))
                          for count in SHARD_COUNTS]
            candidates = [c for c in candidates if c]
            measured = min(candidates, default=None,
                           key=lambda c: np.median(c["latency_s"]))
        else:
            measured = run_worker(args, name, data_dir, options,
                                  numpy_env if name.startswith("numpy") else None)
        if measured:
            result["search"][name] = measured

    vectors = np.load(paths["vectors.npy"], mmap_mode="r")
    query_vectors = np.load(paths["queries.npy"])
    if "tamsorn" in result["search"]:
        reference = result["search"]["tamsorn"]["hits"]
        result["reference"] = "tamsorn"
    else:
        reference = exact_hits(vectors, query_vectors, K)
        result["reference"] = "exact float64 cosine"
    for measured in result["search"].values():
        measured["agreement"] = agreement(measured.pop("hits"), reference,
                                          vectors, query_vectors)
    return result


def machine_facts():
    def command(*argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True).stdout
        except OSError:
            return ""

    lscpu = dict(line.split(":", 1) for line in command("lscpu").splitlines()
                 if ":" in line)
    packages = {}
    for package in ("python3-numpy", "libopenblas0-pthread", "python3-faiss",
                    "python3-hnswlib", "libsqlite3-0", "libtbb12"):
        packages[package] = command("dpkg-query", "-W", "-f=${Version}",
                                    package).strip()
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    return {
        "cpu": lscpu.get("Model name", "?").strip(),
        "cores": os.cpu_count(),
        "l3": lscpu.get("L3 cache", "?").strip(),
        "memory_gib": memory / 2**30,
        "kernel": command("uname", "-r").strip(),
        "os": command("sh", "-c", ". /etc/os-release; echo $PRETTY_NAME").strip(),
        "python": sys.version.split()[0],
        "packages": packages,
    }


def main():
    args = parse_args()
    started = datetime.datetime.now(datetime.timezone.utc)
    facts = machine_facts()
    facts["load_before"] = os.getloadavg()
    facts["note"] = args.note
    results = [measure_size(args, rows, dim) for rows, dim in args.sizes]
    facts["load_after"] = os.getloadavg()
    facts["started"] = started.strftime("%Y-%m-%d %H:%M UTC")
    facts["minutes"] = (datetime.datetime.now(datetime.timezone.utc) -
                        started).total_seconds() / 60
    os.makedirs(os.path.dirname(args.output), exist_ok=True)
    # Every latency measured, for a closer look; kept out of the source tree.
    with open(os.path.join(args.build_dir, "compare-raw.json"), "w") as f:
        json.dump({"facts": facts, "results": results}, f)
    labels = dict(PEERS, tamsorn="tamsorn")
    with open(args.output, "w") as f:
        f.write(report.markdown(facts, results, labels, args.plot, K,
                                SCORE_TOLERANCE))
    report.plot(results, labels, args.plot)
    print("wrote %s and %s" % (args.output, args.plot))


if __name__ == "__main__":
    main()
