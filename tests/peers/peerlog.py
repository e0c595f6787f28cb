# The line log of the test peers, which the tests read from the peer's standard output.
import sys, threading

_printing = threading.Lock()


def log(*words):
    # One write per line under a lock: print() writes its words one by one, and two threads of a
    # peer (a stream and a connection, GStreamer's streaming threads) would glue their lines.
    with _printing:
        sys.stdout.write(' '.join(str(w) for w in words) + '\n')
        sys.stdout.flush()
