#!/usr/bin/env python3
"""Signs requests with botocore's S3 SigV4 signer at a fixed time.

Reads JSON lines {method, url, headers, body, key, secret, token, region, date}
from stdin and prints one Authorization header per line.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        c = json.loads(line)
        when = datetime.datetime.strptime(c["date"], "%Y%m%dT%H%M%SZ")
        botocore.auth.get_current_datetime = lambda: when
        req = AWSRequest(method=c["method"], url=c["url"], headers=c["headers"],
                         data=c["body"].encode("latin-1"))
        creds = Credentials(c["key"], c["secret"], c["token"] or None)
        botocore.auth.S3SigV4Auth(creds, "s3", c["region"]).add_auth(req)
        print(req.headers["Authorization"], flush=True)


if __name__ == "__main__":
    main()
