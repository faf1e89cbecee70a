#!/usr/bin/env python3
"""Whisper as a dictation meets it: 10 clips of 5 s, each in its own process
with its own model load, int8, 2 threads, the default vocabulary's glossary
prompt on both engines: `tesk transcribe --no-denoise --json --model M` beside
faster-whisper (faster_whisper_speed.py, one clip per process). The clips are
the 5 librivox and 5 cards clips of pocketsphinx-testdata, padded with
silence to 5 s (the two longer than 5 s cut there). Clip by clip the two
engines alternate, so that load on the machine falls on both alike.

    python dictation_speed.py <tesk binary> <models dir> [--models base] [--rounds 3]

Prints per model and round the summed wall times (and processor times, which
a shared machine disturbs less) and their ratio, then the medians of the
rounds, with the load average before and after.
"""

import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import prompt_forms  # noqa: E402

RATE = 16000
POCKETSPHINX = pathlib.Path("/usr/share/pocketsphinx/test/data")


def clips(out):
    paths = []
    for folder in ("librivox", "cards"):
        for wav in sorted((POCKETSPHINX / folder).glob("*.wav")):
            samples = prompt_forms.read_wav(wav)[: 5 * RATE]
            padded = np.concatenate([samples, np.zeros(5 * RATE - len(samples), samples.dtype)])
            path = out / f"{folder}-{wav.stem[-4:]}.wav"
            prompt_forms.write_wav(path, padded)
            paths.append(path)
    return paths


def timed(command, env=None):
    """(wall seconds, processor seconds) of one process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    subprocess.run(command, check=True, capture_output=True, text=True, env=env)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


def loadavg():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tesk")
    parser.add_argument("models_dir")
    parser.add_argument("--models", nargs="+", default=["base"])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        # Tesk's own data folders, its models the same files faster-whisper reads.
        env = dict(os.environ, XDG_DATA_HOME=str(work / "data"), XDG_CONFIG_HOME=str(work / "config"),
                   XDG_STATE_HOME=str(work / "state"), XDG_CACHE_HOME=str(work / "cache"))
        (work / "data/Tesk/models").mkdir(parents=True)
        for model in args.models:
            (work / "data/Tesk/models" / model).symlink_to(pathlib.Path(args.models_dir).resolve() / model)
        paths = clips(work)
        prompt = prompt_forms.FORMS["glossary"]
        for model in args.models:
            totals = []
            print(f"{model}: load average before {loadavg()}")
            for round_number in range(args.rounds):
                tesk, fw = np.zeros(2), np.zeros(2)
                for path in paths:
                    tesk += timed([args.tesk, "transcribe", "--no-denoise", "--json", "--model", model,
                                   str(path)], env)
                    fw += timed([sys.executable, str(HERE / "faster_whisper_speed.py"),
                                 str(pathlib.Path(args.models_dir) / model), "2", "int8", "1",
                                 "--initial-prompt", prompt, str(path)])
                totals.append((tesk, fw))
                print(f"{model}: round {round_number + 1}: wall tesk {tesk[0]:.2f} s, faster-whisper "
                      f"{fw[0]:.2f} s, ratio {tesk[0] / fw[0]:.2f}; processor {tesk[1]:.2f} s / "
                      f"{fw[1]:.2f} s, ratio {tesk[1] / fw[1]:.2f}", flush=True)
            tesk = [statistics.median(t[i] for t, _ in totals) for i in (0, 1)]
            fw = [statistics.median(f[i] for _, f in totals) for i in (0, 1)]
            print(f"{model}: medians of {args.rounds}: wall tesk {tesk[0]:.2f} s, faster-whisper {fw[0]:.2f} s, "
                  f"ratio {tesk[0] / fw[0]:.2f}; processor {tesk[1]:.2f} s / {fw[1]:.2f} s, ratio "
                  f"{tesk[1] / fw[1]:.2f}; load average after {loadavg()}")


if __name__ == "__main__":
    main()
