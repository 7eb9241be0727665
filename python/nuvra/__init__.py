"""Typed, chunked n-dimensional arrays in named datasets of one store."""

from nuvra._nuvra import DatasetView, Nuvra, __version__, init_tracing, log_chunk_event

__all__ = ["DatasetView", "Nuvra", "__version__", "init_tracing", "log_chunk_event"]
