// The only definition in this file: an executable that defines VERSION itself
// (the update test's second version) leaves it out of the link.
#include "core/version.h"

namespace tesk {

extern const char VERSION[] = TESK_VERSION;

}  // namespace tesk
