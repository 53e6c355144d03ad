"""Diarization benchmarks, run by hand with Debian's python3 (python3-onnx, python3-numpy, python3-scipy):

    /usr/bin/python3 bench/diarization/run_bench.py [BUILD_DIR] [--costtrue MODELS_DIR]

1. Diarizes 15, 30 and 60 minutes of generated two-speaker audio with the stand-in models and prints
   wall time per hour of audio and peak memory for each length.
2. Clusters speaker-like 256-dimensional embeddings (noisy copies of 200 random centres) at 5,000,
   20,000 and 76,000 points (about four hours of one channel), with SciPy's average linkage on cosine
   distances side by side at the two smaller sizes; prints time, CPU time and peak memory, the growth
   exponents of time and memory, and whether the partitions equal SciPy's.
3. Checks the partition against SciPy's on 20,000 random embeddings, at the default threshold and at
   cuts inside the tree.
4. With --costtrue (models written by the cost-true generator), diarizes 10 minutes on one CPU
   (taskset -c 0) and on every CPU the process may use, and prints the throughput ratio and whether
   the turns and profiles are the same.
"""
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
THRESHOLD = 0.58
DIM = 256
# The cost-true segmentation has random weights: at this voice threshold it finds about 2.8 phrases
# per window, near what real models find in speech.
COSTTRUE_VOICE = "0.455"

SCIPY_JOB = r"""
import resource, sys, time
import numpy as np
from scipy.cluster.hierarchy import fcluster, linkage
rows = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, int(sys.argv[2]))
start = time.perf_counter()
cpu = time.process_time()
tree = linkage(rows, method="average", metric="cosine")
labels = [fcluster(tree, int(c[1:]), criterion="maxclust") if c[0] == "n" else
          fcluster(tree, float(c), criterion="distance") for c in sys.argv[4:]]
took, cpu = time.perf_counter() - start, time.process_time() - cpu
for cut, lab in zip(sys.argv[4:], labels):
    np.savetxt(sys.argv[3] + cut, lab, fmt="%d")
print("seconds=%.3f cpu_seconds=%.3f peak_mb=%.1f" % (took, cpu, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0))
"""


def figures(line):
    return {k: v for k, v in (part.split("=") for part in line.split())}


def canonical(labels):
    seen = {}
    return [seen.setdefault(int(x), len(seen)) for x in labels]


def speaker_like(m, seed=7):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((200, DIM))
    return (centres[rng.integers(0, len(centres), m)] + 0.8 * rng.standard_normal((m, DIM))).astype(np.float32)


def ours(program, tmp, rows, cut):
    data = os.path.join(tmp, "rows.f32")
    rows.tofile(data)
    out = os.path.join(tmp, "ours.txt")
    f = figures(subprocess.run([program, "cluster", data, str(DIM), cut, out], check=True, capture_output=True,
                               text=True).stdout)
    return f, canonical(np.loadtxt(out, dtype=np.int64))


def scipy(tmp, rows, cuts):
    data = os.path.join(tmp, "rows.f32")
    rows.tofile(data)
    prefix = os.path.join(tmp, "scipy_")
    f = figures(subprocess.run([sys.executable, "-c", SCIPY_JOB, data, str(DIM), prefix] + cuts, check=True,
                               capture_output=True, text=True).stdout)
    return f, {cut: canonical(np.loadtxt(prefix + cut, dtype=np.int64)) for cut in cuts}


def row(name, f):
    return "  %-7s %9.2f s  %9.2f s CPU  %8.1f MB peak" % (name, float(f["seconds"]), float(f["cpu_seconds"]),
                                                         float(f["peak_mb"]))


def exponent(a, b, key, m_a, m_b):
    return math.log(float(b[key]) / float(a[key])) / math.log(m_b / m_a)


def main():
    args = sys.argv[1:]
    costtrue = None
    if "--costtrue" in args:
        at = args.index("--costtrue")
        costtrue = args[at + 1]
        del args[at:at + 2]
    build = os.path.abspath(args[0] if args else os.path.join(REPO, "build"))
    program = os.path.join(build, "bench", "bench_diarization")
    print("load average at the start: %s" % open("/proc/loadavg").read().split(" ")[:3])
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(REPO, "tests", "diarization", "make_diarization_models.py"), tmp],
                       check=True)
        print("Diarization with the stand-in models (known-answer pair, CPU):")
        for minutes in (15, 30, 60):
            out = subprocess.run([program, "diarize", os.path.join(tmp, "known"), str(minutes)], check=True,
                                 capture_output=True, text=True).stdout.strip()
            per_hour = float(figures(out)["seconds"]) * 60.0 / minutes
            print("  %2d min: %s  -> %.2f s per hour of audio" % (minutes, out, per_hour))

        print("Clustering speaker-like %d-dimensional embeddings, threshold %.2f:" % (DIM, THRESHOLD))
        measured = {}
        for m in (5000, 20000, 76000):
            rows = speaker_like(m)
            mine, labels = ours(program, tmp, rows, str(THRESHOLD))
            measured[m] = mine
            print(" %d points, %d clusters:" % (m, max(labels) + 1))
            print(row("ours", mine))
            if m <= 20000:
                theirs, their_labels = scipy(tmp, rows, [str(THRESHOLD)])
                print(row("SciPy", theirs))
                print("  time ratio ours/SciPy %.3f; same partition: %s" % (
                    float(mine["seconds"]) / float(theirs["seconds"]),
                    "yes" if labels == their_labels[str(THRESHOLD)] else "NO"))
        for a, b in ((5000, 20000), (20000, 76000)):
            print("  growth from %d to %d points: time ~ m^%.2f, CPU time ~ m^%.2f, peak memory ~ m^%.2f" % (
                a, b, exponent(measured[a], measured[b], "seconds", a, b),
                exponent(measured[a], measured[b], "cpu_seconds", a, b),
                exponent(measured[a], measured[b], "peak_mb", a, b)))

        rng = np.random.default_rng(11)
        rows = rng.standard_normal((20000, DIM)).astype(np.float32)
        cuts = [str(THRESHOLD), "0.9", "0.95", "n10"]
        theirs, their_labels = scipy(tmp, rows, cuts)
        print("Partition of 20000 random embeddings against SciPy's (SciPy: %.1f s):" % float(theirs["seconds"]))
        for cut in cuts:
            mine, labels = ours(program, tmp, rows, cut)
            print("  cut %-5s %6d clusters, %7.2f s, same partition: %s" % (
                cut, max(labels) + 1, float(mine["seconds"]), "yes" if labels == their_labels[cut] else "NO"))

    if costtrue:
        print("Diarization of 10 minutes with the cost-true models (voice threshold %s):" % COSTTRUE_VOICE)
        runs = {}
        for name, prefix in (("1 CPU", ["taskset", "-c", "0"]), ("all CPUs", [])):
            out = subprocess.run(prefix + [program, "diarize", costtrue, "10", COSTTRUE_VOICE], check=True,
                                 capture_output=True, text=True).stdout.strip()
            runs[name] = figures(out)
            print("  %-8s %s" % (name, out))
        print("  throughput all CPUs / 1 CPU: %.2f; same turns and profiles: %s" % (
            float(runs["1 CPU"]["seconds"]) / float(runs["all CPUs"]["seconds"]),
            "yes" if runs["1 CPU"]["digest"] == runs["all CPUs"]["digest"] else "NO"))
    print("load average at the end: %s" % open("/proc/loadavg").read().split(" ")[:3])


if __name__ == "__main__":
    main()
