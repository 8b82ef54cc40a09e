"""How many threads a fit runs on, and the limits scikit-learn sets on it.

A fit runs the software device's work (and the host's share of it on a GPU)
on its own thread count, which fits in other threads do not share. With
n_jobs=None it takes the calling thread's limit: the one threadpoolctl's
threadpool_limits sets (swarmnet registers itself as user_api "swarmnet"),
else the one OMP_NUM_THREADS gives at import (joblib's loky workers start with
it at cores // workers, so that the fits of a GridSearchCV(n_jobs=-1) share
the cores instead of each taking all of them), else every core. As with
OpenMP, a limit set in one thread is that thread's.
"""

import numbers
import os
import threading
from importlib.metadata import PackageNotFoundError, version

from . import _core

MAX_WORKERS = _core.MAX_WORKERS


def _whole_count(text):
    """`text` as a thread count from 1 to MAX_WORKERS in decimal digits alone, or None."""
    if not (0 < len(text) <= 9 and text.isascii() and text.isdigit()):
        return None
    count = int(text)
    return count if 1 <= count <= MAX_WORKERS else None


def limit_from_environment(environ):
    """The thread limit `environ` sets: OMP_NUM_THREADS's first level, as
    OpenMP reads "4,2", when it is a whole number from 1 to MAX_WORKERS (a
    value OpenMP would refuse is left to it to report); None otherwise."""
    return _whole_count(environ.get("OMP_NUM_THREADS", "").split(",")[0].strip())


_START = limit_from_environment(os.environ)


class _ThreadLimit(threading.local):
    count = None  # set by threadpool_limits on this thread; None: _START


_limit = _ThreadLimit()


def _limit_now():
    return _limit.count or _START


def thread_limit():
    """The calling thread's limit: what a fit with n_jobs=None runs on."""
    return _limit_now() or _core.software_device_workers()  # outside a fit, every core


def fit_workers(n_jobs):
    """The library's worker count for a fit with `n_jobs`, scikit-learn's way:
    None takes the calling thread's limit (0, every core, without one), -1
    every core, -2 every core but one and so on (at least 1), a positive count
    itself, limit or not. Anything else raises ValueError naming n_jobs."""
    if n_jobs is None:
        return _limit_now() or 0
    if not (isinstance(n_jobs, numbers.Integral) and not isinstance(n_jobs, bool)
            and n_jobs != 0 and n_jobs <= MAX_WORKERS):
        raise ValueError(f"n_jobs must be None, a whole number of threads from 1 to {MAX_WORKERS}, -1 (every "
                         f"core) or below (-2: every core but one), got {n_jobs!r}")
    if n_jobs > 0:
        return int(n_jobs)
    return 0 if n_jobs == -1 else max(1, _core.software_device_workers() + 1 + int(n_jobs))


def _register_with_threadpoolctl():
    """Makes threadpool_info list swarmnet and threadpool_limits limit its
    fits, where threadpoolctl takes libraries of others (its register)."""
    try:
        import threadpoolctl
    except ImportError:
        return
    if not (hasattr(threadpoolctl, "LibController") and hasattr(threadpoolctl, "register")):
        return

    class SwarmNetController(threadpoolctl.LibController):
        """The fits' thread limit of the calling thread, as threadpoolctl sees a library's."""
        user_api = "swarmnet"
        internal_api = "swarmnet"
        # The module's file is _core.<platform>.so, a name many modules have:
        # the symbol tells swarmnet's apart.
        filename_prefixes = ("_core",)
        check_symbols = ("swarmnet_software_device_workers",)

        def get_num_threads(self):
            return thread_limit()

        def set_num_threads(self, num_threads):
            _limit.count = min(max(1, int(num_threads)), MAX_WORKERS)

        def get_version(self):
            try:
                return version("swarmnet")
            except PackageNotFoundError:
                return None

    threadpoolctl.register(SwarmNetController)


_register_with_threadpoolctl()
