#!/usr/bin/env python3
"""Reference outputs of the DTLN networks through ONNX Runtime, for Tesk's
agreement tests. Reads and writes raw little-endian float32 files.

  networks MODEL_DIR WORK_DIR
      For each network N in 1, 2: reads WORK_DIR/netN_in.f32 (trials of
      input followed by state) and writes WORK_DIR/netN_out.f32 (trials of
      first output followed by next state).
  clip MODEL_DIR WAV SNR_DB SEED WORK_DIR
      Mixes the 16-bit mono WAV with seeded white noise at SNR_DB, writes the
      mix to WORK_DIR/clip_in.f32 and the block loop's result to
      WORK_DIR/clip_out.f32.
"""
import os
import sys
import wave

import numpy as np
import onnxruntime as ort

BLOCK_LEN = 512
BLOCK_SHIFT = 128
STATE_SHAPE = (1, 2, 128, 2)
NETWORKS = {1: ("input_2", "input_3", 257), 2: ("input_4", "input_5", 512)}


def session(path):
    options = ort.SessionOptions()
    options.inter_op_num_threads = 1
    options.intra_op_num_threads = 1
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def load(model_dir):
    return [session(os.path.join(model_dir, f"model_{n}.onnx")) for n in (1, 2)]


def networks(model_dir, work_dir):
    sessions = load(model_dir)
    state_size = int(np.prod(STATE_SHAPE))
    for n, (input_name, state_name, size) in NETWORKS.items():
        data = np.fromfile(os.path.join(work_dir, f"net{n}_in.f32"), dtype="<f4")
        trials = data.reshape(-1, size + state_size)
        results = []
        for trial in trials:
            feeds = {input_name: trial[:size].reshape(1, 1, size),
                     state_name: trial[size:].reshape(STATE_SHAPE)}
            out, state = sessions[n - 1].run(None, feeds)
            results.append(np.concatenate([out.ravel(), state.ravel()]))
        np.asarray(results, dtype="<f4").tofile(os.path.join(work_dir, f"net{n}_out.f32"))


def block_loop(audio, session1, session2):
    """DTLN's streaming loop exactly as Tesk runs it."""
    n = len(audio)
    state1 = np.zeros(STATE_SHAPE, np.float32)
    state2 = np.zeros(STATE_SHAPE, np.float32)
    in_buffer = np.zeros(BLOCK_LEN, np.float32)
    opening = min(BLOCK_LEN, n)
    in_buffer[BLOCK_LEN - opening:] = audio[:opening]
    out_buffer = np.zeros(BLOCK_LEN, np.float32)
    if n < BLOCK_LEN + BLOCK_SHIFT:
        return audio.astype(np.float32)
    rest = (n - (BLOCK_LEN - BLOCK_SHIFT)) % BLOCK_SHIFT
    if rest:
        audio = np.concatenate([audio, np.zeros(BLOCK_SHIFT - rest, np.float32)])
    blocks = (len(audio) - (BLOCK_LEN - BLOCK_SHIFT)) // BLOCK_SHIFT
    out = np.zeros(len(audio), np.float32)
    for i in range(blocks):
        s = i * BLOCK_SHIFT
        in_buffer[:-BLOCK_SHIFT] = in_buffer[BLOCK_SHIFT:]
        in_buffer[-BLOCK_SHIFT:] = audio[s:s + BLOCK_SHIFT]
        spectrum = np.fft.rfft(in_buffer)
        magnitude = np.abs(spectrum).astype(np.float32).reshape(1, 1, -1)
        mask, state1 = session1.run(None, {"input_2": magnitude, "input_3": state1})
        frame = np.fft.irfft(spectrum * mask).astype(np.float32).reshape(1, 1, -1)
        enhanced, state2 = session2.run(None, {"input_4": frame, "input_5": state2})
        out_buffer[:-BLOCK_SHIFT] = out_buffer[BLOCK_SHIFT:]
        out_buffer[-BLOCK_SHIFT:] = 0.0
        out_buffer += np.squeeze(enhanced)
        out[s:s + BLOCK_SHIFT] = out_buffer[:BLOCK_SHIFT]
    return out[:n]


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise SystemExit(f"{path}: expected 16-bit mono")
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32768.0


def mix_white_noise(speech, snr_db, seed):
    noise = np.random.default_rng(seed).standard_normal(len(speech)).astype(np.float32)
    scale = np.sqrt(np.mean(speech ** 2) / (np.mean(noise ** 2) * 10 ** (snr_db / 10)))
    return (speech + scale * noise).astype(np.float32)


def clip(model_dir, wav, snr_db, seed, work_dir):
    session1, session2 = load(model_dir)
    mix = mix_white_noise(read_wav(wav), float(snr_db), int(seed))
    mix.astype("<f4").tofile(os.path.join(work_dir, "clip_in.f32"))
    block_loop(mix, session1, session2).astype("<f4").tofile(os.path.join(work_dir, "clip_out.f32"))


if __name__ == "__main__":
    commands = {"networks": networks, "clip": clip}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        raise SystemExit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])
