// Windows only: replacing one entry of a loaded module's import address table,
// or of a library's export table.
//
// A program that links a DLL cannot interpose the DLL's calls into the system
// the way an ELF executable does: the DLL calls through its own import table.
// The test support instead rewrites the slot in that table, so that the
// shipped DLL itself calls the test's function from then on.
#ifndef VEXARYCO_TEST_MODULE_IMPORTS_WIN32_H
#define VEXARYCO_TEST_MODULE_IMPORTS_WIN32_H

namespace vexaryco_test {

// In the loaded module `module` (a file name such as L"VEXAryco.dll"; null for
// the program itself), points the import of `function` from the library
// `library` (e.g. "KERNEL32.dll", compared without regard to case) at
// `replacement`. Returns the address the slot held, or null when the module
// is not loaded or does not import that function.
void* replace_import(const wchar_t* module, const char* library, const char* function,
                     void* replacement);

// In the loaded library `module` (e.g. L"kernel32.dll"), points the export of
// `function` at `replacement`, so that every module loaded from then on that
// imports it calls `replacement` instead; modules loaded before keep theirs.
// An export table holds offsets from the library's base, so the entry points
// at a small jump placed just above the library, which goes on to
// `replacement`. Returns the address the export named before, or null when
// the library is not loaded, does not export the function or no place for
// the jump is found.
void* replace_export(const wchar_t* module, const char* function, void* replacement);

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_MODULE_IMPORTS_WIN32_H
