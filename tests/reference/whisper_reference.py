"""Transcribes the clips of a manifest with faster-whisper, with the options
Tesk's transcriber uses (language "en", beam size 1, no timestamps, no VAD,
an optional initial prompt):

    python whisper_reference.py <model dir> <manifest.json> <out.json>
        [--compute-type float32] [--threads N] [--prompt-file FILE]
        [--cache-dir DIR]

out.json maps each clip name to {"text", "segments": [{"text",
"temperature", "avg_logprob", "no_speech_prob", "compression_ratio"}],
"seconds"}. Audio is read as 16-bit PCM scaled by 1/32768, as the C++ side
reads it. With --prompt-file the file's text is the initial prompt.

With --cache-dir each clip's result is kept there, under a digest of
everything it follows from: the model's files, the clip's audio, the
options, this script, the versions of faster-whisper and CTranslate2, and the
CPU (whose instruction sets choose CTranslate2's kernels). The same clip then
gives its kept result back without decoding again; anything changed decodes
anew. (Clips that differ from run to run, such as espeak-ng's, never match.)
"""

import argparse
import hashlib
import json
import os
import pathlib
import tempfile
import time
import wave

import ctranslate2
import faster_whisper
import numpy as np
from faster_whisper import WhisperModel
from whisper_models import sha256 as file_digest


def read_wav(path):
    with wave.open(path, "rb") as stream:
        data = np.frombuffer(stream.readframes(stream.getnframes()), dtype="<i2")
    return data.astype(np.float32) / 32768.0


def cpu_description():
    model = flags = ""
    with open("/proc/cpuinfo", encoding="utf-8") as stream:
        for line in stream:
            key, _, value = line.partition(":")
            if key.strip() == "model name" and not model:
                model = value.strip()
            elif key.strip() == "flags" and not flags:
                flags = " ".join(sorted(value.split()))
    return model + "\n" + flags


def common_key(args, prompt):
    digest = hashlib.sha256()
    for part in (pathlib.Path(__file__).read_bytes().decode("utf-8"), faster_whisper.__version__,
                 ctranslate2.__version__, cpu_description(), args.compute_type, str(args.threads),
                 prompt or ""):
        digest.update(part.encode("utf-8") + b"\0")
    for path in sorted(pathlib.Path(args.model).iterdir()):
        if path.is_file():
            digest.update(f"{path.name} {file_digest(path)}\0".encode("utf-8"))
    return digest.hexdigest()


def clip_key(common, clip):
    return hashlib.sha256(f"{common} {clip['name']} {file_digest(clip['wav'])}".encode("utf-8")).hexdigest()


def write_atomically(path, text):
    directory = os.path.dirname(os.path.abspath(path))
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=directory, delete=False) as stream:
        stream.write(text)
    os.replace(stream.name, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("manifest")
    parser.add_argument("out")
    parser.add_argument("--compute-type", default="float32")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--prompt-file")
    parser.add_argument("--cache-dir")
    args = parser.parse_args()

    prompt = None
    if args.prompt_file:
        with open(args.prompt_file, encoding="utf-8") as stream:
            prompt = stream.read()
    with open(args.manifest, encoding="utf-8") as stream:
        clips = json.load(stream)
    common = None
    if args.cache_dir:
        os.makedirs(args.cache_dir, exist_ok=True)
        common = common_key(args, prompt)

    model = None
    results = {}
    for clip in clips:
        kept = os.path.join(args.cache_dir, clip_key(common, clip) + ".json") if common else None
        if kept and os.path.exists(kept):
            with open(kept, encoding="utf-8") as stream:
                results[clip["name"]] = json.load(stream)
            os.utime(kept)  # used: kept from the pruning of old results
            continue
        if model is None:
            model = WhisperModel(args.model, device="cpu", compute_type=args.compute_type,
                                 cpu_threads=args.threads, num_workers=1)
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
        if kept:
            write_atomically(kept, json.dumps(results[clip["name"]], ensure_ascii=False))
    write_atomically(args.out, json.dumps(results, indent=1, ensure_ascii=False))


if __name__ == "__main__":
    main()
