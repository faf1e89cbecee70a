"""Measures how the form of the vocabulary prompt changes Whisper's text:

    python prompt_forms.py <work dir> <tesk bench binary> <models dir>
        [--models tiny.en base] [--forms none spaces glossary sentence]
        [--threads 2]

Every prompt form is built from the default boost terms. Each model decodes,
with each form, on Tesk's engine (whisper_transcribe_bench, int8) and on
faster-whisper (int8, the transcriber's decoding options):
  - real speech: pocketsphinx-testdata's librivox and cards clips;
  - technical sentences spoken by espeak-ng in three voices and speeds;
  - echo clips: silence, noise, a hum and very short pieces of speech, where
    any glossary word in the text is the prompt echoed back.
Prints a Markdown table (WER, share of texts that start with a capital and
end with a full stop, boost terms written exactly) and the echo clips' texts;
writes every text to <work dir>/texts.json.
"""

import argparse
import json
import pathlib
import re
import subprocess
import sys
import time
import wave

import numpy as np

RATE = 16000
POCKETSPHINX = pathlib.Path("/usr/share/pocketsphinx/test/data")

BOOST_TERMS = [
    "kubectl", "nginx", "PyTorch", "Postgres", "PostgreSQL", "gRPC", "webpack", "TypeScript",
    "JavaScript", "GraphQL", "Redis", "Docker", "Kubernetes", "GitHub", "GitLab", "FastAPI",
    "pytest", "NumPy", "pandas", "Terraform", "VS Code", "localhost", "API", "REST", "JSON",
    "YAML", "SQL", "SSH", "HTTP", "HTTPS",
]

FORMS = {
    "none": None,
    "spaces": " ".join(BOOST_TERMS),
    "glossary": "Glossary: " + ", ".join(BOOST_TERMS) + ".",
    "sentence": "We talk about " + ", ".join(BOOST_TERMS[:-1]) + " and " + BOOST_TERMS[-1] + ".",
}

# Every default boost term at least once; each sentence opens with a capital.
SENTENCES = [
    "Run kubectl apply before you restart the nginx proxy.",
    "The PyTorch model reads its training data from Postgres.",
    "We moved the orders table to PostgreSQL and the services talk over gRPC.",
    "The webpack build bundles every TypeScript module.",
    "Rewrite the old JavaScript client to call the GraphQL endpoint.",
    "Redis keeps the queue while Docker restarts the worker.",
    "Scale the Kubernetes deployment to three replicas.",
    "Push the branch to GitHub and mirror it on GitLab.",
    "The FastAPI service returns JSON to the dashboard.",
    "Add a pytest case that checks the shape of the NumPy array.",
    "Load the log file with pandas and plot the errors per hour.",
    "Terraform creates the bucket and uploads the SSH keys.",
    "Open VS Code and start the server on localhost.",
    "The REST API accepts YAML as well as JSON.",
    "Write an SQL query that counts the failed logins.",
    "Redirect every HTTP request to HTTPS.",
]

# (espeak-ng voice, words per minute)
RENDITIONS = [("en-us", 150), ("en-gb", 175), ("en-us+f3", 200)]


def read_wav(path):
    with wave.open(str(path), "rb") as stream:
        assert stream.getframerate() == RATE and stream.getnchannels() == 1
        return np.frombuffer(stream.readframes(stream.getnframes()), dtype="<i2")


def write_wav(path, samples):
    with wave.open(str(path), "wb") as stream:
        stream.setnchannels(1)
        stream.setsampwidth(2)
        stream.setframerate(RATE)
        stream.writeframes(np.clip(samples, -32768, 32767).astype("<i2").tobytes())


def transcripts(path):
    """Lines "<s> words </s> (id)" → {id: words}."""
    table = {}
    for line in path.read_text().splitlines():
        match = re.match(r"\s*(?:<s>)?(.*?)(?:</s>)?\s*\((\S+)\)\s*$", line)
        if match:
            table[match.group(2)] = " ".join(match.group(1).split())
    return table


def build_clips(out):
    """[{"name", "wav", "set", "transcript"}] for the three sets."""
    out.mkdir(parents=True, exist_ok=True)
    clips = []

    def add(name, samples, clip_set, transcript):
        path = out / f"{name}.wav"
        write_wav(path, samples)
        clips.append({"name": name, "wav": str(path), "set": clip_set, "transcript": transcript})

    first_speech = None
    for folder, listing, prefix in (("librivox", "transcription", "librivox-"),
                                    ("cards", "cards.transcription", "cards-")):
        table = transcripts(POCKETSPHINX / folder / listing)
        for wav in sorted((POCKETSPHINX / folder).glob("*.wav")):
            samples = read_wav(wav)
            first_speech = samples if first_speech is None else first_speech
            add(prefix + wav.stem[-4:], samples, "real", table[wav.stem])

    raw = out / "espeak.wav"
    for index, sentence in enumerate(SENTENCES):
        for voice, speed in RENDITIONS:
            name = f"tech-{index:02d}-{voice}-{speed}"
            subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", str(raw), sentence],
                           check=True)
            subprocess.run(["sox", str(raw), "-r", str(RATE), "-c", "1", "-b", "16",
                            str(out / f"{name}.wav")], check=True)
            clips.append({"name": name, "wav": str(out / f"{name}.wav"), "set": "technical",
                          "transcript": sentence})
    raw.unlink(missing_ok=True)

    noise = np.random.default_rng(16)
    seconds = np.arange(2 * RATE) / RATE
    add("silence-3s", np.zeros(3 * RATE), "echo", "")
    add("silence-0.5s", np.zeros(RATE // 2), "echo", "")
    add("noise-3s", noise.normal(0.0, 0.05 * 32768, 3 * RATE), "echo", "")
    add("quiet-noise-3s", noise.normal(0.0, 0.005 * 32768, 3 * RATE), "echo", "")
    add("noise-0.5s", noise.normal(0.0, 0.05 * 32768, RATE // 2), "echo", "")
    add("hum-2s", 0.05 * 32768 * np.sin(2 * np.pi * 50 * seconds)
        + noise.normal(0.0, 0.002 * 32768, 2 * RATE), "echo", "")
    # The opening of the first librivox clip: a word or two of real speech.
    add("speech-0.3s", first_speech[: RATE * 3 // 10], "echo", "")
    add("speech-0.6s", first_speech[: RATE * 6 // 10], "echo", "")
    return clips


def words(text):
    """Lower-case words; every character but letters, digits and inner
    apostrophes separates them (as the C++ tests score)."""
    return [w.strip("'") for w in re.split(r"[^0-9a-z'\u0080-\uffff]+", text.lower()) if w.strip("'")]


def word_errors(reference, hypothesis):
    previous = list(range(len(hypothesis) + 1))
    for i, ref in enumerate(reference, 1):
        current = [i] + [0] * len(hypothesis)
        for j, hyp in enumerate(hypothesis, 1):
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ref != hyp))
        previous = current
    return previous[-1]


def capitalised_and_punctuated(text):
    return bool(text) and (text[0].isupper() or text[0].isdigit()) and text[-1] in ".!?"


def term_pattern(term):
    return re.compile(r"(?<![\w-])" + re.escape(term) + r"(?![\w-])")


def terms_written(reference, text):
    """(boost terms in the reference, those written exactly in the text)."""
    wanted = [t for t in BOOST_TERMS if term_pattern(t).search(reference)]
    return len(wanted), sum(1 for t in wanted if term_pattern(t).search(text))


ECHO = re.compile(r"\bglossary\b|" + "|".join(
    r"(?<![\w-])" + re.escape(t.lower()) + r"(?![\w-])" for t in BOOST_TERMS))


def run_tesk(binary, model_dir, clips, prompt, threads):
    command = [binary, str(model_dir), str(threads), "--compute-type", "int8"]
    if prompt is not None:
        command += ["--prompt", prompt]
    output = subprocess.run(command + [c["wav"] for c in clips], check=True,
                            capture_output=True, text=True).stdout
    texts = {}
    for line in output.splitlines():
        parts = line.split("\t", 3)
        if len(parts) == 4 and parts[1].endswith(" s audio"):
            texts[parts[0]] = parts[3].strip()
    return {c["name"]: texts[c["wav"]] for c in clips}


def run_faster_whisper(model, clips, prompt):
    texts = {}
    for clip in clips:
        audio = read_wav(clip["wav"]).astype(np.float32) / 32768.0
        segments, _ = model.transcribe(audio, language="en", beam_size=1, vad_filter=False,
                                       without_timestamps=True, initial_prompt=prompt)
        texts[clip["name"]] = " ".join(s.text.strip() for s in segments).strip()
    return texts


def score(clips, texts, clip_set):
    chosen = [c for c in clips if c["set"] == clip_set]
    total_words = errors = styled = wanted = written = 0
    for clip in chosen:
        text = texts[clip["name"]]
        reference = words(clip["transcript"])
        total_words += len(reference)
        errors += word_errors(reference, words(text))
        styled += capitalised_and_punctuated(text)
        in_reference, exact = terms_written(clip["transcript"], text)
        wanted += in_reference
        written += exact
    return {"wer": errors / total_words, "styled": styled, "clips": len(chosen),
            "terms": written, "terms_wanted": wanted}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work")
    parser.add_argument("tesk_bench")
    parser.add_argument("models_dir")
    parser.add_argument("--models", nargs="+", default=["tiny.en", "base"])
    parser.add_argument("--forms", nargs="+", default=list(FORMS))
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()

    from faster_whisper import WhisperModel

    work = pathlib.Path(args.work)
    clips = build_clips(work / "clips")
    results = {}
    for model_name in args.models:
        model_dir = pathlib.Path(args.models_dir) / model_name
        reference = WhisperModel(str(model_dir), device="cpu", compute_type="int8",
                                 cpu_threads=args.threads, num_workers=1)
        for form in args.forms:
            prompt = FORMS[form]
            for engine in ("tesk", "faster-whisper"):
                started = time.perf_counter()
                texts = (run_tesk(args.tesk_bench, model_dir, clips, prompt, args.threads)
                         if engine == "tesk" else run_faster_whisper(reference, clips, prompt))
                results[f"{model_name}|{form}|{engine}"] = texts
                print(f"{model_name} {form} {engine}: {time.perf_counter() - started:.1f} s",
                      file=sys.stderr, flush=True)
    (work / "texts.json").write_text(json.dumps(results, indent=1, ensure_ascii=False))

    print("| model | prompt | engine | real WER | real capitalised and punctuated "
          "| technical WER | technical capitalised and punctuated | boost terms written exactly "
          "| echo clips with glossary words |")
    print("|---|---|---|---|---|---|---|---|---|")
    for key, texts in results.items():
        model_name, form, engine = key.split("|")
        real = score(clips, texts, "real")
        technical = score(clips, texts, "technical")
        echo = [c["name"] for c in clips if c["set"] == "echo" and ECHO.search(texts[c["name"]].lower())]
        echo_clips = sum(1 for c in clips if c["set"] == "echo")
        print(f"| {model_name} | {form} | {engine} | {100 * real['wer']:.1f} % "
              f"| {real['styled']}/{real['clips']} | {100 * technical['wer']:.1f} % "
              f"| {technical['styled']}/{technical['clips']} "
              f"| {technical['terms']}/{technical['terms_wanted']} "
              f"| {len(echo)}/{echo_clips} |")
    print("\nEcho clips that gave text:")
    for key, texts in results.items():
        for clip in clips:
            if clip["set"] == "echo" and texts[clip["name"]]:
                print(f"- {key.replace('|', ' ')} {clip['name']}: {texts[clip['name']]!r}")


if __name__ == "__main__":
    main()
