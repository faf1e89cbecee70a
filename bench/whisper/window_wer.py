#!/usr/bin/env python3
"""Word error rate of Tesk's engine (int8, the transcriber's glossary prompt)
with the encoder window fitted to the audio, for each margin, against the
full 30 s window:

    python window_wer.py <work dir> [--models tiny.en base] [--margins full 50 100]
        [--bench build/release/bench/whisper/whisper_transcribe_bench]
        [--models-dir build/venv/whisper-models] [--threads 1] [--cached-only]
        [--sets real technical noisy echo] [--thresholds -0.5 -0.4]

Sets (the clips of prompt_forms.py and noisy_wer.py):
  real       the 5 librivox and 5 cards clips of pocketsphinx-testdata
  technical  16 sentences with every default boost term, espeak-ng, 3 voices
  noisy      noisy_wer.py's 18 clips mixed with white, pink and babble noise
             at 10, 5 and 0 dB (162 clips)
  echo       silence, noise, a hum and 0.3/0.6 s of speech: any text there
             (beyond the speech pieces) is made up
Each (model, margin) decodes in its own process, both models at once with
--threads each; texts are cached under the work dir by file content, so a
second run only prints. Also lists texts that look like a repetition loop
(zlib compression ratio above 2.4, Whisper's own check).
"""

import argparse
import collections
import concurrent.futures
import hashlib
import json
import pathlib
import subprocess
import sys
import zlib

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "denoiser"))
import noisy_wer  # noqa: E402
import prompt_forms  # noqa: E402

ROOT = HERE.parents[1]
PROMPT = prompt_forms.FORMS["glossary"]
SETS = ("real", "technical", "noisy", "echo")
SCORED = ("real", "technical", "noisy")  # the echo set has no words
NUMBERS = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
           "fifteen sixteen seventeen eighteen nineteen twenty").split()


def spelt(words):
    """Scores numbers up to twenty as words: whether a window writes "5" or
    "five" for the cards set's spoken numbers is style, not a lost word."""
    def scorer(text):
        return [NUMBERS[int(w)] if w.isdigit() and int(w) <= 20 else w for w in words(text)]
    return scorer


def build_clips(work):
    """[{"name", "wav", "set", "transcript", "words"}]; words() differs per set
    as in the scripts the sets come from. The clean clips are made once and
    kept: espeak-ng's output differs slightly from one run to the next, and
    the texts are cached by file content."""
    manifest = work / "clean" / "clips.json"
    if not manifest.exists():
        clips = prompt_forms.build_clips(work / "clean")
        manifest.write_text(json.dumps(clips, indent=1))
    clips = json.loads(manifest.read_text())
    for clip in clips:
        clip["words"] = spelt(prompt_forms.words)
    speech = noisy_wer.speech_clips(work)
    for kind in noisy_wer.KINDS:
        for snr in noisy_wer.SNRS:
            for index, (name, _, transcript) in enumerate(speech):
                path = work / "noisy" / f"{name}-{kind}-{snr}dB.wav"
                if not path.exists():
                    path.parent.mkdir(parents=True, exist_ok=True)
                    noisy_wer.write_wav(path, noisy_wer.mixture(speech, index, kind, snr))
                clips.append({"name": path.stem, "wav": str(path), "set": "noisy",
                              "transcript": transcript, "words": spelt(noisy_wer.words)})
    return clips


def decode(bench, model_dir, margin, threads, clips, cache_path, cached_only):
    """{clip name: text} for one model and margin ("full": the 30 s window)."""
    cache = json.loads(cache_path.read_text()) if cache_path.exists() else {}
    windows_path = cache_path.with_name(cache_path.name.replace("texts-", "windows-"))
    windows = json.loads(windows_path.read_text()) if windows_path.exists() else {}
    digest = {c["wav"]: hashlib.sha256(pathlib.Path(c["wav"]).read_bytes()).hexdigest() for c in clips}
    todo = [] if cached_only else [c["wav"] for c in clips if digest[c["wav"]] not in cache]
    command = [str(bench), str(model_dir), str(threads), "--compute-type", "int8", "--prompt", PROMPT]
    if margin != "full":
        command += ["--window-margin", margin]
    for start in range(0, len(todo), 40):
        run = subprocess.run(command + todo[start:start + 40], check=True, capture_output=True, text=True)
        for line in run.stderr.splitlines():
            parts = line.split("\t")
            if len(parts) == 4 and parts[0] in digest:
                windows.setdefault(digest[parts[0]], []).append(
                    {"positions": int(parts[1]), "avg_logprob": float(parts[2])})
        for line in run.stdout.splitlines():
            parts = line.split("\t", 3)
            if len(parts) >= 3 and parts[1].endswith(" s audio"):
                cache[digest[parts[0]]] = parts[3].strip() if len(parts) == 4 else ""
        # Another run may have added texts to the same file meanwhile.
        if cache_path.exists():
            cache = {**json.loads(cache_path.read_text()), **cache}
        cache_path.write_text(json.dumps(cache, indent=0))
        windows_path.write_text(json.dumps(windows))
    return ({c["name"]: cache[digest[c["wav"]]] for c in clips if digest[c["wav"]] in cache},
            {c["name"]: windows.get(digest[c["wav"]], []) for c in clips})


def looping(text):
    data = text.strip().encode()
    return len(data) > 0 and len(data) / len(zlib.compress(data)) > 2.4


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("work")
    parser.add_argument("--models", nargs="+", default=["tiny.en", "base"])
    parser.add_argument("--margins", nargs="+", default=["full", "50", "100"])
    parser.add_argument("--bench", default=str(ROOT / "build/release/bench/whisper/whisper_transcribe_bench"))
    parser.add_argument("--models-dir", default=str(ROOT / "build/venv/whisper-models"))
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--cached-only", action="store_true")
    parser.add_argument("--sets", nargs="+", default=list(SETS), choices=SETS)
    parser.add_argument("--thresholds", nargs="*", type=float, default=[],
                        help="fitted-window log-probability thresholds to simulate from the runs")
    args = parser.parse_args()
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    clips = [c for c in build_clips(work) if c["set"] in args.sets]
    scored = [s for s in SCORED if s in args.sets]

    texts, windows, labels = {}, {}, list(args.margins)
    fallbacks = collections.Counter()
    for margin in args.margins:
        with concurrent.futures.ThreadPoolExecutor(len(args.models)) as pool:
            futures = {m: pool.submit(decode, args.bench, pathlib.Path(args.models_dir) / m, margin,
                                      args.threads, clips, work / f"texts-{m}-{margin}.json",
                                      args.cached_only)
                       for m in args.models}
            for model, future in futures.items():
                texts[(model, margin)], windows[(model, margin)] = future.result()
    # A stricter log-probability threshold for the fitted window, simulated:
    # a clip whose fitted window fell short of it gets the full window's text
    # (what the fallback decodes), one that fell back already keeps its text.
    if "full" in args.margins:
        for model in args.models:
            for margin in [m for m in args.margins if m != "full"]:
                for threshold in args.thresholds:
                    simulated = {}
                    for name, text in texts[(model, margin)].items():
                        kept = windows[(model, margin)][name]
                        short = any(w["positions"] < 1500 and w["avg_logprob"] < threshold for w in kept)
                        simulated[name] = texts[(model, "full")].get(name) if short else text
                        if short:
                            fallbacks[(model, f"{margin} lp {threshold}")] += 1
                    texts[(model, f"{margin} lp {threshold}")] = simulated
                    labels.append(f"{margin} lp {threshold}")

    print("| model | window | " + " | ".join(f"{s} errors / words (WER)" for s in scored)
          + " | pooled WER | echo clips with text | loops |")
    print("|---|---|" + "---|" * (len(scored) + 3))
    for model in args.models:
        for margin in dict.fromkeys(labels):
            decoded = texts[(model, margin)]
            if len(decoded) < len(clips):
                print(f"| {model} | {margin} | {len(decoded)} of {len(clips)} clips decoded |")
                continue
            cells, total_errors, total_words = [], 0, 0
            for clip_set in scored:
                errors = words = 0
                for clip in (c for c in clips if c["set"] == clip_set):
                    reference = clip["words"](clip["transcript"])
                    words += len(reference)
                    errors += prompt_forms.word_errors(reference, clip["words"](decoded[clip["name"]]))
                cells.append(f"{errors} / {words} ({100 * errors / words:.1f} %)")
                total_errors += errors
                total_words += words
            echo = [c["name"] for c in clips
                    if c["set"] == "echo" and not c["name"].startswith("speech-") and decoded[c["name"]]]
            loops = [c["name"] for c in clips if looping(decoded[c["name"]])]
            label = "full 30 s" if margin == "full" else f"audio + {margin}"
            if " lp " in margin:
                label = f"audio + {margin.replace(' lp ', ', log-prob ≥ ')} ({fallbacks[(model, margin)]} more in full)"
            else:
                fitted = sum(1 for c in clips for w in windows[(model, margin)].get(c["name"], [])
                             if w["positions"] < 1500)
                if margin != "full":
                    label += f" ({fitted} fitted windows kept)"
            print(f"| {model} | {label} | " + " | ".join(cells)
                  + f" | {100 * total_errors / total_words:.2f} % | {len(echo)} | {len(loops)} |")
            for name in echo + loops:
                print(f"    {model} {margin} {name}: {decoded[name]!r}", file=sys.stderr)
    # Texts that differ from the full window's, for reading.
    for model in args.models:
        if (model, "full") not in texts:
            continue
        for margin in args.margins:
            if margin == "full":
                continue
            changed = [(c["name"], texts[(model, "full")].get(c["name"]), texts[(model, margin)].get(c["name"]))
                       for c in clips if c["set"] != "noisy"]
            changed = [entry for entry in changed if entry[1] != entry[2]]
            (work / f"changed-{model}-{margin}.json").write_text(json.dumps(changed, indent=1))


if __name__ == "__main__":
    main()
