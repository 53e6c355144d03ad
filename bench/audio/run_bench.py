#!/usr/bin/python3
"""Loading plus resampling to 16000 Hz: build/bench/bench_audio beside SciPy's signal.resample.

Usage: /usr/bin/python3 bench/audio/run_bench.py BUILD_DIR [DATA_DIR] [RUNS]

Writes the benchmark recordings into DATA_DIR (default /tmp/veltrosan_bench_audio, about 800 MB)
unless they are there, then runs each side RUNS times (default 1), alternating, each in a process
of its own, and prints the medians of wall time, CPU time and peak memory, and the ratios.
The SciPy side reads the 16-bit file with scipy.io.wavfile, scales it as libsndfile does (1/32768)
to float32 and resamples along the sample axis with signal.resample.
"""
import os
import statistics
import subprocess
import sys

FILES = ["mono_10min.wav", "mono_10min_prime.wav", "mono_10min_typical.wav", "stereo_1h.wav"]


def peer(path):
    import resource
    import time

    import numpy as np
    from scipy import signal
    from scipy.io import wavfile

    w0 = time.monotonic()
    c0 = time.process_time()
    rate, data = wavfile.read(path)
    x = data.astype(np.float32)
    del data
    x /= np.float32(32768.0)
    frames = x.shape[0]
    rows = int(frames * (16000 / rate))
    y = signal.resample(x, rows, axis=0)
    wall = time.monotonic() - w0
    cpu = time.process_time() - c0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    channels = 1 if x.ndim == 1 else x.shape[1]
    print(f"{frames} {channels} {y.shape[0]} {wall:.2f} {cpu:.2f} {peak:.0f}")


def measure(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    return [float(v) for v in out[3:6]], out[:3]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        peer(sys.argv[2])
        return
    build = sys.argv[1]
    data = sys.argv[2] if len(sys.argv) > 2 else "/tmp/veltrosan_bench_audio"
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    tool = os.path.join(build, "bench", "bench_audio")
    os.makedirs(data, exist_ok=True)
    if not all(os.path.exists(os.path.join(data, f)) for f in FILES):
        subprocess.run([tool, "make", data], check=True)
    print(f"{'file':22} {'side':6} {'wall s':>8} {'cpu s':>8} {'peak MB':>8}")
    for name in FILES:
        path = os.path.join(data, name)
        ours, scipy = [], []
        for _ in range(runs):
            figures, shape = measure([tool, "run", path])
            ours.append(figures)
            figures, shape_peer = measure([sys.executable, __file__, "--peer", path])
            scipy.append(figures)
            assert shape == shape_peer, (shape, shape_peer)
        med_ours = [statistics.median(v[i] for v in ours) for i in range(3)]
        med_scipy = [statistics.median(v[i] for v in scipy) for i in range(3)]
        label = f"{name} ({shape[0]} x {shape[1]} -> {shape[2]})"
        print(label)
        print(f"{'':22} {'ours':6} {med_ours[0]:8.2f} {med_ours[1]:8.2f} {med_ours[2]:8.0f}")
        print(f"{'':22} {'scipy':6} {med_scipy[0]:8.2f} {med_scipy[1]:8.2f} {med_scipy[2]:8.0f}")
        print(f"{'':22} {'ratio':6} {med_ours[0] / med_scipy[0]:8.2f} {med_ours[1] / med_scipy[1]:8.2f} "
              f"{med_ours[2] / med_scipy[2]:8.2f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
