// Writes every kind of state file over and over until it is killed: settings,
// vocabulary, the auth session, a history row, a whole-history export and a
// model download (model-a.bin and model-b.bin of the host in turn) per round,
// each round numbered after the rows already stored. The kill test ends it
// with SIGKILL at a random moment and checks what it left.
//
//   state_writer_probe <export file> <model host URL> <model size>

#include <cstdio>
#include <string>

#include "app/history_commands.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/json_file.h"
#include "core/settings.h"
#include "net/download.h"
#include "speech/vocabulary.h"
#include "storage/storage.h"

using namespace tesk;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: state_writer_probe <export file> <model host URL> <model size>\n", stderr);
        return 2;
    }
    const std::filesystem::path export_file = argv[1];
    const std::string model_host = argv[2];
    net::DownloadOptions download;
    download.expected_size = std::stoull(argv[3]);
    const auto model_file = config::paths().MODELS_DIR / "tiny.en" / "model.bin";
    const auto auth_file = config::paths().APP_SUPPORT_DIR / "auth.json";
    for (auto round = storage::get_stats().count + 1;; ++round) {
        Settings settings = _load_settings();
        settings["_probe_round"] = round;
        _persist_settings(settings);
        Json vocabulary = speech::load_vocabulary();
        vocabulary["probe-round"] = round;
        speech::save_vocabulary(vocabulary);
        const Json session = {{"access_token", "access-" + std::to_string(round)},
                              {"refresh_token", "refresh"},
                              {"expires_at", 4102444800.0},
                              {"user", {{"email", "a@b.c"}}}};
        write_file_atomically(auth_file, to_state_file_form(session), 0600);
        storage::save_transcript("raw", "row " + std::to_string(round), "Code", "code", 1, 2);
        if (const auto error = app::write_export_file(export_file, app::history_export("json"))) {
            std::fprintf(stderr, "%s\n", error->c_str());
            return 1;
        }
        net::download_verified(model_host + (round % 2 ? "/model-a.bin" : "/model-b.bin"), model_file, download);
    }
}
