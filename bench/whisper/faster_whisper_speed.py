"""faster-whisper's half of run-speed, printing what whisper_transcribe_bench
prints: load time, per clip the median decoding time and the text, peak RSS.

    python faster_whisper_speed.py <model dir> <threads> <compute type> <runs> [--initial-prompt TEXT] clip.wav...
"""

import resource
import statistics
import sys
import time
import wave

import numpy as np
from faster_whisper import WhisperModel


def read_wav(path):
    with wave.open(path, "rb") as stream:
        data = np.frombuffer(stream.readframes(stream.getnframes()), dtype="<i2")
    return data.astype(np.float32) / 32768.0


def main():
    model_dir, threads, compute_type, runs = sys.argv[1:5]
    clips, prompt = sys.argv[5:], None
    if clips[:1] == ["--initial-prompt"]:
        prompt, clips = clips[1], clips[2:]
    started = time.perf_counter()
    model = WhisperModel(model_dir, device="cpu", compute_type=compute_type,
                         cpu_threads=int(threads), num_workers=1)
    print(f"load {time.perf_counter() - started:.3f} s")
    for path in clips:
        audio = read_wav(path)
        times, text = [], ""
        for _ in range(int(runs)):
            started = time.perf_counter()
            segments, _ = model.transcribe(audio, language="en", beam_size=1, vad_filter=False,
                                           without_timestamps=True, initial_prompt=prompt)
            text = "".join(segment.text for segment in segments)
            times.append(time.perf_counter() - started)
        print(f"{path}\t{len(audio) / 16000:.2f} s audio\t{statistics.median(times):.3f} s\t{text}")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak_rss {peak:.1f} MB")


if __name__ == "__main__":
    main()
