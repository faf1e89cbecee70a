#pragma once
// The controller's denoiser: DenoiserPort served by the DTLN denoiser of the
// audio module. Called on the threads DenoiserPort names.

#include <memory>

#include "app/ports.h"

namespace tesk::app {

// A new, unloaded denoiser; the start-up loads it on a background thread.
std::shared_ptr<DenoiserPort> make_dtln_denoiser();

}  // namespace tesk::app
