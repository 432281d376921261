// Leaks that LeakSanitizer must not report in the window tests (read by the sanitizer runtime
// at start-up in a -fsanitize=address build; an unused function otherwise).
//
// Qt's font database keeps the patterns fontconfig hands it for the whole life of the process
// and never gives them back, so every test that lays out text "leaks" them at exit. The stacks
// are fontconfig's own allocations; none of our code calls fontconfig itself, so naming the
// library hides nothing of ours.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
