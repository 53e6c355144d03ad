"""Diarization benchmarks, run by hand with Debian's python3 (python3-onnx, python3-numpy, python3-scipy):

    /usr/bin/python3 bench/diarization/run_bench.py [BUILD_DIR]

1. Diarizes 15, 30 and 60 minutes of generated two-speaker audio with the stand-in models and prints
   wall time per hour of audio and peak memory for each length.
2. Clusters 20,000 generated 256-dimensional embeddings with our clustering and, in the same run,
   with SciPy's average linkage on cosine distances cut by distance; prints both times and peak
   memories, their ratio, and whether the two partitions are the same.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
THRESHOLD = 0.58

SCIPY_JOB = r"""
import resource, sys, time
import numpy as np
from scipy.cluster.hierarchy import fcluster, linkage
rows = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, int(sys.argv[2]))
start = time.perf_counter()
labels = fcluster(linkage(rows, method="average", metric="cosine"), float(sys.argv[3]), criterion="distance")
took = time.perf_counter() - start
np.savetxt(sys.argv[4], labels, fmt="%d")
print("seconds=%.3f peak_mb=%.1f" % (took, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0))
"""


def figures(line):
    return {k: v for k, v in (part.split("=") for part in line.split())}


def canonical(labels):
    seen = {}
    return [seen.setdefault(int(x), len(seen)) for x in labels]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build"))
    program = os.path.join(build, "bench", "bench_diarization")
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(REPO, "tests", "diarization", "make_diarization_models.py"), tmp],
                       check=True)
        print("Diarization with the stand-in models (known-answer pair, CPU):")
        for minutes in (15, 30, 60):
            out = subprocess.run([program, "diarize", os.path.join(tmp, "known"), str(minutes)], check=True,
                                 capture_output=True, text=True).stdout.strip()
            f = figures(out)
            per_hour = float(f["seconds"]) * 60.0 / minutes
            print("  %2d min: %s  -> %.2f s per hour of audio" % (minutes, out, per_hour))

        # Speaker-like embeddings: noisy copies of 200 random centres (within a centre the cosine
        # distance is about 0.39, between centres about 1), so the cut at 0.58 is a real partition.
        rng = np.random.default_rng(7)
        m, dim = 20000, 256
        centres = rng.standard_normal((200, dim))
        rows = (centres[rng.integers(0, len(centres), m)] + 0.8 * rng.standard_normal((m, dim))).astype(np.float32)
        data = os.path.join(tmp, "rows.f32")
        rows.tofile(data)
        ours_out = os.path.join(tmp, "ours.txt")
        theirs_out = os.path.join(tmp, "scipy.txt")
        ours = figures(subprocess.run([program, "cluster", data, str(dim), str(THRESHOLD), ours_out], check=True,
                                      capture_output=True, text=True).stdout)
        theirs = figures(subprocess.run([sys.executable, "-c", SCIPY_JOB, data, str(dim), str(THRESHOLD), theirs_out],
                                        check=True, capture_output=True, text=True).stdout)
        a = canonical(np.loadtxt(ours_out, dtype=np.int64))
        b = canonical(np.loadtxt(theirs_out, dtype=np.int64))
        print("Clustering %d x %d embeddings, threshold %.2f:" % (m, dim, THRESHOLD))
        print("  ours:  %8.2f s  %8.1f MB peak" % (float(ours["seconds"]), float(ours["peak_mb"])))
        print("  SciPy: %8.2f s  %8.1f MB peak" % (float(theirs["seconds"]), float(theirs["peak_mb"])))
        print("  time ratio ours/SciPy: %.3f; clusters: %d; same partition: %s"
              % (float(ours["seconds"]) / float(theirs["seconds"]), max(a) + 1, "yes" if a == b else "NO"))


if __name__ == "__main__":
    main()
