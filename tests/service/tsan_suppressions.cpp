// ThreadSanitizer's built-in suppressions for the tests that run the health endpoint.
//
// Debian's cpp-httplib is a compiled library without ThreadSanitizer's instrumentation. Its
// request parser keeps function-local statics (the set of method names); the guard that
// makes their first initialisation thread-safe is read inline in the library, where the
// sanitizer cannot see it, so a second worker's read of the static looks like a race with
// the first worker's initialisation. Calls made from inside the library are therefore not
// checked; everything of ours around them still is.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
