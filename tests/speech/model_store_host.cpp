#include "speech/model_store_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/config.h"

namespace tesk::testing {

fakes::FakeModelHost& fresh_model_host() {
    // One host for the whole process, started before anything resolves the
    // configuration; destroyed at exit, which joins its connection threads.
    static fakes::FakeModelHost process_host;
    static fakes::FakeModelHost* host = [] {
        setenv("MODEL_HOST_URL", process_host.base_url().c_str(), 1);
        return &process_host;
    }();
    // If something resolved the configuration before the host existed, every
    // test here would reach the real host: stop at once instead.
    if (config::resolved().MODEL_HOST_URL != host->base_url()) {
        ADD_FAILURE() << "the configuration was resolved before the fake model host started";
        std::abort();
    }
    host->reset();
    return *host;
}

std::map<std::string, fakes::FakeModelHost::File> small_model_files() {
    std::mt19937 generator(7);
    std::string weights(300000, '\0');
    for (char& c : weights) c = static_cast<char>(generator() & 0xFF);
    return {
        {"config.json", {R"({"suppress_ids": []})"}},
        {"tokenizer.json", {R"({"model": {"vocab": {}}})"}},
        {"vocabulary.txt", {"a\nb\nc"}},
        {"README.md", {"# A model card nobody needs"}},
        {"model.bin", {weights, true}},
    };
}

}  // namespace tesk::testing
