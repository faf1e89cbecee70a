"""Builds the clip set the Whisper agreement test and benchmark decode:

    python whisper_clips.py <directory> [--fixed]

writes 16-bit PCM mono 16 kHz WAV files and manifest.json, a list of
{"name", "wav", "transcript"} (transcript null where there is none): the
human speech of pocketsphinx-testdata (librivox and cards), espeak-ng
sentences with technical words, one clip over 30 s, silence, noise and the
first 0.3 s and 0.6 s of a human clip (a syllable or two). With --fixed only
the clips that are the same bit for bit on every run: all but espeak-ng's
and the long one.
"""

import json
import pathlib
import re
import subprocess
import sys
import wave

import numpy as np

RATE = 16000
POCKETSPHINX = pathlib.Path("/usr/share/pocketsphinx/test/data")

SENTENCES = [
    "Please run kubectl get pods in the default namespace.",
    "The nginx server forwards every request to the Postgres database.",
    "We trained the model with PyTorch and NumPy on a single machine.",
    "Open the TypeScript file in VS Code and fix the GraphQL schema.",
    "Send a JSON payload to the REST API on localhost.",
    "The Docker container exposes the HTTP port to the host.",
    "Deploy the Kubernetes cluster with Terraform tomorrow morning.",
    "Our GitHub workflow runs pytest on every pull request.",
    "Redis caches the session tokens for one hour.",
    "Connect over SSH and check the YAML configuration file.",
    "The weather is nice today, so let's have lunch outside.",
    "Remind me to call the dentist on Friday afternoon.",
]


def read_wav(path):
    with wave.open(str(path), "rb") as stream:
        assert stream.getframerate() == RATE and stream.getnchannels() == 1 and stream.getsampwidth() == 2
        return np.frombuffer(stream.readframes(stream.getnframes()), dtype="<i2")


def write_wav(path, samples):
    with wave.open(str(path), "wb") as stream:
        stream.setnchannels(1)
        stream.setsampwidth(2)
        stream.setframerate(RATE)
        stream.writeframes(np.asarray(samples, dtype="<i2").tobytes())


def transcripts(path):
    """Lines "<s> words </s> (id)" → {id: words}."""
    table = {}
    for line in path.read_text().splitlines():
        match = re.match(r"\s*(?:<s>)?(.*?)(?:</s>)?\s*\((\S+)\)\s*$", line)
        if match:
            table[match.group(2)] = " ".join(match.group(1).split())
    return table


def speak(text, path, scratch):
    raw = scratch / "espeak.wav"
    subprocess.run(["espeak-ng", "-v", "en-us", "-w", str(raw), text], check=True)
    subprocess.run(["sox", str(raw), "-r", str(RATE), "-c", "1", "-b", "16", str(path)], check=True)


def main():
    out = pathlib.Path(sys.argv[1])
    fixed_only = "--fixed" in sys.argv[2:]
    out.mkdir(parents=True, exist_ok=True)
    clips = []

    def add(name, samples, transcript):
        path = out / f"{name}.wav"
        write_wav(path, samples)
        clips.append({"name": name, "wav": str(path), "transcript": transcript})

    librivox = transcripts(POCKETSPHINX / "librivox" / "transcription")
    speech = []
    for wav in sorted((POCKETSPHINX / "librivox").glob("*.wav")):
        samples = read_wav(wav)
        add("librivox-" + wav.stem[-4:], samples, librivox[wav.stem])
        speech.append((samples, librivox[wav.stem]))
    cards = transcripts(POCKETSPHINX / "cards" / "cards.transcription")
    for wav in sorted((POCKETSPHINX / "cards").glob("*.wav")):
        samples = read_wav(wav)
        add("cards-" + wav.stem, samples, cards[wav.stem])
        speech.append((samples, cards[wav.stem]))
    if not fixed_only:
        for index, sentence in enumerate(SENTENCES):
            path = out / f"espeak-{index:02d}.wav"
            speak(sentence, path, out)
            clips.append({"name": path.stem, "wav": str(path), "transcript": sentence})
        (out / "espeak.wav").unlink(missing_ok=True)

        # Over 30 s: the human clips one after the other, half a second apart.
        gap = np.zeros(RATE // 2, dtype=np.int16)
        long_samples = np.concatenate([part for samples, _ in speech for part in (samples, gap)])
        assert len(long_samples) > 30 * RATE
        add("long", long_samples, " ".join(text for _, text in speech))

    add("silence", np.zeros(3 * RATE, dtype=np.int16), "")
    noise = np.random.default_rng(7).normal(0.0, 0.05 * 32768, 3 * RATE)
    add("noise", np.clip(noise, -32768, 32767).astype(np.int16), "")
    # Too short to transcribe: whatever text comes must not be the prompt.
    add("speech-0.3s", speech[0][0][: RATE * 3 // 10], None)
    add("speech-0.6s", speech[0][0][: RATE * 6 // 10], None)

    (out / "manifest.json").write_text(json.dumps(clips, indent=1))


if __name__ == "__main__":
    main()
