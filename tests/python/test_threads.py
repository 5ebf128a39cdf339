"""Several Python threads on one instance, while another instance in the
same process takes inserts."""

import threading

from tamsorn import Tamsorn


def test_readers_on_one_instance_beside_a_writer_on_another(tmp_path):
    shared = Tamsorn(str(tmp_path / "shared.db"))
    for i in range(200):
        shared.insert(f"r{i}", [float(i % 7), float(i % 11), 1.0],
                      f'{{"i":{i}}}')
    queries = [[float(q), 1.0, float(q % 3)] for q in range(8)]
    expected_hits = [shared.search(query, 10) for query in queries]
    expected_list = shared.get_all()

    written = Tamsorn(str(tmp_path / "written.db"))
    failures = []
    start = threading.Barrier(9)

    def reader(n):
        start.wait()
        for round in range(40):
            q = (n + round) % len(queries)
            if shared.search(queries[q], 10) != expected_hits[q]:
                failures.append(("search", n, round))
            if shared.get(f"r{round}") != f'{{"i":{round}}}':
                failures.append(("get", n, round))
        if shared.get_all() != expected_list:
            failures.append(("get_all", n))

    def writer():
        start.wait()
        for i in range(40):
            written.insert(f"w{i}", [float(i), 1.0])

    threads = [threading.Thread(target=reader, args=(n,)) for n in range(8)]
    threads.append(threading.Thread(target=writer))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert [name for name, _ in written.get_all()] == [
        f"w{i}" for i in range(40)]
