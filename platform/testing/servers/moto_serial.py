#!/usr/bin/env python3
"""moto's S3 server, answering one request at a time.

    moto_serial.py -H 127.0.0.1 -p PORT

moto checks the condition of a conditional write (If-Match, If-None-Match)
and then stores the object, in two steps: two requests at once can both
pass the check, which S3 never lets happen. Here requests take turns (each
body read before its turn, so a slow sender holds up no one), and
conditions hold as they do on S3.
"""
import io
import sys
import threading

from moto import server
from moto.moto_server.werkzeug_app import DomainDispatcherApplication

_turn = threading.Lock()
_call = DomainDispatcherApplication.__call__


def _one_at_a_time(self, environ, start_response):
    length = environ.get("CONTENT_LENGTH")
    if length and length.isdigit() and int(length) > 0:
        environ["wsgi.input"] = io.BytesIO(environ["wsgi.input"].read(int(length)))
    with _turn:
        return list(_call(self, environ, start_response))


DomainDispatcherApplication.__call__ = _one_at_a_time

if __name__ == "__main__":
    server.main(sys.argv[1:])
