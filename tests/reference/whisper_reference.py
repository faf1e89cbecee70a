"""Transcribes the clips of a manifest with faster-whisper, with the options
Tesk's transcriber uses (language "en", beam size 1, no timestamps, no VAD,
an optional initial prompt):

    python whisper_reference.py <model dir> <manifest.json> <out.json>
        [--compute-type float32] [--threads N] [--prompt-file FILE]

out.json maps each clip name to {"text", "segments": [{"text",
"temperature", "avg_logprob", "no_speech_prob", "compression_ratio"}],
"seconds"}. Audio is read as 16-bit PCM scaled by 1/32768, as the C++ side
reads it. With --prompt-file the file's text is the initial prompt.
"""

import argparse
import json
import time
import wave

import numpy as np
from faster_whisper import WhisperModel


def read_wav(path):
    with wave.open(path, "rb") as stream:
        data = np.frombuffer(stream.readframes(stream.getnframes()), dtype="<i2")
    return data.astype(np.float32) / 32768.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("manifest")
    parser.add_argument("out")
    parser.add_argument("--compute-type", default="float32")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--prompt-file")
    args = parser.parse_args()

    prompt = None
    if args.prompt_file:
        with open(args.prompt_file, encoding="utf-8") as stream:
            prompt = stream.read()
    model = WhisperModel(args.model, device="cpu", compute_type=args.compute_type,
                         cpu_threads=args.threads, num_workers=1)
    results = {}
    with open(args.manifest, encoding="utf-8") as stream:
        clips = json.load(stream)
    for clip in clips:
        audio = read_wav(clip["wav"])
        started = time.perf_counter()
        segments, _ = model.transcribe(audio, language="en", beam_size=1, vad_filter=False,
                                       without_timestamps=True, initial_prompt=prompt)
        segments = list(segments)
        elapsed = time.perf_counter() - started
        results[clip["name"]] = {
            "text": " ".join(segment.text.strip() for segment in segments).strip(),
            "segments": [{"text": s.text, "temperature": s.temperature, "avg_logprob": s.avg_logprob,
                          "no_speech_prob": s.no_speech_prob, "compression_ratio": s.compression_ratio}
                         for s in segments],
            "seconds": elapsed,
        }
    with open(args.out, "w", encoding="utf-8") as stream:
        json.dump(results, stream, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
