#!/usr/bin/env python3
"""Word error rate of Tesk's Whisper engine on noisy speech, for each way of
putting the DTLN denoiser in front of it.

Speech: the librivox and cards clips of pocketsphinx-testdata and espeak-ng
sentences in four voices. Noise: white, pink (1/f), babble (four other
talkers of the set, summed) at 10, 5 and 0 dB SNR, plus the clean clips. Every
noisy recording is denoised once by Tesk's own denoiser (denoiser_bench
process); every variant is transcribed by whisper_transcribe_bench (int8, as
the application loads models), one process per model and batch of 30.

Ways of using the denoiser:
  none        the recording as it is
  dtln        the denoiser's output, as the pipeline has used it
  mix W       (1 - W) * recording + W * denoised (lag removed), W in --weights
  gate T ...  a way above, but only when the recording's own SNR estimate
              (noisy_snr_db below) is under T dB; the recording otherwise

Everything is cached under --work (mixtures, denoised audio, transcripts
keyed by file content), so a second run only prints. Seeds are fixed.

Usage: noisy_wer.py [--build build/release] [--models-dir build/venv/whisper-models]
                    [--models tiny.en base] [--weights 0.25 0.5 0.75] [--threads 1]
                    [--work build/noisy-wer] [--margin 2.0] [--cached-only]
TESK_DATA_DIR must point at the data files (the DTLN networks), as for the tests."""
import argparse
import concurrent.futures
import hashlib
import json
import pathlib
import re
import subprocess
import sys
import wave

import numpy as np

# The clips' reference texts are read as the reference tests read them.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "reference"))
from whisper_clips import transcripts  # noqa: E402

RATE = 16000
LAG = 384  # the denoiser's output lags its input by BLOCK_LEN - BLOCK_SHIFT samples
SNRS = (10, 5, 0)
KINDS = ("white", "pink", "babble")
POCKETSPHINX = pathlib.Path("/usr/share/pocketsphinx/test/data")
VOICES = ("en-us", "en-gb", "en-us+f3", "en-gb-scotland")
SENTENCES = [
    "Can you send me the slides before the meeting on Thursday?",
    "I will be about ten minutes late, so please start without me.",
    "The quarterly report shows that sales grew in every region.",
    "Please book a table for four people at seven thirty tonight.",
    "Thanks for the quick reply, the new version works much better.",
    "We should move the deadline to the end of next week.",
    "Remember to buy milk, bread and a few apples on the way home.",
    "The train was cancelled again, so I am working from home today.",
]
NUMBERS = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
           "sixteen seventeen eighteen nineteen twenty").split()
GATE_THRESHOLDS = (10, 15, 20)


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32768.0


def write_wav(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.clip(np.round(samples * 32768.0), -32768, 32767).astype("<i2").tobytes())


def speech_clips(work):
    """[(name, samples, transcript)], the human clips first."""
    clips = []
    librivox = transcripts(POCKETSPHINX / "librivox" / "transcription")
    for wav in sorted((POCKETSPHINX / "librivox").glob("*.wav")):
        clips.append(("librivox-" + wav.stem[-4:], read_wav(wav), librivox[wav.stem]))
    cards = transcripts(POCKETSPHINX / "cards" / "cards.transcription")
    for wav in sorted((POCKETSPHINX / "cards").glob("*.wav")):
        clips.append(("cards-" + wav.stem, read_wav(wav), cards[wav.stem]))
    for index, sentence in enumerate(SENTENCES):
        voice = VOICES[index % len(VOICES)]
        path = work / f"espeak-{index}.wav"
        if not path.exists():
            raw = work / "espeak-raw.wav"
            subprocess.run(["espeak-ng", "-v", voice, "-w", str(raw), sentence], check=True)
            subprocess.run(["sox", str(raw), "-r", str(RATE), "-c", "1", "-b", "16", str(path)], check=True)
            raw.unlink()
        clips.append((f"espeak-{index}", read_wav(path), sentence))
    return clips


def pink_noise(length, rng):
    spectrum = np.fft.rfft(rng.standard_normal(length))
    frequencies = np.fft.rfftfreq(length)
    frequencies[0] = frequencies[1]
    return np.fft.irfft(spectrum / np.sqrt(frequencies), length)


def babble(length, others, rng):
    out = np.zeros(length)
    for index in rng.choice(len(others), size=4, replace=False):
        voice = others[index] / np.sqrt(np.mean(others[index] ** 2))
        out += np.resize(np.roll(voice, -int(rng.integers(len(voice)))), length)
    return out


def mixture(clips, index, kind, snr):
    name, speech, _ = clips[index]
    seed = int.from_bytes(hashlib.sha256(f"{name}/{kind}/{snr}".encode()).digest()[:8], "little")
    rng = np.random.default_rng(seed)
    if kind == "white":
        noise = rng.standard_normal(len(speech))
    elif kind == "pink":
        noise = pink_noise(len(speech), rng)
    else:
        noise = babble(len(speech), [c[1] for i, c in enumerate(clips) if i != index], rng)
    # Speech level over its active part, so that pauses do not lower the SNR.
    frames = speech[: len(speech) // 320 * 320].reshape(-1, 320)
    energy = np.mean(frames ** 2, axis=1)
    speech_power = np.mean(energy[energy > 0.01 * energy.max()])
    noisy = speech + noise * np.sqrt(speech_power / (np.mean(noise ** 2) * 10 ** (snr / 10)))
    peak = np.max(np.abs(noisy))
    return (noisy * (0.9 / peak) if peak > 0.9 else noisy).astype(np.float32)


def noisy_snr_db(audio):
    """The recording's own SNR estimate: loudest decile of 20 ms frame powers
    (speech plus noise) over the quietest decile (noise alone)."""
    frames = audio[: len(audio) // 320 * 320].reshape(-1, 320).astype(np.float64)
    power = np.sort(np.mean(frames ** 2, axis=1))
    tenth = max(1, len(power) // 10)
    noise, loud = np.mean(power[:tenth]), np.mean(power[-tenth:])
    return 10 * np.log10(max(loud - noise, 1e-12) / max(noise, 1e-12))


def denoise(bench, audio, work):
    src, dst = work / "denoise-in.f32", work / "denoise-out.f32"
    audio.astype("<f4").tofile(src)
    subprocess.run([str(bench), "process", str(src), str(dst)], check=True)
    return np.fromfile(dst, "<f4")


def words(text):
    out = []
    for w in re.split(r"[^0-9a-z']+", text.lower()):
        w = w.strip("'")
        if w.isdigit() and int(w) < len(NUMBERS):
            w = NUMBERS[int(w)]
        if w:
            out.append(w)
    return out


def word_errors(reference, hypothesis):
    previous = list(range(len(hypothesis) + 1))
    for i, ref in enumerate(reference, 1):
        current = [i] + [0] * len(hypothesis)
        for j, hyp in enumerate(hypothesis, 1):
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ref != hyp))
        previous = current
    return previous[-1]


def transcribe(binary, model_dir, wavs, threads, cache_path, cached_only):
    """{wav path: text}, decoding only files whose content is not cached
    (none with cached_only, which leaves the others out)."""
    cache = json.loads(cache_path.read_text()) if cache_path.exists() else {}
    digests = {w: hashlib.sha256(pathlib.Path(w).read_bytes()).hexdigest() for w in wavs}
    todo = [] if cached_only else [w for w in wavs if digests[w] not in cache]
    # In batches, each saved as it ends: an interrupted run loses one batch at most.
    for start in range(0, len(todo), 30):
        command = [str(binary), str(model_dir), str(threads), "--compute-type", "int8"] + todo[start:start + 30]
        output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        for line in output.splitlines():
            parts = line.split("\t", 3)
            if len(parts) >= 3 and parts[1].endswith(" s audio"):
                cache[digests[parts[0]]] = parts[3].strip() if len(parts) == 4 else ""
        cache_path.write_text(json.dumps(cache, indent=0))
    return {w: cache[digests[w]] for w in wavs if digests[w] in cache}


def prepare(args, clips, work):
    """{(condition, clip index): {"snr_est": dB, way: wav path}} for the transcribed ways."""
    bench = pathlib.Path(args.build) / "bench/denoiser/denoiser_bench"
    conditions = [("clean", None)] + [(k, s) for k in KINDS for s in SNRS]
    items = {}
    for kind, snr in conditions:
        condition = "clean" if snr is None else f"{kind} {snr} dB"
        folder = work / condition.replace(" ", "-")
        folder.mkdir(parents=True, exist_ok=True)
        for index, (name, speech, _) in enumerate(clips):
            noisy = speech if snr is None else mixture(clips, index, kind, snr)
            paths = {"none": folder / f"{name}.wav", "dtln": folder / f"{name}.dtln.wav"}
            if not paths["dtln"].exists():
                write_wav(paths["none"], noisy)
                write_wav(paths["dtln"], denoise(bench, read_wav(paths["none"]), work))
            noisy, denoised = read_wav(paths["none"]), read_wav(paths["dtln"])
            aligned = np.concatenate([denoised[LAG:], np.zeros(LAG, np.float32)])
            for weight in args.weights:
                path = folder / f"{name}.mix{weight}.wav"
                if not path.exists():
                    write_wav(path, (1 - weight) * noisy + weight * aligned)
                paths[f"mix {weight}"] = path
            entry = {way: str(path) for way, path in paths.items()}
            entry["snr_est"] = noisy_snr_db(noisy)
            items[(condition, index)] = entry
    return ["clean" if snr is None else f"{kind} {snr} dB" for kind, snr in conditions], items


def evaluate(args):
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    clips = speech_clips(work)
    conditions, items = prepare(args, clips, work)
    base_ways = ["none", "dtln"] + [f"mix {w}" for w in args.weights]
    # Condition by condition, clean first, so that an interrupted run leaves whole conditions.
    wavs = list(dict.fromkeys(items[(c, i)][way]
                              for c in conditions for i in range(len(clips)) for way in base_ways))
    binary = pathlib.Path(args.build) / "bench/whisper/whisper_transcribe_bench"
    with concurrent.futures.ThreadPoolExecutor(len(args.models)) as pool:
        futures = {m: pool.submit(transcribe, binary, pathlib.Path(args.models_dir) / m, wavs, args.threads,
                                  work / f"transcripts-{m}.json", args.cached_only) for m in args.models}
        texts = {m: f.result() for m, f in futures.items()}

    ways = base_ways + [f"gate {t} {w}" for t in GATE_THRESHOLDS for w in base_ways[1:]]
    reference_words = sum(len(words(c[2])) for c in clips)
    results = {}  # (model, way) -> {condition: WER %}, conditions with every transcript
    for model in args.models:
        for way in ways:
            row = {}
            for condition in conditions:
                errors = 0
                for index, clip in enumerate(clips):
                    entry = items[(condition, index)]
                    chosen = way
                    if way.startswith("gate "):
                        _, threshold, inner = way.split(" ", 2)
                        chosen = inner if entry["snr_est"] < float(threshold) else "none"
                    if entry[chosen] not in texts[model]:
                        break
                    errors += word_errors(words(clip[2]), words(texts[model][entry[chosen]]))
                else:
                    row[condition] = 100.0 * errors / reference_words
            if row:
                results[(model, way)] = row
    estimates = {c: np.mean([items[(c, i)]["snr_est"] for i in range(len(clips))]) for c in conditions}
    return clips, conditions, ways, results, estimates, reference_words


def report(args, clips, conditions, ways, results, estimates, reference_words):
    print(f"{len(clips)} clips, {sum(len(c[1]) for c in clips) / RATE:.1f} s, {reference_words} words per "
          f"condition; WER %; margin {args.margin} points")
    print("mean SNR estimate per condition (dB): " + ", ".join(f"{c} {estimates[c]:.1f}" for c in conditions))
    print("| model | way | " + " | ".join(conditions) + " | noisy mean | worst vs none |")
    print("|---|---|" + "---|" * (len(conditions) + 2))
    chosen = {}
    for model in args.models:
        plain = results[(model, "none")]
        noisy = [c for c in conditions[1:] if c in plain]
        admissible = []
        for way in ways:
            row = results.get((model, way))
            if not row or set(row) != set(plain):
                continue  # not every condition of this way is decoded yet
            mean = np.mean([row[c] for c in noisy])
            worst = max(row[c] - plain[c] for c in plain)
            cells = " | ".join(f"{row[c]:.1f}" if c in row else "–" for c in conditions)
            print(f"| {model} | {way} | {cells} | {mean:.1f} | {worst:+.1f} |")
            if row.get("clean", 0) <= plain.get("clean", 0) and worst <= args.margin:
                admissible.append((mean, way))
        chosen[model] = min(admissible)
    for model, (mean, way) in chosen.items():
        plain = results[(model, "none")]
        print(f"{model}: best admissible way: {way} (noisy mean {mean:.1f} %, none "
              f"{np.mean([plain[c] for c in conditions[1:] if c in plain]):.1f} %)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--models-dir", default="build/venv/whisper-models")
    parser.add_argument("--models", nargs="+", default=["tiny.en", "base"])
    parser.add_argument("--weights", nargs="*", type=float, default=[0.25, 0.5, 0.75])
    parser.add_argument("--threads", type=int, default=1, help="decoding threads per model (both run at once)")
    parser.add_argument("--margin", type=float, default=2.0,
                        help="largest WER rise (points) allowed in any noisy condition; clean may not rise")
    parser.add_argument("--work", default="build/noisy-wer")
    parser.add_argument("--cached-only", action="store_true",
                        help="decode nothing: report the conditions whose transcripts are all cached")
    args = parser.parse_args()
    report(args, *evaluate(args))


if __name__ == "__main__":
    main()
