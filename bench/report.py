"""The markdown report and the latency plot of bench/compare.py."""

import os
import statistics

# The goals set for tamsorn, checked against one run's ratios.
FLOOR_LIMIT = 1.25         # search / floor at 1,000,000 rows
PEER_LIMITS = {384: 0.7}   # search / fastest peer, by dimension
PEER_LIMIT = 0.5           # search / fastest peer, every other dimension
LOADED_LIMIT = 2.0         # search with one CPU-bound process / unloaded
OPEN_LIMIT = 1.5           # open / bare ordered scan
INSERT_LIMIT = 0.9         # insert rate / bare sqlite3 loop
MEMORY_LIMIT = 1.2         # resident bytes per record / raw vector bytes, d=128
GET_LIMIT_S = 5e-6         # get at 1,000,000 rows


def median(values):
    return statistics.median(values)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def size_name(result):
    rows = result["rows"]
    rows_text = "%dM" % (rows // 10**6) if rows % 10**6 == 0 else (
        "%dk" % (rows // 1000) if rows % 1000 == 0 else str(rows))
    return "%s x %d" % (rows_text, result["dim"])


def milliseconds(seconds):
    return "%.3g" % (seconds * 1e3) if seconds < 0.1 else "%.0f" % (seconds * 1e3)


def verdict(ok):
    return "met" if ok else "**missed**"


def insert_rate(times):
    return len(times) / sum(times)


def search_latency(result, name):
    measured = result["search"].get(name)
    return median(measured["latency_s"]) if measured else None


def fastest_peer(result):
    peers = [(search_latency(result, name), name) for name in result["search"]
             if name != "tamsorn"]
    return min(peers) if peers else (None, None)


def _facts(facts, results):
    packages = facts["packages"]
    blas = "unknown"
    for result in results:
        for name in ("numpy_prenormalised", "numpy_full_cosine"):
            for entry in result["search"].get(name, {}).get("blas", []):
                if entry["internal_api"] == "openblas":
                    blas = "OpenBLAS %s, kernel `%s`, %s threading, %d threads" % (
                        entry["version"], entry["architecture"],
                        entry["threading_layer"], entry["num_threads"])
    return "\n".join([
        "Taken %s (%.0f minutes) by `bench/compare.py`." % (
            facts["started"], facts["minutes"]),
        "",
        "- Machine: %s, %d cores, L3 %s, %.0f GiB; %s, kernel %s." % (
            facts["cpu"], facts["cores"], facts["l3"], facts["memory_gib"],
            facts["os"], facts["kernel"]),
        "- Load average (1, 5, 15 min) before: %.2f %.2f %.2f; after: "
        "%.2f %.2f %.2f." % (tuple(facts["load_before"]) +
                             tuple(facts["load_after"])),
        "- Python %s; Debian packages: %s." % (facts["python"], ", ".join(
            "%s %s" % item for item in packages.items())),
        "- numpy's BLAS (threadpoolctl, with OPENBLAS_CORETYPE and "
        "OPENBLAS_L2_SIZE unset for numpy): %s." % blas,
    ] + (["", facts["note"]] if facts.get("note") else []))


def _floor_method(results):
    """The floor's loads, passes and thread counts, as the first size ran it."""
    floor = results[0]["floor"]
    counts = sorted(int(n) for n in floor["median_s_by_threads"])
    return (floor["loads"], floor["passes"],
            " and ".join(str(n) for n in counts))


def _search_table(results, labels):
    header = ["contender"] + [size_name(r) for r in results]
    rows = [["memory floor (one read)"]
            + ["%s [%d threads]" % (milliseconds(r["floor"]["median_s"]),
                                    r["floor"]["threads"]) for r in results]]
    names = [n for n in labels if any(n in r["search"] for r in results)]
    names.sort(key=lambda n: (n != "tamsorn", list(labels).index(n)))
    for name in names:
        row = [labels[name]]
        for result in results:
            latency = search_latency(result, name)
            if latency is None:
                row.append("-")
                continue
            agreement = result["search"][name]["agreement"]
            note = ""
            if agreement["agree"] != agreement["queries"]:
                note = ", **top %s differs in %d of %d**" % (
                    "k", agreement["queries"] - agreement["agree"],
                    agreement["queries"])
            shards = result["search"][name].get("shards")
            row.append("%s (%.1fx)%s%s" % (
                milliseconds(latency), latency / result["floor"]["median_s"],
                " [%d shards]" % shards if shards else "", note))
        rows.append(row)
    return _table(header, rows)


def _agreement_lines(results, labels):
    lines = []
    for result in results:
        parts = []
        for name, measured in result["search"].items():
            agreement = measured["agreement"]
            parts.append("%s %d/%d (identical ids %d, largest score gap %.1e)" % (
                labels[name], agreement["agree"], agreement["queries"],
                agreement["identical"], agreement["worst_score_gap"]))
        lines.append("- %s, against %s: %s." % (
            size_name(result), result["reference"], "; ".join(parts)))
    return "\n".join(lines)


def _records_table(results):
    header = ["size", "open s", "bare scan s", "open / scan", "inserts/s",
              "bare loop/s", "insert ratio", "median insert ms (bare)",
              "first insert ms (bare)", "bytes/record", "raw bytes",
              "memory ratio", "get us (p99)", "get absent us", "get_all s"]
    rows = []
    for result in results:
        tamsorn = result.get("tamsorn_records")
        scan = result.get("sqlite_scan")
        if not (tamsorn and scan):
            continue
        raw = result["dim"] * 4
        per_record = tamsorn["memory_bytes"] / result["rows"]
        bare = tamsorn["bare_insert_s"]
        rate, bare_rate = insert_rate(tamsorn["insert_s"]), insert_rate(bare)
        rows.append([
            size_name(result),
            "%.3f" % median(tamsorn["open_s"]), "%.3f" % median(scan["scan_s"]),
            "%.2f" % (median(tamsorn["open_s"]) / median(scan["scan_s"])),
            "%.0f" % rate, "%.0f" % bare_rate, "%.2f" % (rate / bare_rate),
            "%.3f (%.3f)" % (median(tamsorn["insert_s"]) * 1e3,
                             median(bare) * 1e3),
            "%.1f (%.1f)" % (tamsorn["insert_s"][0] * 1e3,
                             bare[0] * 1e3),
            "%.0f" % per_record, "%d" % raw, "%.2f" % (per_record / raw),
            "%.2f (%.2f)" % (median(tamsorn["get_s"]) * 1e6,
                             percentile(tamsorn["get_s"], 0.99) * 1e6),
            "%.2f" % (median(tamsorn["get_missing_s"]) * 1e6),
            "%.3f" % median(tamsorn["get_all_s"]),
        ])
    return _table(header, rows) if rows else "(tamsorn was not measured)"


def _pool_table(results):
    """tamsorn's latency with and without a busy process, per pool size."""
    header = ["size", "threads", "unloaded ms", "loaded ms", "loaded / unloaded"]
    rows = []
    for result in results:
        default = result["search"].get("tamsorn")
        if not default or "loaded_latency_s" not in default:
            continue
        sizes = [(result["cpus"], default)]
        sizes += sorted((int(n), m) for n, m in result.get("pool_sizes", {}).items())
        for threads, measured in sizes:
            unloaded = median(measured["latency_s"])
            loaded = median(measured["loaded_latency_s"])
            rows.append([size_name(result), str(threads), milliseconds(unloaded),
                         milliseconds(loaded), "%.2f" % (loaded / unloaded)])
    return _table(header, rows) if rows else ""


def _goal_rows(results, labels):
    rows = []
    for result in results:
        name = size_name(result)
        latency = search_latency(result, "tamsorn")
        if latency is None:
            continue
        ratio = latency / result["floor"]["median_s"]
        if result["rows"] >= 1_000_000:
            rows.append(["search <= %gx floor" % FLOOR_LIMIT, name,
                         "%.2fx" % ratio, verdict(ratio <= FLOOR_LIMIT)])
        peer_latency, peer = fastest_peer(result)
        if peer:
            ratio = latency / peer_latency
            limit = PEER_LIMITS.get(result["dim"], PEER_LIMIT)
            rows.append(["search <= %gx fastest peer" % limit, name,
                         "%.2fx (%s)" % (ratio, labels[peer]),
                         verdict(ratio <= limit)])
        loaded = result["search"]["tamsorn"].get("loaded_latency_s")
        if loaded:
            ratio = median(loaded) / latency
            rows.append(["search with one busy process <= %.0fx unloaded"
                         % LOADED_LIMIT, name, "%.2fx" % ratio,
                         verdict(ratio <= LOADED_LIMIT)])
        tamsorn = result.get("tamsorn_records")
        scan = result.get("sqlite_scan")
        if tamsorn and scan:
            ratio = median(tamsorn["open_s"]) / median(scan["scan_s"])
            rows.append(["open <= %gx bare scan" % OPEN_LIMIT, name,
                         "%.2fx" % ratio, verdict(ratio <= OPEN_LIMIT)])
        if tamsorn:
            ratio = (insert_rate(tamsorn["insert_s"]) /
                     insert_rate(tamsorn["bare_insert_s"]))
            rows.append(["insert rate >= %gx bare loop" % INSERT_LIMIT, name,
                         "%.2fx" % ratio, verdict(ratio >= INSERT_LIMIT)])
        if tamsorn and result["dim"] == 128:
            ratio = tamsorn["memory_bytes"] / result["rows"] / (result["dim"] * 4)
            rows.append(["memory <= %gx raw vectors" % MEMORY_LIMIT, name,
                         "%.2fx" % ratio, verdict(ratio <= MEMORY_LIMIT)])
        if tamsorn and result["rows"] >= 1_000_000:
            seconds = median(tamsorn["get_s"])
            rows.append(["get < %.0f us" % (GET_LIMIT_S * 1e6), name,
                         "%.2f us" % (seconds * 1e6),
                         verdict(seconds < GET_LIMIT_S)])
    return rows


def _table(header, rows):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def markdown(facts, results, labels, plot_path, k, tolerance):
    loaded = [size_name(r) for r in results
              if r["search"].get("tamsorn", {}).get("loaded_latency_s")]
    goal_rows = _goal_rows(results, labels)
    return "\n\n".join([
        "# Benchmark results",
        _facts(facts, results),
        "## Search: one query, k = %d, from Python" % k,
        "Median latency in ms over the queries of each size (the times the "
        "memory floor in brackets). The floor is one parallel read of an "
        "array as large as the vectors (bench/bandwidth), made as fast as "
        "the machine allows: the array on huge pages, the widest loads the "
        "CPU has (%s), 1 MiB chunks handed to threads as they come free, the "
        "median of %d passes, the better of %s threads. "
        "Data: standard normal components rounded to three decimals, the same "
        "seeded vectors and queries for every contender; tamsorn reads them "
        "from its database file, the peers from the same float32 array. Every "
        "contender runs in a process of its own. Plot: [%s](%s)." % (
            *_floor_method(results), os.path.basename(plot_path),
            os.path.basename(plot_path)),
        _search_table(results, labels),
        "Top-%d checks (queries whose ids and scores agree within %.0e, "
        "every reported score also checked against the exact float64 cosine "
        "of the id it names):" % (k, tolerance),
        _agreement_lines(results, labels),
        "## Records: open, insert, memory, get, get_all",
        "Open: `Tamsorn(path)` against iterating `SELECT key, value FROM "
        "records ORDER BY key` with Python's sqlite3 (file in the page cache, "
        "median of 3). Insert: durable `insert` calls against a sqlite3 loop "
        "of one upsert transaction per record with the storage's "
        "pragmas on a copy of the file, taken in turn in one process so that "
        "both meet the same machine; the rate is the number of inserts over "
        "their total time. Memory: growth of the resident set across the first open, "
        "per record. get: median per call over ids spread over the whole "
        "list.",
        _records_table(results),
        "## Goals",
        ("Loaded: the same queries while one other process spins on a core "
         "(sizes %s)." % ", ".join(loaded)) if loaded else
        "Loaded latency was not measured.",
        _table(["goal", "size", "measured", "verdict"], goal_rows)
        if goal_rows else "(tamsorn was not measured)",
        "## The pool's waiting policy",
        "tamsorn's search alone and beside one process that spins on a core, "
        "with the pool at one thread per core (its default) and smaller, set "
        "through RAYON_NUM_THREADS.",
        _pool_table(results),
    ]) + "\n"


def plot(results, labels, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [n for n in labels if any(n in r["search"] for r in results)]
    names.sort(key=lambda n: (n != "tamsorn", list(labels).index(n)))
    width = 0.8 / (len(names) + 1)
    figure, axes = plt.subplots(figsize=(11, 5.5))
    for i, name in enumerate(["floor"] + names):
        xs, ys = [], []
        for j, result in enumerate(results):
            latency = (result["floor"]["median_s"] if name == "floor"
                       else search_latency(result, name))
            if latency is not None:
                xs.append(j + (i - len(names) / 2) * width)
                ys.append(latency * 1e3)
        axes.bar(xs, ys, width, label="memory floor" if name == "floor"
                 else labels[name], color="black" if name == "floor" else None)
    axes.set_yscale("log")
    axes.set_xticks(range(len(results)))
    axes.set_xticklabels([size_name(r) for r in results])
    axes.set_ylabel("median latency of one query, ms (log scale)")
    axes.set_title("Search, k = 10, cosine, from Python")
    axes.grid(axis="y", which="both", alpha=0.3)
    axes.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1))
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
