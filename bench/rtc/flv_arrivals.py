#!/usr/bin/python3
"""Stamps the arrival of every picture at nginx-rtmp from its recordings as they grow (nginx
writes each message to its file as it comes in): one line per picture,
    <session> <picture> <arrival, Unix s> <1 for a key picture, else 0>
where the session is the recording's rank and the picture its rank in the recording, both from 1.
The message times are the connection's own clock, not the pictures': RTMP loses nothing, so the
publisher's pictures are matched by rank. Runs until SIGTERM.

    flv_arrivals.py RECORD_DIR OUT
"""
import glob
import os
import signal
import sys
import time


class Follower:
    def __init__(self, path, session):
        self.path, self.session = path, session
        self.offset = 13  # the FLV header and the first previous-tag-size
        self.pictures = 0

    def read(self, out):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return
        now = time.time()
        pos = 0
        while len(data) - pos >= 11:
            kind = data[pos] & 0x1F
            size = int.from_bytes(data[pos + 1:pos + 4], "big")
            if len(data) - pos < 11 + size + 4:
                break  # the rest of this tag is not written yet
            body = data[pos + 11:pos + 11 + size]
            # An AVC picture, not the sequence header.
            if kind == 9 and size >= 2 and body[0] & 0x0F == 7 and body[1] == 1:
                self.pictures += 1
                out.write("%d %d %.6f %d\n" % (self.session, self.pictures, now, 1 if body[0] >> 4 == 1 else 0))
            pos += 11 + size + 4
        self.offset += pos


def main(rec, out_path):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    followers = {}
    with open(out_path, "w", buffering=1) as out:
        while not stop:
            for path in sorted(glob.glob(os.path.join(rec, "*.flv")), key=os.path.getctime):
                if path not in followers:
                    followers[path] = Follower(path, len(followers) + 1)
            for f in followers.values():
                f.read(out)
            time.sleep(0.005)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
