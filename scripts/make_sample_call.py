#!/usr/bin/python3
"""Writes a short sample call: an agent and a customer taking turns, spoken by Debian's espeak-ng,
the agent on the left channel and the customer on the right, as a 16-bit stereo WAV file at
espeak-ng's own rate (22050 Hz, so the program resamples it).

  make_sample_call.py <out.wav>
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

PAUSE = 0.6  # seconds between turns
LINES = [
    (0, "en+m3", "Good morning, you are speaking with Anna from Acme support. How can I help you today?"),
    (1, "en+f2", "Hello. My internet connection drops every evening since last week."),
    (0, "en+m3", "I am sorry to hear that. Could you tell me your customer number, please?"),
    (1, "en+f2", "Yes, it is five six seven eight."),
    (0, "en+m3", "Thank you. I can see a fault on your line. A technician will call you tomorrow morning."),
    (1, "en+f2", "Great, thank you very much. Goodbye."),
]


def speak(voice, text, folder):
    path = os.path.join(folder, "line.wav")
    # espeak-ng's sound library would otherwise leave a runtime folder under /tmp, even when it only
    # writes a file; the temporary folder goes with the rest.
    subprocess.run(["espeak-ng", "-v", voice, "-s", "160", "-w", path, text], check=True,
                   env=dict(os.environ, PULSE_RUNTIME_PATH=folder))
    with wave.open(path, "rb") as w:
        rate = w.getframerate()
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
    return rate, samples


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rate = None
    placed = []
    t = int(0.5 * 22050)
    with tempfile.TemporaryDirectory() as folder:
        for channel, voice, text in LINES:
            rate, samples = speak(voice, text, folder)
            placed.append((channel, t, samples))
            t += len(samples) + int(PAUSE * rate)
    call = np.zeros((t, 2), dtype=np.int16)
    for channel, start, samples in placed:
        call[start:start + len(samples), channel] = samples
    with wave.open(sys.argv[1], "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(call.tobytes())


if __name__ == "__main__":
    main()
