// What the sanitizers are told to skip in the libraries that set text (PDF
// export), for a test program that renders text: include it in exactly one of
// its source files.
//
// - fontconfig leaks a few bytes while it parses its configuration files, once
//   per process.
// - Pango loads fontconfig's configuration and matches fonts on threads of its
//   own and waits for them through GLib's locks, which are not built with the
//   thread sanitizer: it sees the threads' work but not what orders it.
//
// Neither is ours to fix.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\nrace:libpangoft2-1.0.so\nrace:libpango-1.0.so\nrace:libglib-2.0.so\n";
}
