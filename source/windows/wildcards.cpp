// Start-up settings of the Windows run-time, in one place.

// An argument that holds '*' or '?' names a file, not a pattern: the
// run-time start-up must hand it over as written. MinGW's start-up reads
// this flag to decide; the default depends on how the toolchain was built,
// so it is set here. Other toolchains never expand unless told to at link
// time, and ignore it.
extern "C" {
int _dowildcard = 0;
}
