"""Writes the clips of the speed benchmark: 3, 5, 10, 30 and 60 s of human
speech (the 39.4 s clip of whisper_clips.py cut, or repeated for 60 s):

    python speed_clips.py <clip set directory> <out directory>
"""

import pathlib
import sys
import wave

import numpy as np

RATE = 16000
LENGTHS = [3, 5, 10, 30, 60]


def main():
    source, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    with wave.open(str(source / "long.wav"), "rb") as stream:
        speech = np.frombuffer(stream.readframes(stream.getnframes()), dtype="<i2")
    while len(speech) < max(LENGTHS) * RATE:
        speech = np.concatenate([speech, speech])
    for seconds in LENGTHS:
        with wave.open(str(out / f"speech-{seconds:02d}s.wav"), "wb") as stream:
            stream.setnchannels(1)
            stream.setsampwidth(2)
            stream.setframerate(RATE)
            stream.writeframes(speech[: seconds * RATE].tobytes())


if __name__ == "__main__":
    main()
