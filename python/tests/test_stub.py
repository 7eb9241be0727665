"""The type stub names the same members, parameters and defaults as the
module's text signatures."""

import ast
import inspect
import pathlib

import pytest

import nuvra._nuvra as _nuvra

STUB = pathlib.Path(__file__).resolve().parents[1] / "nuvra" / "_nuvra.pyi"


def stub_functions():
    tree = ast.parse(STUB.read_text())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for f in node.body:
                if isinstance(f, ast.FunctionDef):
                    out[f"{node.name}.{f.name}"] = f
        elif isinstance(node, ast.FunctionDef):
            out[node.name] = node
    return out


FUNCTIONS = stub_functions()


def runtime_member(qualname):
    obj = _nuvra
    for part in qualname.split("."):
        obj = getattr(obj, part, None)
    return obj


def stub_params(f):
    args = f.args.args
    defaults = [None] * (len(args) - len(f.args.defaults)) + list(f.args.defaults)
    out = []
    for a, d in zip(args, defaults):
        if a.arg == "self" or any(isinstance(x, ast.Name) and x.id == "property" for x in f.decorator_list):
            continue
        out.append((a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d)))
    return out


@pytest.mark.parametrize("qualname", sorted(FUNCTIONS))
def test_stub_matches_the_text_signature(qualname):
    f = FUNCTIONS[qualname]
    member = runtime_member(qualname)
    if member is None:
        pytest.skip(f"{qualname} is not built in this module")
    if isinstance(member, property) or type(member).__name__ == "getset_descriptor":
        return
    runtime = [
        (p.name, p.default) for p in inspect.signature(member).parameters.values() if p.name != "self"
    ]
    assert stub_params(f) == runtime


def test_every_member_has_a_stub():
    for cls in (_nuvra.Nuvra, _nuvra.DatasetView):
        for name, value in vars(cls).items():
            if name.startswith("__") and name not in ("__enter__", "__exit__"):
                continue
            assert f"{cls.__name__}.{name}" in FUNCTIONS, name
