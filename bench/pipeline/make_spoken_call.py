#!/usr/bin/python3
"""Writes a two-channel call of spoken sentences of a given length for timing the program with
real-size models: an agent on the left channel and a customer on the right taking turns, spoken by
Debian's espeak-ng at its own rate (22050 Hz), with pauses between turns and now and then a short
overlap, as 16-bit WAV.

  make_spoken_call.py <out.wav> [minutes=10] [rate=22050]

Another rate than espeak-ng's is reached by linear interpolation, channel by channel.
"""
import os
import random
import subprocess
import sys
import tempfile
import wave

import numpy as np

SENTENCES = [
    "Good morning, you are speaking with Anna from Acme support. How can I help you today?",
    "Hello. My internet connection drops every evening since last week.",
    "I am sorry to hear that. Could you tell me your customer number, please?",
    "Yes, it is five six seven eight, and the contract is in my husband's name.",
    "Thank you. I can see a fault on your line. A technician will call you tomorrow morning.",
    "That is fine, but I work until four, so the afternoon would be better for me.",
    "Let me check the calendar. We have a free slot on Thursday between five and seven.",
    "Thursday works. Will I need to be at home the whole time, or can I leave a key?",
    "Someone over eighteen has to be there to sign the work order when the job is finished.",
    "All right. And will this visit cost anything, or is it covered by my plan?",
    "The visit is free because the fault is on our side of the connection.",
    "Good. Last time I was charged for a router that I never received.",
    "I see the charge here. I will refund it to your account within five working days.",
    "Thank you, that is a relief. Is there anything else I should do before Thursday?",
    "Please restart the router once tonight and keep the cables plugged in as they are.",
    "Okay, I will do that. Thank you very much for your help, have a nice day.",
]
VOICES = [("en+m3", 150), ("en+f2", 165)]


def speak(voice, speed, text, folder):
    path = os.path.join(folder, "line.wav")
    # espeak-ng's sound library would otherwise leave a runtime folder under /tmp, even when it only
    # writes a file; the temporary folder goes with the rest.
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", path, text], check=True,
                   env=dict(os.environ, PULSE_RUNTIME_PATH=folder))
    with wave.open(path, "rb") as w:
        return w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    rng = random.Random(11)
    rate = 22050
    total = int(minutes * 60 * rate)
    call = np.zeros((total, 2), dtype=np.int16)
    t = int(0.5 * rate)
    speaker = 0
    with tempfile.TemporaryDirectory() as folder:
        clips = {}
        while t < total:
            text = SENTENCES[rng.randrange(len(SENTENCES))]
            voice, speed = VOICES[speaker]
            key = (speaker, text)
            if key not in clips:
                rate, clips[key] = speak(voice, speed, text, folder)
            samples = clips[key][: total - t]
            call[t:t + len(samples), speaker] = samples
            t += len(samples)
            gap = rng.uniform(-0.4, 1.2)  # a negative gap overlaps the next turn
            t = max(t + int(gap * rate), 0)
            speaker = 1 - speaker if rng.random() < 0.85 else speaker
    out_rate = int(sys.argv[3]) if len(sys.argv) > 3 else rate
    if out_rate != rate:
        frames = int(len(call) * out_rate / rate)
        at = np.arange(frames) * (rate / out_rate)
        call = np.stack([np.interp(at, np.arange(len(call)), call[:, c]).astype(np.int16) for c in range(2)], axis=1)
    with wave.open(sys.argv[1], "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(out_rate)
        w.writeframes(call.tobytes())


if __name__ == "__main__":
    main()
