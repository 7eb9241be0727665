"""Typed, chunked n-dimensional arrays in named datasets of one store."""

from nuvra._nuvra import DatasetView, Nuvra, __version__

__all__ = ["DatasetView", "Nuvra", "__version__"]
