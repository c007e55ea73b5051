#!/usr/bin/env python3
"""Packs every HTML file under a folder into a WARC of `response` records,
each record its own gzip member, as a crawler writes them:

  bench/pack_warc.py FOLDER OUT.warc.gz

Each page is the body of an HTTP 200 response with Content-Type text/html,
its URI http://pages.invalid/ and its path under FOLDER. Prints the pages'
count and bytes.
"""
import gzip
import os
import sys
import uuid

HTML = (".htm", ".html", ".HTM", ".HTML")


def main():
    folder, out = sys.argv[1], sys.argv[2]
    count = total = 0
    with open(out, "wb") as f:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(HTML):
                    continue
                path = os.path.join(root, name)
                with open(path, "rb") as page:
                    body = page.read()
                http = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(body) + body
                uri = "http://pages.invalid/" + os.path.relpath(path, folder)
                head = ("WARC/1.1\r\nWARC-Type: response\r\nWARC-Record-ID: <urn:uuid:%s>\r\n"
                        "WARC-Date: 2027-01-03T00:00:00Z\r\nWARC-Target-URI: %s\r\n"
                        "Content-Type: application/http; msgtype=response\r\nContent-Length: %d\r\n\r\n"
                        % (uuid.uuid4(), uri, len(http))).encode()
                f.write(gzip.compress(head + http + b"\r\n\r\n", compresslevel=6))
                count += 1
                total += len(body)
    print(count, total)


if __name__ == "__main__":
    main()
