#pragma once
// The one fake model host of a test process. The model host's address is a
// configuration value resolved once per process, so the host is started and
// MODEL_HOST_URL pointed at it before anything resolves the configuration.

#include "fakes/model_host.h"

namespace tesk::testing {

// Starts the host on first use, sets MODEL_HOST_URL and checks that the
// configuration took it up; emptied of repositories and records on every call.
fakes::FakeModelHost& fresh_model_host();

// A repository with the files of a model, all small; model.bin is an LFS file.
std::map<std::string, fakes::FakeModelHost::File> small_model_files();

}  // namespace tesk::testing
