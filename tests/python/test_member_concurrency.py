"""Several Python threads on one object; the interpreter lock during long work."""
import pytest

from member_cases import run_python

MIXED_THREADS = """
    import faulthandler, sys, threading
    import numpy as np
    from member_cases import build, gaussian, unit_rows

    faulthandler.dump_traceback_later(120, exit=True)
    N_JOBS = {n_jobs}
    COSINE = {cosine}
    data = unit_rows(600, 12) if COSINE else gaussian(600, 12)
    options = dict(n_neighbors=12, n_jobs=N_JOBS)
    if COSINE:
        options.update(metric="cosine", normalize=True)
    queries = gaussian(24, 12, seed=5)

    def work(index, worker):
        out = []
        for round_ in range(3):
            step = (worker + round_) % 6
            if step == 0:
                out.append(("batch", index.query(queries, k=7)))
            elif step == 1:
                out.append(("one", [index.query_one(q, k=7) for q in queries[worker::8]]))
            elif step == 2:
                out.append(("indices", [index.query_one_indices(q, k=7) for q in queries[worker::8]]))
            elif step == 3:
                index.prepare()
                out.append(("graph", index.search_graph[:2]))
            elif step == 4:
                out.append(("tree", index.export_search_tree()))
            else:
                index.build_stats
                out.append(("storage", index.storage_info()["allocated_bytes"]))
                out.append(("knn", index.neighbor_graph))
        return out

    def flatten(values):
        if isinstance(values, np.ndarray):
            return [values]
        if isinstance(values, (tuple, list)):
            return [a for v in values for a in flatten(v)]
        return [np.asarray(values)]

    concurrent = build(data, **options)
    results = [None] * 8
    errors = []
    def run(worker):
        try:
            results[worker] = work(concurrent, worker)
        except BaseException as error:
            errors.append(repr(error))
    threads = [threading.Thread(target=run, args=(w,)) for w in range(8)]
    for t in threads: t.start()
    for t in threads: t.join()
    assert not errors, errors

    serial = build(data, **options)
    for worker in range(8):
        expected = work(serial, worker)
        for (name_a, a), (name_b, b) in zip(results[worker], expected):
            assert name_a == name_b
            for x, y in zip(flatten(a), flatten(b)):
                np.testing.assert_array_equal(x, y, err_msg=name_a)
    print("ok")
"""


@pytest.mark.parametrize("n_jobs", [None, 1, 2])
@pytest.mark.parametrize("cosine", [False, True])
def test_mixed_threads_agree_with_a_serial_run(n_jobs, cosine):
    assert run_python(MIXED_THREADS.format(n_jobs=n_jobs, cosine=cosine), timeout=300).strip() == "ok"


LOCK_RELEASED = """
    import faulthandler, threading, time
    import numpy as np
    from member_cases import build, gaussian

    faulthandler.dump_traceback_later(120, exit=True)
    index = build(gaussian(4000, 32), n_neighbors=20, n_jobs={n_jobs})
    index.prepare()
    queries = gaussian(20000, 32, seed=2)
    done = threading.Event()
    started = threading.Event()
    def long_batch():
        started.set()
        index.query(queries, k=50, epsilon=0.3)
        done.set()
    worker = threading.Thread(target=long_batch)
    worker.start()
    started.wait()
    ticks = 0
    while not done.is_set():
        ticks += 1
        time.sleep(0.001)
    worker.join()
    print(ticks)
"""


@pytest.mark.parametrize("n_jobs", [None, 1])
def test_interpreter_lock_released_during_a_long_batch(n_jobs):
    # While the batch runs, this thread keeps running Python code; with the lock held it
    # would get at most a tick or two in.
    ticks = int(run_python(LOCK_RELEASED.format(n_jobs=n_jobs), timeout=300))
    assert ticks >= 20
