"""Reads an object through the proxy with fsspec's HTTP file system and compares every read with
the object's bytes in a local file: the whole object in one read, sequential reads of odd sizes,
random seeks and reads (one past the end included).

Usage: fsspec_read.py PROXY_URL UPSTREAM_URL LOCAL_FILE; exits 1 with the first difference.
"""

import random
import sys

import fsspec


def main(proxy_url, upstream_url, local_file):
    with open(local_file, "rb") as f:
        want = f.read()
    fs = fsspec.filesystem("http", headers={"x-upstream-url": upstream_url})
    failures = []

    def check(what, offset, got):
        expected = want[offset : offset + len(got)]
        if got != expected:
            failures.append(f"{what}: {len(got)} bytes at {offset} differ from the object")

    # cache_type "none": every read goes to the server as it is asked for, nothing is kept here.
    with fs.open(proxy_url, "rb", cache_type="none", size=len(want)) as f:
        whole = f.read()
        if len(whole) != len(want):
            failures.append(f"the whole read gave {len(whole)} bytes of {len(want)}")
        check("whole read", 0, whole)

    with fs.open(proxy_url, "rb", cache_type="none", size=len(want)) as f:
        offset = 0
        step = 77777
        while offset < len(want):
            got = f.read(step)
            if len(got) != min(step, len(want) - offset):
                failures.append(f"sequential read at {offset} gave {len(got)} bytes")
                break
            check("sequential read", offset, got)
            offset += len(got)

    rng = random.Random(7)
    with fs.open(proxy_url, "rb", cache_type="none", size=len(want)) as f:
        for _ in range(40):
            offset = rng.randrange(0, len(want))
            length = rng.choice([1, 1024, 70000, 300000])
            f.seek(offset)
            got = f.read(length)
            if len(got) != min(length, len(want) - offset):
                failures.append(f"read of {length} at {offset} gave {len(got)} bytes")
                continue
            check("random read", offset, got)

    for failure in failures[:10]:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
