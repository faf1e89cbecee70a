// The release key that update archives must be signed with, from the build
// setting TESK_UPDATE_PUBLIC_KEY. Nothing else lives here: the update test's
// executables define their own throwaway key and so leave this file out of
// their link.
namespace tesk::maintenance {

extern const char UPDATE_PUBLIC_KEY[] = TESK_UPDATE_PUBLIC_KEY;

}  // namespace tesk::maintenance
