#!/usr/bin/env python3
"""Noise suppression quality of Tesk's denoiser: speech (the librivox clips of
pocketsphinx-testdata) mixed with white noise and with babble-like noise (a
sum of other talkers) at 0, 5 and 10 dB SNR. Reports SI-SDR of the mix and
of the denoised output against the clean speech, with the output shifted back
by the denoiser's 384-sample lag and the unfed tail left out.

Usage: quality.py DENOISER_BENCH [SPEECH_DIR]
(DENOISER_BENCH is the built bench/denoiser/denoiser_bench; TESK_DATA_DIR
must point at the data files, as for the tests.)"""
import glob
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

LAG = 384
SNRS = (0, 5, 10)
DATA = "/usr/share/pocketsphinx/test/data"


def read_wav(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32768.0


def si_sdr(estimate, clean):
    estimate = estimate - estimate.mean()
    clean = clean - clean.mean()
    target = np.dot(estimate, clean) / np.dot(clean, clean) * clean
    return 10 * np.log10(np.sum(target ** 2) / np.sum((estimate - target) ** 2))


def babble(length, talkers, rng):
    """Four other talkers at equal level, each starting at a random point and
    looped to the length needed."""
    out = np.zeros(length, np.float32)
    for clip in rng.choice(len(talkers), size=4, replace=False):
        voice = talkers[clip] / np.sqrt(np.mean(talkers[clip] ** 2))
        start = rng.integers(len(voice))
        out += np.resize(np.roll(voice, -start), length)
    return out


def mix(speech, noise, snr_db):
    scale = np.sqrt(np.mean(speech ** 2) / (np.mean(noise ** 2) * 10 ** (snr_db / 10)))
    return (speech + scale * noise).astype(np.float32)


def denoise(bench, audio, work):
    src, dst = os.path.join(work, "in.f32"), os.path.join(work, "out.f32")
    audio.astype("<f4").tofile(src)
    subprocess.run([bench, "process", src, dst], check=True)
    return np.fromfile(dst, "<f4")


def main(bench, speech_dir=os.path.join(DATA, "librivox")):
    speech = [read_wav(p) for p in sorted(glob.glob(os.path.join(speech_dir, "*.wav")))]
    talkers = [read_wav(p) for p in sorted(glob.glob(os.path.join(DATA, "cards", "*.wav")))]
    rng = np.random.default_rng(11)
    print(f"{len(speech)} speech clips, {sum(map(len, speech)) / 16000:.1f} s; SI-SDR in dB, mean over clips")
    print("| noise | SNR | mix | denoised | improvement |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as work:
        for kind in ("white", "babble"):
            for snr in SNRS:
                before, after = [], []
                for clean in speech:
                    if kind == "white":
                        noise = rng.standard_normal(len(clean)).astype(np.float32)
                    else:
                        noise = babble(len(clean), talkers, rng)
                    noisy = mix(clean, noise, snr)
                    out = denoise(bench, noisy, work)
                    valid = len(clean) - 2 * LAG
                    before.append(si_sdr(noisy[:valid], clean[:valid]))
                    after.append(si_sdr(out[LAG:LAG + valid], clean[:valid]))
                b, a = np.mean(before), np.mean(after)
                print(f"| {kind} | {snr} dB | {b:.1f} | {a:.1f} | {a - b:+.1f} |")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
