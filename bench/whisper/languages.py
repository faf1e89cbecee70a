"""Dictation in other languages: German, French, Spanish, Italian and
Portuguese spoken by espeak-ng (15 sentences each, everyday and technical,
two voices), decoded by Tesk's engine (whisper_transcribe_bench, int8) and by
faster-whisper (int8) with the same language settings:

    python languages.py <work dir> <tesk bench binary> <model dir>
        [--threads 2] [--settings fixed auto short-list] [--forms none glossary list]
        [--window-margin 50] [--temperatures 0]

  - fixed: the language given ("setting-language" = "de");
  - auto: detected among every language of the model;
  - short-list: detected among the six languages of the set (English and the
    five above), as "setting-languages" restricts it. faster-whisper has no
    such option: its language head's probabilities are restricted the same
    way (WhisperModel.detect_language) and the winner is then fixed.
Tesk fits each window to its audio as dictation does (--window-margin, the
transcriber's FITTED_WINDOW_MARGIN). Every setting is decoded without a
prompt. The vocabulary prompt's forms (--forms) are then compared with the
language fixed: the English glossary line the transcriber sends ("Glossary:
kubectl, nginx, …."), the same terms as a bare list ("kubectl, nginx, …"),
and none. --temperatures replaces both engines' fallback temperatures ("0":
greedy only): most windows of these clips fail every temperature, and the
sampled text kept then differs between engines by chance alone.

Prints Markdown tables: per language and setting WER of both engines,
detection right, translated outputs (a non-English clip whose words are
mostly English: more than half of the words not in the reference are among
the 3,000 most frequent English words of the SymSpell dictionary); per form
WER and boost terms written exactly. Writes every text to
<work dir>/texts.json.
"""

import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import time
import wave

import numpy as np

RATE = 16000
LANGUAGES = ["de", "fr", "es", "it", "pt"]
SHORT_LIST = ["en"] + LANGUAGES

BOOST_TERMS = [
    "kubectl", "nginx", "PyTorch", "Postgres", "PostgreSQL", "gRPC", "webpack", "TypeScript",
    "JavaScript", "GraphQL", "Redis", "Docker", "Kubernetes", "GitHub", "GitLab", "FastAPI",
    "pytest", "NumPy", "pandas", "Terraform", "VS Code", "localhost", "API", "REST", "JSON",
    "YAML", "SQL", "SSH", "HTTP", "HTTPS",
]
FORMS = {
    "none": None,
    "glossary": "Glossary: " + ", ".join(BOOST_TERMS) + ".",
    "list": ", ".join(BOOST_TERMS),
}

# Eight everyday sentences, then seven technical ones with boost terms.
SENTENCES = {
    "de": [
        "Morgen früh treffen wir uns im Büro und besprechen den neuen Zeitplan.",
        "Kannst du bitte auf dem Heimweg Brot und Milch mitbringen?",
        "Das Wetter soll am Wochenende schön werden, also fahren wir an den See.",
        "Ich habe den Termin beim Zahnarzt auf nächsten Dienstag verschoben.",
        "Meine Schwester kommt heute Abend zum Essen vorbei.",
        "Der Zug hatte zwanzig Minuten Verspätung, deshalb bin ich zu spät gekommen.",
        "Vielen Dank für deine Nachricht, ich melde mich morgen bei dir.",
        "Wir müssen noch die Geschenke für die Kinder kaufen.",
        "Bitte starte den Docker Container neu, bevor du die Tests ausführst.",
        "Die Datenbank läuft jetzt auf PostgreSQL und der Cache auf Redis.",
        "Ich habe den Fehler im Kubernetes Cluster gefunden und behoben.",
        "Der neue Endpunkt der API liefert die Daten als JSON zurück.",
        "Schieb deine Änderungen auf GitHub und öffne einen Pull Request.",
        "Die Anwendung ist in TypeScript geschrieben und wird mit webpack gebaut.",
        "Mit Terraform legen wir die Server und die Netzwerke automatisch an.",
    ],
    "fr": [
        "Nous allons déjeuner ensemble demain midi près de la gare.",
        "Peux-tu acheter du pain et du fromage en rentrant ce soir ?",
        "Il fait très beau aujourd'hui, nous irons nous promener au parc.",
        "J'ai oublié mes clés chez mes parents hier soir.",
        "La réunion de cet après-midi est reportée à jeudi prochain.",
        "Mon frère vient nous rendre visite pendant les vacances d'été.",
        "Merci beaucoup pour ton aide, je te rappelle la semaine prochaine.",
        "Le musée ferme à dix-huit heures, il faut partir maintenant.",
        "Nous allons déployer la nouvelle version du serveur demain matin.",
        "Redémarre le conteneur Docker avant de lancer les tests.",
        "La base de données tourne maintenant sous PostgreSQL.",
        "Le service renvoie une réponse en JSON avec le code d'erreur.",
        "J'ai poussé la correction sur GitHub, tu peux relire le code.",
        "Le cluster Kubernetes a besoin de deux nœuds supplémentaires.",
        "Le script Python lit le fichier et écrit les résultats dans la base.",
    ],
    "es": [
        "Mañana por la mañana vamos a desayunar con mis abuelos.",
        "¿Puedes comprar leche y pan cuando vuelvas del trabajo?",
        "El fin de semana pasado fuimos a la playa con unos amigos.",
        "La reunión de hoy empieza a las cuatro de la tarde.",
        "Mi hermana acaba de empezar a estudiar medicina en Madrid.",
        "Gracias por tu mensaje, te llamo esta noche.",
        "El tren sale a las nueve, así que tenemos que darnos prisa.",
        "Hemos reservado una mesa para seis personas en el restaurante.",
        "Reinicia el contenedor de Docker antes de ejecutar las pruebas.",
        "La base de datos ahora funciona con PostgreSQL y la caché con Redis.",
        "He subido los cambios a GitHub y he abierto una solicitud de revisión.",
        "La API devuelve los datos en formato JSON.",
        "El clúster de Kubernetes necesita más memoria para este servicio.",
        "El servidor web usa nginx delante de la aplicación.",
        "Escribimos las pruebas con pytest y las ejecutamos en cada cambio.",
    ],
    "it": [
        "Domani mattina andiamo al mercato a comprare la frutta.",
        "Puoi passare in farmacia prima che chiuda stasera?",
        "Il treno per Milano parte tra venti minuti dal binario tre.",
        "Sabato sera andiamo a cena da mia cugina.",
        "Ho spostato l'appuntamento dal dentista a martedì prossimo.",
        "Grazie mille per il regalo, è bellissimo.",
        "Oggi piove tutto il giorno, quindi restiamo a casa.",
        "Mio padre compie sessant'anni il mese prossimo.",
        "Riavvia il container Docker prima di lanciare i test.",
        "Il database adesso gira su PostgreSQL e la cache su Redis.",
        "Ho caricato le modifiche su GitHub, puoi controllare il codice?",
        "La nuova API restituisce i dati in formato JSON.",
        "Il cluster Kubernetes ha bisogno di un altro nodo.",
        "L'applicazione è scritta in TypeScript e usa GraphQL.",
        "Con Terraform creiamo automaticamente i server e la rete.",
    ],
    "pt": [
        "Amanhã de manhã vamos tomar o pequeno-almoço com os meus avós.",
        "Podes comprar pão e leite quando voltares do trabalho?",
        "No fim de semana passado fomos à praia com os nossos amigos.",
        "A reunião de hoje começa às quatro da tarde.",
        "A minha irmã vai visitar-nos durante as férias de verão.",
        "Obrigado pela tua mensagem, ligo-te amanhã.",
        "O comboio chegou com vinte minutos de atraso.",
        "Reservámos uma mesa para seis pessoas no restaurante.",
        "Reinicia o contentor Docker antes de correr os testes.",
        "A base de dados agora funciona com PostgreSQL.",
        "Enviei as alterações para o GitHub e abri um pedido de revisão.",
        "A API devolve os dados em formato JSON.",
        "O cluster de Kubernetes precisa de mais memória.",
        "O servidor usa nginx à frente da aplicação.",
        "Escrevemos os testes em Python com pytest.",
    ],
}

# Two voices per language: espeak-ng's own and its female variant, a little faster.
VOICES = [("", 160), ("+f3", 180)]


def read_wav(path):
    with wave.open(str(path), "rb") as stream:
        assert stream.getframerate() == RATE and stream.getnchannels() == 1
        return np.frombuffer(stream.readframes(stream.getnframes()), dtype="<i2")


def build_clips(out):
    out.mkdir(parents=True, exist_ok=True)
    clips = []
    raw = out / "espeak.wav"
    for language in LANGUAGES:
        for index, sentence in enumerate(SENTENCES[language]):
            for variant, speed in VOICES:
                name = f"{language}-{index:02d}{variant.replace('+', '-')}"
                wav = out / f"{name}.wav"
                if not wav.exists():
                    subprocess.run(["espeak-ng", "-v", language + variant, "-s", str(speed), "-w", str(raw),
                                    sentence], check=True)
                    # Repeatable: sox seeds its dither at random otherwise, and on speech this
                    # hard for the model a few changed samples move a language's WER by points.
                    subprocess.run(["sox", "-R", str(raw), "-r", str(RATE), "-c", "1", "-b", "16", str(wav)],
                                   check=True)
                clips.append({"name": name, "wav": str(wav), "language": language, "transcript": sentence,
                              "technical": index >= 8})
    raw.unlink(missing_ok=True)
    return clips


def words(text):
    """Lower-case words; every character but letters, digits and inner
    apostrophes separates them (as the C++ tests score)."""
    return [w.strip("'") for w in re.split(r"[^0-9a-z'\u00c0-\uffff]+", text.lower()) if w.strip("'")]


def word_errors(reference, hypothesis):
    previous = list(range(len(hypothesis) + 1))
    for i, ref in enumerate(reference, 1):
        current = [i] + [0] * len(hypothesis)
        for j, hyp in enumerate(hypothesis, 1):
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ref != hyp))
        previous = current
    return previous[-1]


def english_words(dictionary, count=3000):
    common = set()
    with open(dictionary, encoding="utf-8") as stream:
        for line in stream:
            common.add(line.split()[0])
            if len(common) >= count:
                break
    return common


def translated(clip, text, english):
    """Mostly English: more than half of the words the reference lacks are
    common English words."""
    reference = set(words(clip["transcript"]))
    foreign = [w for w in words(text) if w not in reference]
    heard = words(text)
    return bool(heard) and sum(w in english for w in foreign) > len(heard) / 2


def term_pattern(term):
    return re.compile(r"(?<![\w-])" + re.escape(term) + r"(?![\w-])")


def run_tesk(binary, model_dir, clips, threads, window_margin, temperatures, language, among=None,
             prompt=None):
    command = [binary, str(model_dir), str(threads), "--compute-type", "int8", "--language", language,
               "--window-margin", str(window_margin)]
    if temperatures:
        command += ["--temperatures", ",".join(map(str, temperatures))]
    if among:
        command += ["--among", ",".join(among)]
    if prompt is not None:
        command += ["--prompt", prompt]
    output = subprocess.run(command + [c["wav"] for c in clips], check=True, capture_output=True,
                            text=True).stdout
    texts, languages = {}, {}
    for line in output.splitlines():
        parts = line.split("\t", 3)
        if len(parts) == 4 and parts[1].endswith(" s audio"):
            texts[parts[0]] = parts[3].strip()
        elif len(parts) == 3 and parts[0] == "language":
            languages[parts[1]] = parts[2]
    return {c["name"]: {"text": texts[c["wav"]], "language": languages.get(c["wav"], "")} for c in clips}


def run_faster_whisper(model, clips, setting, temperatures, prompt=None):
    results = {}
    for clip in clips:
        audio = read_wav(clip["wav"]).astype(np.float32) / 32768.0
        language = clip["language"] if setting == "fixed" else None
        if setting == "short-list":
            _, _, probabilities = model.detect_language(audio)
            language = max((p, code) for code, p in probabilities if code in SHORT_LIST)[1]
        fallback = {"temperature": temperatures} if temperatures else {}
        segments, info = model.transcribe(audio, language=language, beam_size=1, vad_filter=False,
                                          without_timestamps=True, initial_prompt=prompt, **fallback)
        text = " ".join(s.text.strip() for s in segments).strip()
        results[clip["name"]] = {"text": text, "language": info.language}
    return results


def settings_table(clips, results, english):
    print("| language | setting | WER Tesk | WER faster-whisper | detection right Tesk "
          "| detection right faster-whisper | translated Tesk | translated faster-whisper |")
    print("|---|---|---|---|---|---|---|---|")
    settings = sorted({key.split("|")[0] for key in results if key.split("|")[1] == "none"},
                      key=["fixed", "auto", "short-list"].index)
    for language in LANGUAGES + ["all"]:
        for setting in settings:
            cells = {}
            decoded = results[f"{setting}|none|tesk"]
            chosen = [c for c in clips if language in ("all", c["language"]) and c["name"] in decoded]
            for engine in ("tesk", "faster-whisper"):
                texts = results.get(f"{setting}|none|{engine}")
                if texts is None:  # not decoded yet
                    cells[engine] = (float("nan"), 0, 0)
                    continue
                total = sum(len(words(c["transcript"])) for c in chosen)
                errors = sum(word_errors(words(c["transcript"]), words(texts[c["name"]]["text"])) for c in chosen)
                right = sum(texts[c["name"]]["language"] == c["language"] for c in chosen)
                gone = sum(translated(c, texts[c["name"]]["text"], english) for c in chosen)
                cells[engine] = (100 * errors / total, right, gone)
            detection = (lambda engine: "–" if setting == "fixed"
                         else f"{cells[engine][1]}/{len(chosen)}")
            print(f"| {language} | {setting} | {cells['tesk'][0]:.1f} % | {cells['faster-whisper'][0]:.1f} % "
                  f"| {detection('tesk')} | {detection('faster-whisper')} "
                  f"| {cells['tesk'][2]} | {cells['faster-whisper'][2]} |")


def forms_table(clips, results):
    fixed = [texts for key, texts in results.items() if key.startswith("fixed|")]
    if not fixed:  # only detection was run
        return
    print("\n| prompt | engine | WER everyday | WER technical | boost terms written exactly |")
    print("|---|---|---|---|---|")
    # The clips every form was decoded on, so that the rows compare.
    common = set.intersection(*(set(texts) for texts in fixed))
    decoded = [c for c in clips if c["name"] in common]
    for key, texts in results.items():
        setting, form, engine = key.split("|")
        if setting != "fixed":
            continue
        row = []
        for technical in (False, True):
            chosen = [c for c in decoded if c["technical"] == technical]
            if not chosen:
                row.append(float("nan"))
                continue
            total = sum(len(words(c["transcript"])) for c in chosen)
            errors = sum(word_errors(words(c["transcript"]), words(texts[c["name"]]["text"])) for c in chosen)
            row.append(100 * errors / total)
        wanted = written = 0
        for clip in decoded:
            for term in BOOST_TERMS:
                if term_pattern(term).search(clip["transcript"]):
                    wanted += 1
                    written += bool(term_pattern(term).search(texts[clip["name"]]["text"]))
        print(f"| {form} | {engine} | {row[0]:.1f} % | {row[1]:.1f} % | {written}/{wanted} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work")
    parser.add_argument("tesk_bench")
    parser.add_argument("model_dir")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--window-margin", type=int, default=50)
    parser.add_argument("--temperatures", type=float, nargs="+")
    parser.add_argument("--settings", nargs="+", default=["fixed", "auto", "short-list"])
    parser.add_argument("--forms", nargs="+", default=list(FORMS))
    # Subsets for a busy machine: the detection settings on some voices only,
    # the prompt forms on the technical sentences only and on one engine.
    parser.add_argument("--detection-voices", nargs="+", default=["default", "f3"])
    parser.add_argument("--forms-technical-only", action="store_true")
    parser.add_argument("--forms-engines", nargs="+", default=["tesk", "faster-whisper"])
    parser.add_argument("--engines", nargs="+", default=["tesk", "faster-whisper"])
    parser.add_argument("--dictionary", default=os.environ.get(
        "TESK_DATA_DIR", str(pathlib.Path(__file__).resolve().parents[3] / "shared" / "data"))
        + "/symspell/frequency_dictionary_en_82_765.txt")
    args = parser.parse_args()

    from faster_whisper import WhisperModel

    work = pathlib.Path(args.work)
    clips = build_clips(work / "clips")
    english = english_words(args.dictionary)
    reference = WhisperModel(args.model_dir, device="cpu", compute_type="int8", cpu_threads=args.threads,
                             num_workers=1)
    saved = work / "texts.json"
    results = json.loads(saved.read_text()) if saved.exists() else {}

    def run(key, action):
        if key in results:
            return
        started = time.perf_counter()
        results[key] = action()
        saved.write_text(json.dumps(results, indent=1, ensure_ascii=False))
        print(f"{key}: {time.perf_counter() - started:.1f} s", file=sys.stderr, flush=True)

    runs = [(setting, "none") for setting in args.settings]
    runs += [("fixed", form) for form in args.forms if form != "none"]
    all_clips = clips
    for setting, form in runs:
        prompt = FORMS[form]
        clips = all_clips
        if setting != "fixed":
            clips = [c for c in clips if (c["name"].split("-")[-1] if c["name"].count("-") == 2 else "default")
                     in args.detection_voices]
        if form != "none" and args.forms_technical_only:
            clips = [c for c in clips if c["technical"]]
        if setting == "fixed":
            # One language per call: the bench's --language applies to every clip.
            def tesk():
                merged = {}
                for language in LANGUAGES:
                    chosen = [c for c in clips if c["language"] == language]
                    merged.update(run_tesk(args.tesk_bench, args.model_dir, chosen, args.threads,
                                           args.window_margin, args.temperatures, language,
                                           prompt=prompt))
                return merged
        else:
            def tesk():
                return run_tesk(args.tesk_bench, args.model_dir, clips, args.threads, args.window_margin,
                                args.temperatures, "auto",
                                among=SHORT_LIST if setting == "short-list" else None, prompt=prompt)
        run(f"{setting}|{form}|tesk", tesk)
        if "faster-whisper" in args.engines and (form == "none" or "faster-whisper" in args.forms_engines):
            run(f"{setting}|{form}|faster-whisper",
                lambda: run_faster_whisper(reference, clips, setting, args.temperatures, prompt))

    settings_table(all_clips, results, english)
    forms_table(all_clips, results)


if __name__ == "__main__":
    main()
