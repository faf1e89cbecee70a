#!/usr/bin/env python3
"""ONNX Runtime's time for the DTLN networks on one thread, the same files and
session options as Tesk's denoiser would use with it: one run of each network
per 128-sample block. Usage: ort_speed.py MODEL_DIR"""
import os
import sys
import time

import numpy as np
import onnxruntime as ort


def session(path):
    options = ort.SessionOptions()
    options.inter_op_num_threads = 1
    options.intra_op_num_threads = 1
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def per_call(body, runs=500, repeats=21):
    """Fastest of `repeats` timings of `runs` calls, per call: the figure
    least disturbed by other work on a shared machine."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(runs):
            body()
        times.append((time.perf_counter() - start) / runs)
    return min(times)


def main(model_dir):
    rng = np.random.default_rng(1)
    s1 = session(os.path.join(model_dir, "model_1.onnx"))
    s2 = session(os.path.join(model_dir, "model_2.onnx"))
    f1 = {"input_2": rng.random((1, 1, 257), np.float32), "input_3": rng.random((1, 2, 128, 2), np.float32)}
    f2 = {"input_4": rng.random((1, 1, 512), np.float32), "input_5": rng.random((1, 2, 128, 2), np.float32)}
    # Binding the inputs and outputs once keeps Python's per-call overhead out
    # of the figure as far as the API allows.
    b1, b2 = s1.io_binding(), s2.io_binding()
    for binding, sess, feeds in ((b1, s1, f1), (b2, s2, f2)):
        for name, value in feeds.items():
            binding.bind_cpu_input(name, value)
        for output in sess.get_outputs():
            binding.bind_output(output.name)
    for _ in range(200):
        s1.run_with_iobinding(b1)
        s2.run_with_iobinding(b2)
    t1 = per_call(lambda: s1.run_with_iobinding(b1))
    t2 = per_call(lambda: s2.run_with_iobinding(b2))
    pair = per_call(lambda: (s1.run_with_iobinding(b1), s2.run_with_iobinding(b2)))
    empty = per_call(lambda: None)
    print(f"onnxruntime {ort.__version__}: network 1 {t1 * 1e6:.1f} us, network 2 {t2 * 1e6:.1f} us, "
          f"pair {pair * 1e6:.1f} us per block (Python loop overhead {empty * 1e6:.2f} us)")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(sys.argv[1])
