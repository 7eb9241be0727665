#!/usr/bin/env python3
"""gcp-storage-emulator with the generation preconditions of GCS uploads.

    python gcs_conditional_emulator.py start -H 127.0.0.1 --port PORT --in-memory

The emulator ignores ifGenerationMatch. Here media, multipart and resumable
uploads honour it as GCS does: the object is written only when its
generation is the one named (0: no object), else the answer is 412
conditionNotMet and nothing changes. Check and write happen under one lock.
A resumable upload is checked when it is finalized. Downloads name the
generation they sent in x-goog-generation, as GCS does. The arguments are the
emulator's own.
"""
import sys
import threading
from http import HTTPStatus

from gcp_storage_emulator.exceptions import NotFound
from gcp_storage_emulator.handlers import objects

LOCK = threading.RLock()
CURRENT = threading.local()  # the request of the resumable chunk being handled


def condition_holds(query, storage, bucket, name):
    want = query.get("ifGenerationMatch")
    if not want:
        return True
    try:
        have = storage.get_file_obj(bucket, name)["generation"]
    except NotFound:
        have = "0"
    return want[0] == have


def refuse(response):
    response.status = HTTPStatus.PRECONDITION_FAILED
    response.json({"error": {"code": 412, "message": "conditionNotMet",
                             "errors": [{"reason": "conditionNotMet"}]}})


def guard_upload(upload):
    def run(request, response, storage):
        with LOCK:
            if not condition_holds(request.query, storage, request.params["bucket_name"], request.query["name"][0]):
                return refuse(response)
            return upload(request, response, storage)
    return run


def guard_finalize(finalize):
    def run(response, storage, obj, data, upload_id):
        request = getattr(CURRENT, "request", None)
        with LOCK:
            if request is not None and not condition_holds(request.query, storage, obj["bucket"], obj["name"]):
                return refuse(response)
            return finalize(response, storage, obj, data, upload_id)
    return run


def remember_request(handler):
    def run(request, response, storage, *args, **kwargs):
        CURRENT.request = request
        try:
            return handler(request, response, storage, *args, **kwargs)
        finally:
            CURRENT.request = None
    return run


def name_generation(download):
    def run(request, response, storage, *args, **kwargs):
        # Under the lock of conditional writes: the generation is that of the bytes sent.
        with LOCK:
            result = download(request, response, storage, *args, **kwargs)
            try:
                obj = storage.get_file_obj(request.params["bucket_name"], request.params["object_id"])
                response["x-goog-generation"] = str(obj["generation"])
            except NotFound:
                pass
            return result
    return run


objects._media_upload = guard_upload(objects._media_upload)
objects.download = name_generation(objects.download)
objects._multipart_upload = guard_upload(objects._multipart_upload)
objects._finalize_resumable_object = guard_finalize(objects._finalize_resumable_object)
# Before the server module takes its handlers from this one.
objects.upload_partial = remember_request(objects.upload_partial)

from gcp_storage_emulator.__main__ import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
