"""Reference values for the Whisper engine's unit tests, computed by the
libraries faster-whisper itself uses.

    features (<n_mels> <in.f32> <out.f32>)...
                                           faster-whisper's log-mel features of
                                           raw float32 samples ([n_mels][frames])
    filters <n_mels> <out.f32>             its mel filter bank
    tokens <tokenizer.json> <in.json> <out.json>
        for each string of in.json["encode"]: {"ids": encode(without special
        tokens), "text": decode(ids)}; for each id list of in.json["decode"]:
        the decoded text
    rules <model dir> <out.json>           the suppressed tokens faster-whisper
        passes for suppress_tokens=[-1], and the special token ids by name
"""

import json
import sys

import numpy as np


def feature_extractor():
    """faster-whisper's FeatureExtractor, loaded from its own file: importing
    the package would also load CTranslate2 and PyAV, which takes seconds."""
    import importlib.util
    import pathlib

    package = importlib.util.find_spec("faster_whisper")
    path = pathlib.Path(list(package.submodule_search_locations)[0]) / "feature_extractor.py"
    loader_spec = importlib.util.spec_from_file_location("feature_extractor", path)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module.FeatureExtractor


def features(*triples):
    extractor = feature_extractor()
    for n_mels, in_path, out_path in zip(triples[0::3], triples[1::3], triples[2::3]):
        samples = np.fromfile(in_path, dtype="<f4")
        mel = extractor(feature_size=int(n_mels))(samples)
        mel.astype("<f4").tofile(out_path)


def filters(n_mels, out_path):
    feature_extractor()(feature_size=int(n_mels)).mel_filters.astype("<f4").tofile(out_path)


def tokens(tokenizer_path, in_path, out_path):
    import tokenizers

    tokenizer = tokenizers.Tokenizer.from_file(tokenizer_path)
    with open(in_path, encoding="utf-8") as stream:
        cases = json.load(stream)
    result = {"encode": [], "decode": []}
    for text in cases["encode"]:
        ids = tokenizer.encode(text, add_special_tokens=False).ids
        result["encode"].append({"ids": ids, "text": tokenizer.decode(ids)})
    for ids in cases["decode"]:
        result["decode"].append(tokenizer.decode(ids))
    with open(out_path, "w", encoding="utf-8") as stream:
        json.dump(result, stream, ensure_ascii=False)


def rules(model_dir, out_path):
    import tokenizers
    from faster_whisper.tokenizer import Tokenizer
    from faster_whisper.transcribe import get_suppressed_tokens

    hf = tokenizers.Tokenizer.from_file(model_dir + "/tokenizer.json")
    multilingual = hf.get_vocab_size() >= 51865
    tokenizer = Tokenizer(hf, multilingual, task="transcribe" if multilingual else None,
                          language="en" if multilingual else None)
    result = {
        "suppress": list(get_suppressed_tokens(tokenizer, [-1])),
        "sot_sequence": tokenizer.sot_sequence,
        "names": {name: hf.token_to_id(name) for name in
                  ("<|endoftext|>", "<|startoftranscript|>", "<|startofprev|>", "<|notimestamps|>",
                   "<|transcribe|>", "<|en|>")},
        "no_speech": tokenizer.no_speech,
    }
    if multilingual:
        german = Tokenizer(hf, True, task="transcribe", language="de")
        result["sot_sequence_de"] = german.sot_sequence
        # Every code faster-whisper accepts that this vocabulary has a token
        # for, in token order.
        from faster_whisper.tokenizer import _LANGUAGE_CODES
        tokens = [(hf.token_to_id(f"<|{code}|>"), code) for code in _LANGUAGE_CODES]
        tokens = [(token, code) for token, code in tokens if token is not None]
        result["languages"] = [[code, token] for token, code in sorted(tokens)]
    with open(out_path, "w", encoding="utf-8") as stream:
        json.dump(result, stream)


if __name__ == "__main__":
    {"features": features, "filters": filters, "tokens": tokens, "rules": rules}[sys.argv[1]](*sys.argv[2:])
