"""The module and its two classes as Python sees them; what import starts."""

import subprocess
import sys
import textwrap
import weakref

import pytest

import nuvra
import nuvra._nuvra as _nuvra
from nuvra._nuvra import DatasetView, Nuvra

LOGGING_FUNCTIONS = ["init_tracing", "log_chunk_event"]


def test_module_attributes_in_order():
    own = [k for k in vars(_nuvra) if k not in ("__name__", "__doc__", "__package__", "__loader__",
                                               "__spec__", "__file__")]
    # The logging functions come with the log subscriber.
    logging = [f for f in LOGGING_FUNCTIONS if hasattr(_nuvra, f)]
    assert own == ["Nuvra", "DatasetView", *logging, "__version__"]
    assert _nuvra.__version__ == "0.10.0"
    assert _nuvra.__doc__ == ""
    assert _nuvra.__name__ == "nuvra._nuvra"


def test_package_reexports():
    assert nuvra.Nuvra is Nuvra
    assert nuvra.DatasetView is DatasetView
    assert nuvra.__version__ == "0.10.0"


@pytest.mark.parametrize("cls", [Nuvra, DatasetView])
def test_class_properties(cls):
    assert cls.__module__ == "nuvra._nuvra"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.extra = 1  # immutable type


@pytest.mark.parametrize("make", ["store", "view"])
def test_objects_have_no_dict_and_no_weakref(tmp_path, make):
    s = Nuvra.create(str(tmp_path / "s"))
    obj = s if make == "store" else s.create_dataset("d")
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


def run(script):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


THREADS = """
    import os, sys
    def workers():
        n = 0
        for t in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{t}/comm") as f:
                n += f.read().strip() == "nuvra-worker"
        return n
"""


def test_import_starts_no_thread_and_loads_no_numpy(tmp_path):
    out = run(THREADS + f"""
    import nuvra
    print(len(os.listdir("/proc/self/task")), "numpy" in sys.modules)
    s = nuvra.Nuvra.create({str(tmp_path / "s")!r})
    s.create_dataset("d")
    print(s.list_datasets() == ["d"], "numpy" in sys.modules)
    """)
    assert out == ["1", "False", "True", "False"]


def test_first_blocking_call_starts_the_pool_later_calls_reuse_it(tmp_path):
    out = run(THREADS + f"""
    import nuvra
    before = workers()
    s = nuvra.Nuvra.create({str(tmp_path / "s")!r})
    first = workers()
    for i in range(5):
        s.create_dataset(f"d{{i}}")
    s.flush()
    print(before, first > 0, workers() == first)
    """)
    assert out == ["0", "True", "True"]


def test_second_module_object_reuses_the_types():
    out = run("""
    import importlib.util, nuvra._nuvra as first
    spec = importlib.util.find_spec("nuvra._nuvra")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    print(second is not first, second.Nuvra is first.Nuvra, second.DatasetView is first.DatasetView,
          second.__version__)
    """)
    assert out == ["True", "True", "True", "0.10.0"]
