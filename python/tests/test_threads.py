"""The threads a fit runs on: n_jobs, threadpoolctl's limits, the variables
that joblib's worker processes start with, and fits in several threads. The
count is read where the fit's training runs, on its own thread, from the
library's software device (as the progress lines are printed there)."""
import os
import threading

import pytest
from joblib import Parallel, cpu_count, delayed
from threadpoolctl import threadpool_info, threadpool_limits

from swarmnet import SwarmNetRegressor, _core, _estimators, _threads

FAST = dict(n_networks=8, max_iter=1, verbose=True)


def swarmnet_threads():
    """threadpoolctl's view of swarmnet: its entry's num_threads."""
    entries = [entry for entry in threadpool_info() if entry["user_api"] == "swarmnet"]
    assert len(entries) == 1, threadpool_info()
    assert entries[0]["internal_api"] == "swarmnet" and entries[0]["prefix"] == "_core"
    return entries[0]["num_threads"]


@pytest.fixture
def trainings_workers(monkeypatch):
    """{training thread: [the worker count at each of its progress lines]}."""
    seen = {}

    def note_workers(text, **_):  # the progress line, printed on the training's thread
        seen.setdefault(threading.get_ident(), []).append(_core.software_device_workers())
    monkeypatch.setattr(_estimators, "print", note_workers, raising=False)
    return seen


@pytest.fixture
def fit_workers(trainings_workers, regression_data):
    """fit_workers(**params): the worker count a fit ran its training on."""
    X, y = regression_data

    def fit(**params):
        trainings_workers.clear()
        SwarmNetRegressor(**FAST, **params).fit(X, y)
        (counts,) = trainings_workers.values()
        return counts[0]
    return fit


def test_n_jobs_and_threadpool_limits_set_the_fits_threads(fit_workers):
    every_core = _core.software_device_workers()  # outside a fit: the process's count
    assert every_core == len(os.sched_getaffinity(0))
    # Inside a limit of 2, as scikit-learn's helpers set one: None takes it,
    # an explicit n_jobs is taken as given, as scikit-learn's own n_jobs are.
    with threadpool_limits(limits=2):
        assert swarmnet_threads() == 2
        cases = [(None, 2), (1, 1), (3, 3), (-1, every_core), (-2, max(1, every_core - 1)),
                 (-10**6, 1)]
        for n_jobs, expected in cases:
            assert fit_workers(n_jobs=n_jobs) == expected, n_jobs
    with threadpool_limits(limits={"swarmnet": 1}):
        assert fit_workers() == 1
    unlimited = swarmnet_threads()  # every core, unless the environment sets a limit
    with threadpool_limits(limits=1, user_api="blas"):  # another library's limit is not swarmnet's
        assert swarmnet_threads() == unlimited
        assert fit_workers() == unlimited


def test_a_limit_is_its_threads_own(trainings_workers, regression_data):
    """As OpenMP's: a fit in another thread under a limit of its own runs on
    that, and the fit beside it on the limit of its own thread."""
    X, y = regression_data
    started = threading.Barrier(2)

    def fit_under(limit):
        with threadpool_limits(limits=limit):
            started.wait()  # both limits are in place before either fit starts
            SwarmNetRegressor(**FAST).fit(X, y)
    other = threading.Thread(target=fit_under, args=(1,))
    other.start()
    fit_under(2)
    other.join()
    assert sorted(trainings_workers.values()) == [[1], [2]]


def test_a_limit_ends_with_its_scope():
    before = swarmnet_threads()
    with threadpool_limits(limits=3):
        assert _threads.thread_limit() == 3
    assert swarmnet_threads() == before


@pytest.mark.parametrize("environ, expected", [
    ({}, None),
    ({"OMP_NUM_THREADS": "2"}, 2),             # as joblib's loky workers start
    ({"OMP_NUM_THREADS": "4,2"}, 4),           # OpenMP's nested levels: the first
    ({"OMP_NUM_THREADS": "1024"}, 1024),
    ({"OMP_NUM_THREADS": "many"}, None),       # OpenMP's own to report
    ({"OMP_NUM_THREADS": "0"}, None),
    ({"OMP_NUM_THREADS": "1025"}, None),
    ({"OMP_NUM_THREADS": "٣"}, None),     # a digit, but not a decimal one
    ({"SWARMNET_THREADS": "3"}, None),         # no variable of swarmnet's own: the command line has none
])
def test_the_environment_sets_the_limit_as_openmp_reads_it(environ, expected):
    assert _threads.limit_from_environment(environ) == expected


def test_fits_in_joblibs_worker_processes_share_the_cores(monkeypatch, regression_data):
    """The fits of GridSearchCV(n_jobs=k) run in joblib's loky processes,
    which start with OMP_NUM_THREADS at cores // k: each fit takes that many
    threads, not every core."""
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    X, y = regression_data

    def fit_in_worker():
        from threadpoolctl import threadpool_info

        from swarmnet import SwarmNetRegressor, _core, _estimators
        seen = []
        _estimators.print = lambda *_, **__: seen.append(_core.software_device_workers())
        try:
            SwarmNetRegressor(n_networks=8, max_iter=1, verbose=True).fit(X, y)
        finally:
            del _estimators.print
        listed = [entry["num_threads"] for entry in threadpool_info() if entry["user_api"] == "swarmnet"]
        return seen[0], listed

    results = Parallel(n_jobs=2, backend="loky")(delayed(fit_in_worker)() for _ in range(2))
    expected = max(cpu_count() // 2, 1)
    assert results == [(expected, [expected])] * 2
