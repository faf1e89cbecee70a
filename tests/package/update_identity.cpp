// The version and release key of the update test's two Tesk executables.
// Defining both here keeps the library's own definitions (core/version.cpp,
// maintenance/update_key.cpp) out of their link, so that each version costs
// this file and a link.
namespace tesk {

extern const char VERSION[] = TESK_TEST_VERSION;

namespace maintenance {

extern const char UPDATE_PUBLIC_KEY[] = TESK_TEST_UPDATE_PUBLIC_KEY;

}  // namespace maintenance
}  // namespace tesk
